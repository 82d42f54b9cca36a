/*
 * Reads and writes the store's small record files, turning a missing or unparsable one into
 * default records. Each save ends in `save_store_file`, which tries the old file with the parser
 * its loader uses, so bytes that a load fell back from stay in place until the next save sets them
 * aside. The staged and mounted lists share one pair of templates. Settings have their own path,
 * because they check the proxy prefix, take the store lock themselves and write their defaults on
 * first use.
 */
#include "store/store_files.hpp"

#include <chrono>

#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/record/record.hpp"
#include "store/constants.hpp"
#include "store/git_checks.hpp"
#include "store/store_lock.hpp"

namespace vorn::store {

namespace record = core::record;

namespace {

void warn_fallback(const std::filesystem::path& path, const core::Error& why) {
    core::log::warn(store_log_target, "store file does not read; using the fallback",
                    {{"path", core::fs::display(path)}, {"error", why.chain()}});
}

// The file's text; nullopt when its metadata cannot be read (normally: it is missing).
core::Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path) {
    // A failed metadata lookup is treated like a missing file, so callers get an empty record from
    // it and not an error. An error comes only from reading the text itself.
    auto kind = core::fs::kind_of(path);
    if (!kind || *kind == core::fs::Kind::Missing) return std::optional<std::string>();
    auto text = core::fs::read_text(path);
    if (!text) return core::fail(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// A read error is passed on, no file gives a default Meta silently, and text the parser rejects
// gives a default Meta with a warning. The caller cannot tell the last two apart from the result.
template <class Meta>
core::Result<Meta> load_meta(const std::filesystem::path& path, core::Result<Meta> (*parse)(std::string_view)) {
    auto text = read_if_present(path);
    if (!text) return core::fail(std::move(text.error()));
    if (!*text) return Meta{};
    auto meta = parse(**text);
    if (!meta) {
        warn_fallback(path, meta.error());
        return Meta{};
    }
    return std::move(*meta);
}

template <class Meta>
core::Status save_meta(const StorePaths& paths, const std::filesystem::path& path, const Meta& meta, ReadsBack reads) {
    if (auto made = ensure_store_folders(paths); !made) return made;
    std::string bytes = record::write_json(meta, core::json::Style::Pretty);
    return save_store_file(path, bytes, reads);
}

}  // namespace

std::string unix_seconds_string(const core::time::Clock& clock) {
    // `floor` rounds towards minus infinity: 1.9 s after the epoch gives "1", half a second before
    // it gives -1 and so "0".
    auto secs = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
    return secs <= 0 ? std::string("0") : std::to_string(secs);
}

core::Result<StoreSettings> parse_store_settings(std::string_view toml_text) {
    return record::read_toml<StoreSettings>(toml_text);
}
core::Result<StagedMeta> parse_staged_meta(std::string_view json_text) { return record::read_json<StagedMeta>(json_text); }
core::Result<MountedMeta> parse_mounted_meta(std::string_view json_text) {
    return record::read_json<MountedMeta>(json_text);
}
core::Result<RepoStore> parse_repo_store(std::string_view toml_text) { return record::read_toml<RepoStore>(toml_text); }

core::Status save_store_file(const std::filesystem::path& target, std::string_view bytes, ReadsBack reads) {
    auto kind = core::fs::kind_of(target);
    // Only something reported as a file is tested. With nothing there, or a failed lookup, the
    // write goes straight ahead.
    if (kind && *kind == core::fs::Kind::File) {
        auto current = core::fs::read_text(target);
        if (!current || !reads(*current)) {
            // The move has to succeed before the write. If it fails, the save ends here, so the
            // unreadable bytes are not replaced.
            auto aside = core::fs::move_aside_corrupt(target);
            if (!aside) return core::fail(std::move(aside.error()));
            core::log::warn(store_log_target, "unreadable store file kept aside", {{"path", core::fs::display(*aside)}});
        }
    }
    return core::fs::write_atomic(target, bytes);
}

core::Result<StoreSettings> load_store_settings(const StorePaths& paths) {
    // Held from the check to the saving of the defaults, so no other holder can write settings in
    // between. `save_store_settings` takes the lock again on this thread, which only adds a nested
    // hold.
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    auto kind = core::fs::kind_of(paths.settings_file);
    if (!kind || *kind == core::fs::Kind::Missing) {
        StoreSettings defaults;
        if (auto saved = save_store_settings(paths, defaults); !saved) return core::fail(std::move(saved.error()));
        return defaults;
    }
    auto text = core::fs::read_text(paths.settings_file);
    if (!text) return core::fail(text.error().wrap(core::fs::file_message(core::fs::FileMessage::Read, paths.settings_file)));
    auto settings = parse_store_settings(*text);
    if (!settings) {
        warn_fallback(paths.settings_file, settings.error());
        return StoreSettings{};
    }
    return std::move(*settings);
}

core::Status save_store_settings(const StorePaths& paths, const StoreSettings& settings) {
    // Checked before the lock and the folders, so a refused prefix changes nothing on disk.
    if (auto checked = check_proxy_prefix(settings.github_proxy_prefix); !checked) return checked;
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    if (auto made = ensure_store_folders(paths); !made) return made;
    std::string text = record::write_toml(settings);
    // The lambda must stay without captures: `ReadsBack` is a plain function pointer.
    auto saved = save_store_file(paths.settings_file, text,
                                 [](std::string_view t) { return parse_store_settings(t).has_value(); });
    // `save_store_file` returns the system's error bare, so the path is added here; the two list
    // saves pass theirs on unwrapped.
    if (!saved) return core::fail(saved.error().wrap(core::fs::file_message(core::fs::FileMessage::Write, paths.settings_file)));
    return core::ok();
}

core::Result<StagedMeta> load_staged(const StorePaths& paths) { return load_meta(paths.staged_file, &parse_staged_meta); }

core::Status save_staged(const StorePaths& paths, const StagedMeta& meta) {
    return save_meta(paths, paths.staged_file, meta,
                     [](std::string_view t) { return parse_staged_meta(t).has_value(); });
}

core::Result<MountedMeta> load_mounted(const StorePaths& paths) {
    return load_meta(paths.mounted_file, &parse_mounted_meta);
}

core::Status save_mounted(const StorePaths& paths, const MountedMeta& meta) {
    return save_meta(paths, paths.mounted_file, meta,
                     [](std::string_view t) { return parse_mounted_meta(t).has_value(); });
}

}  // namespace vorn::store
