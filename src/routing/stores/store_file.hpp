#pragma once
// Versioned JSON store files of the configuration folder.
//
// Every JSON store (strategy boxes, client keys, key pools, request rules, model registry) is
// one pretty-printed document `{"version": N, "<list key>": [...]}`. Reading never fails: a
// missing, unreadable or invalid file gives the store's fallback value (a missing file whose
// backup exists gives the newest backup). Writing rewrites the whole file without a moment in
// which the file is missing: the old file is linked (or copied) to
// "<name>.vorn-<pid>.backup", the new bytes go through a unique temp file renamed over the
// target, then the backup is removed. A file that exists but is not a readable document is
// kept aside as "<name>.corrupt-<time>" before it is replaced. Saves of one store within the
// process are serialised; files are owner-only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/file_lock.hpp"
#include "core/json/value.hpp"
#include "core/record/record.hpp"
#include "core/result.hpp"

namespace vorn::routing {

using core::Status;

// The names and texts one store uses.
struct StoreTexts {
    std::string_view file_name;          // "api-key-pools.json"
    std::string_view list_key;           // "pools"
    std::string_view fallback_base;      // "api-key-pools": used when the file name is not text
    std::string_view log_target;         // "vorn_lib::api_key_pool"
    std::string_view read_failure;       // WARN text when the file cannot be read
    std::string_view invalid_json;       // WARN text when it is not a valid document
    std::string_view serialize_failure;  // error text when the document cannot be written
};

inline constexpr StoreTexts strategy_box_store{
    "strategy-boxes.json",       "boxes",
    "strategy-boxes",            "vorn_lib::strategy_box",
    "读取策略盒子失败，按空表处理", "策略盒子不是合法 JSON，按空表处理",
    "序列化策略盒子失败"};
inline constexpr StoreTexts client_key_store{
    "client-keys.json",          "keys",
    "client-keys",               "vorn_lib::client_keys",
    "读取入站密钥失败，按空表处理", "入站密钥不是合法 JSON，按空表处理",
    "序列化入站密钥失败"};
inline constexpr StoreTexts api_key_pool_store{
    "api-key-pools.json",            "pools",
    "api-key-pools",                 "vorn_lib::api_key_pool",
    "读取 API Key 池失败，按空表处理", "API Key 池不是合法 JSON，按空表处理",
    "序列化 API Key 池失败"};
inline constexpr StoreTexts request_rule_store{
    "request-rules.json",                "rules",
    "request-rules",                     "vorn_lib::request_rules",
    "读取请求改写规则失败，按内置默认处理", "请求改写规则不是合法 JSON，按内置默认处理",
    "序列化请求改写规则失败"};
inline constexpr StoreTexts model_registry_store{
    "model-registry.json",         "entries",
    "model-registry",              "vorn_lib::model_registry",
    "读取模型注册表失败，按空表处理", "模型注册表不是合法 JSON，按空表处理",
    "序列化模型注册表失败"};

// A random version-4 UUID (36 lower-case characters) for a record saved without an id.
std::string new_record_id();

// Where a load's result came from.
enum class StoreSource {
    Missing,     // no file (and no backup): the fallback, nothing logged
    File,        // the file itself
    Backup,      // no file, the newest "<name>.vorn-<pid>.backup" (logged)
    Unreadable,  // the file exists but cannot be read: fallback, read-failure WARN
    Invalid,     // the file is not a valid document: fallback, invalid-JSON WARN
};

// A WARN event of a load (also written to the log).
struct StoreWarning {
    std::string_view target;
    std::string message;
    std::string error;  // field `error`
    std::string path;   // field `path`
};

// The raw text step of a load: the file's (or the newest backup's) text, or why there is none.
struct StoreText {
    StoreSource source = StoreSource::Missing;
    std::string text;
    std::filesystem::path path;
    std::string error;
};
StoreText read_store_text(const std::filesystem::path& folder, const StoreTexts& store);

template <class Doc>
struct StoreLoad {
    Doc document;
    StoreSource source = StoreSource::Missing;
    std::optional<StoreWarning> warning;
};

// The reader's error text with every quoted text it shows masked, so a key that stands in
// the wrong place of a file never reaches the log.
std::string mask_quoted_texts(std::string_view error);

// Logs a load's warning under the store's target (fields `error` and `path`).
void log_store_warning(const StoreWarning& warning);

// The file lock "<file name>.lock" beside a store, held by a read-modify-write of it so that
// programs sharing the folder change it one at a time; nullopt when it cannot be taken (the
// change then goes ahead, serialised in this process only).
std::optional<core::fs::FileLock> lock_store_file(const std::filesystem::path& folder, const StoreTexts& store);

namespace detail {
StoreWarning read_warning(const StoreTexts& store, const StoreText& text);
StoreWarning invalid_warning(const StoreTexts& store, const std::filesystem::path& path, std::string error);
StoreWarning backup_warning(const StoreTexts& store, const std::filesystem::path& path);
// True when `text` is a document the store can read back.
using DocumentCheck = bool (*)(std::string_view text);
Status write_store_value(const std::filesystem::path& folder, const StoreTexts& store, core::json::Value document,
                         DocumentCheck check);
}  // namespace detail

// Loads the store's document, telling where it came from and what was logged.
template <class Doc>
StoreLoad<Doc> load_store_document(const std::filesystem::path& folder, const StoreTexts& store, Doc fallback) {
    StoreLoad<Doc> out{std::move(fallback), StoreSource::Missing, std::nullopt};
    StoreText text = read_store_text(folder, store);
    if (text.source == StoreSource::Missing) return out;
    if (text.source == StoreSource::Unreadable) {
        out.source = StoreSource::Unreadable;
        out.warning = detail::read_warning(store, text);
        log_store_warning(*out.warning);
        return out;
    }
    auto doc = core::record::read_json<Doc>(text.text);
    if (!doc) {
        out.source = StoreSource::Invalid;
        out.warning = detail::invalid_warning(store, text.path, doc.error().chain());
        log_store_warning(*out.warning);
        return out;
    }
    out.document = std::move(*doc);
    out.source = text.source;
    if (text.source == StoreSource::Backup) {
        out.warning = detail::backup_warning(store, text.path);
        log_store_warning(*out.warning);
    }
    return out;
}

// The store's document, or `fallback` when the file is missing, unreadable or invalid.
template <class Doc>
Doc read_store_document(const std::filesystem::path& folder, const StoreTexts& store, Doc fallback) {
    return load_store_document<Doc>(folder, store, std::move(fallback)).document;
}

// Writes `{"version": version, "<list key>": records}` pretty-printed over the store's file.
// `Doc` is the store's document record (used to tell whether the file being replaced is a
// readable document; one that is not is kept aside first).
template <class Doc, class Record>
Status write_store_document(const std::filesystem::path& folder, const StoreTexts& store,
                            const std::vector<Record>& records, std::uint32_t version = 1) {
    core::json::Object doc;
    doc.push_back(core::json::Member{"version", core::json::Value(version)});
    doc.push_back(core::json::Member{std::string(store.list_key), core::record::to_value(records)});
    return detail::write_store_value(folder, store, core::json::Value(std::move(doc)), [](std::string_view text) {
        return core::record::read_json<Doc>(text).has_value();
    });
}

// Replaces `target` with `bytes` without a moment in which it is missing. Errors:
// "目标路径是目录，拒绝替换 {path}", "无法写入临时文件 {path}", "无法备份 {path}",
// "无法替换 {path}", each with the operating system's failure as cause.
Status safe_replace_file(const std::filesystem::path& target, std::string_view bytes, std::string_view fallback_base);

// The path as shown in messages (ill-formed bytes as U+FFFD).
std::string display_path(const std::filesystem::path& p);

}  // namespace vorn::routing
