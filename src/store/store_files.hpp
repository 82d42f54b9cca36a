#pragma once
// The store's settings, staged and mounted files: loads with their fallbacks, saves through the
// atomic replace, and the time stamps the records carry.
//
// A file that exists but does not read falls back (settings: the defaults, not written; the
// two lists: empty), logs a WARN, and is moved aside to "<name>.corrupt-<time>" by the next
// save of that file, never overwritten.
//
// Saves are meant to run under the store lock (store_lock.hpp) together with the load they
// follow; `load_store_settings` takes it itself, since it may write the defaults.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "store/paths.hpp"
#include "store/records.hpp"

namespace vorn::store {

// The current time as decimal Unix seconds, "0" before 1970.
std::string unix_seconds_string(const core::time::Clock& clock = core::time::system_clock());

// Readers of the files' texts (the reader's error on failure).
core::Result<StoreSettings> parse_store_settings(std::string_view toml_text);
core::Result<StagedMeta> parse_staged_meta(std::string_view json_text);
core::Result<MountedMeta> parse_mounted_meta(std::string_view json_text);
core::Result<RepoStore> parse_repo_store(std::string_view toml_text);

// settings.toml. A missing file: the defaults are saved and returned. An unreadable file:
// "无法读取 {path}". A file that does not parse: the defaults, not written (WARN).
core::Result<StoreSettings> load_store_settings(const StorePaths& paths);
// Checks the proxy prefix ("GitHub 代理前缀必须以 http:// 或 https:// 开头"), makes the store
// folders and writes the two lines. Errors: "商店设置序列化失败", "无法写入 {path}".
core::Status save_store_settings(const StorePaths& paths, const StoreSettings& settings);

// staged.json / mounted.json. Missing: empty. Bytes that are not UTF-8: the reader's error.
// Anything else that does not read as the record: empty (WARN).
core::Result<StagedMeta> load_staged(const StorePaths& paths);
core::Status save_staged(const StorePaths& paths, const StagedMeta& meta);
core::Result<MountedMeta> load_mounted(const StorePaths& paths);
core::Status save_mounted(const StorePaths& paths, const MountedMeta& meta);

// Replaces `target` with `bytes` atomically. When the file there now does not pass `reads`
// (or is not UTF-8), it is first moved aside to "<name>.corrupt-<time>" (WARN). The system's
// errors are returned unchanged.
using ReadsBack = bool (*)(std::string_view text);
core::Status save_store_file(const std::filesystem::path& target, std::string_view bytes, ReadsBack reads);

}  // namespace vorn::store
