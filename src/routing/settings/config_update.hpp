#pragma once
// Changing `config.toml` when several processes keep it: `vorn-cli` commands, `serve`, the web
// interface and the desktop program each hold a copy in memory. One writer at a time, across
// processes: every save takes the file lock "config.toml.lock" in the configuration folder,
// reads the file as it is now, applies only the fields this change sets, and writes. A copy in
// memory therefore never puts back a field it did not change.
//
// A change is what differs between the copy a process last read or wrote (`base`) and its
// copy now (`mine`); the file as it is now is `theirs`. Fields are compared one by one; the
// takeover list and its three switches count as one field. A field only `mine` changed is
// taken from it, every other from `theirs`; when both changed a field, `mine` wins, except
// for the provider list, which is then merged by provider id (each side's additions kept, a
// provider changed on one side taken from that side, one removed by a side that did not
// change it gone).

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/result.hpp"
#include "routing/records/settings.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::routing::settings {

// The file's identity and time, to tell whether another process wrote it since.
struct ConfigStamp {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    bool exists = false;

    bool operator==(const ConfigStamp&) const = default;
};
// `theirs` with the fields `mine` changed against `base` applied.
AppConfig merge_config_change(const AppConfig& base, const AppConfig& mine, const AppConfig& theirs);

// Under the file lock: the file read again (missing or unreadable: `base` stands for it),
// `mine`'s change applied to it, normalised and written (as save_config). Returns what was
// written, which is the new `base` of the caller.
// `written_stamp`, when given, gets the file's stamp as the write left it (taken under the lock).
core::Result<AppConfig> save_config_change(const core::os::ConfigPaths& paths, const AppConfig& base, const AppConfig& mine,
                                           ConfigStamp* written_stamp = nullptr);

// Under the file lock: the file read again (created with the defaults when missing; one that
// does not load is an error and is left alone), `change` applied, normalised and written.
// Returns what was written.
core::Result<AppConfig> edit_config(const core::os::ConfigPaths& paths, const std::function<void(AppConfig&)>& change);

ConfigStamp config_stamp(const std::filesystem::path& file);

}  // namespace vorn::routing::settings
