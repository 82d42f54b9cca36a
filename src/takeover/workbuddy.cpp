#include "takeover/workbuddy.hpp"

#include <algorithm>
#include <set>

#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/lists/select.hpp"
#include "core/process/env.hpp"
#include "core/text/text.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::takeover {

namespace json = core::json;
namespace fs = std::filesystem;
using core::fs::display;

namespace {

json::Value owned_entry(const routing::ExposedModel& m, std::string_view url, std::string_view key) {
    json::Value e = json::Value::object();
    e.set("apiKey", key);
    e.set("id", m.name);
    e.set("name", m.name);
    e.set("supportsImages", false);
    e.set("supportsToolCall", !m.chat_only);
    e.set("url", url);
    e.set("vendor", "Custom");
    e.set("vornOwner", core::lists::vorn_owner_mark);
    return e;
}

std::string string_member(const json::Value& v, std::string_view key) {
    const std::string* s = v.get_string(key);
    return s ? *s : std::string();
}

// The models array of a document, or nothing.
const json::Array* models_of(const json::Value& doc) {
    if (const auto* a = doc.if_array()) return a;
    if (const auto* m = doc.find("models")) return m->if_array();
    return nullptr;
}

void prune_backups(const fs::path& path) {
    const std::string prefix = path.filename().native() + ".vorn-";
    std::vector<fs::path> backups;
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.starts_with(prefix) && name.ends_with(".bak")) backups.push_back(it->path());
    }
    std::sort(backups.begin(), backups.end());
    for (std::size_t k = 0; k + workbuddy_backups_kept < backups.size(); ++k) fs::remove(backups[k], ec);
}

}  // namespace

std::optional<fs::path> workbuddy_models_path() {
    auto home = core::os::home_dir();
    if (!home) return std::nullopt;
    if (auto dir = core::process::process_env("WORKBUDDY_CONFIG_DIR")) {
        std::string_view trimmed = core::text::trim(*dir);
        if (!trimmed.empty()) return fs::path(std::string(trimmed)) / "models.json";
    }
    return *home / ".workbuddy" / "models.json";
}

core::Result<std::size_t> write_workbuddy_models(const fs::path& path, const std::vector<routing::ExposedModel>& models,
                                                 std::string_view chat_url, std::string_view client_key) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    json::Value doc = json::Value::array();
    if (exists) {
        auto text = core::fs::read_plain_file(path);
        if (!text) return core::fail(std::move(text.error()).wrap(core::fs::file_message(core::fs::FileMessage::Read, path)));
        auto parsed = json::parse(*text);
        if (!parsed) return core::fail(display(path) + " 不是合法 JSON，已中止写入以免覆盖原文件");
        doc = std::move(*parsed);
    }
    json::Value* list = &doc;
    if (doc.is_object()) {
        list = doc.find("models");
        if (!list) return core::fail("WorkBuddy models.json 缺少 models 数组");
        if (!list->is_array()) return core::fail("WorkBuddy models 不是数组");
    } else if (!doc.is_array()) {
        return core::fail("WorkBuddy models.json 缺少 models 数组");
    }

    json::Array next = foreign_model_entries(list->as_array());
    std::set<std::string, std::less<>> taken;
    for (const auto& e : next)
        if (const std::string* id = e.get_string("id")) taken.insert(*id);
    for (const auto& m : models)
        if (!taken.contains(m.name)) next.push_back(owned_entry(m, chat_url, client_key));
    const std::size_t owned = core::lists::vorn_owned_entries(next).size();

    json::Value updated = doc;
    (updated.is_array() ? updated : *updated.find("models")) = json::Value(std::move(next));
    if (exists && updated == doc) return owned;
    if (auto written = replace_keeping_backup(path, json::write_pretty(updated) + "\n", timestamped_backup(path),
                                              core::fs::FileMessage::WriteTempShort);
        !written)
        return core::fail(std::move(written.error()));
    prune_backups(path);
    return owned;
}

core::Result<DriftCheck> workbuddy_drift_check(const fs::path& path, const std::vector<std::string>& expected_ids,
                                               std::string_view url, std::string_view client_key) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return DriftCheck{true, "models.json 不存在"};
    auto text = core::fs::read_plain_file(path);
    if (!text) return core::fail(std::move(text.error()));
    auto doc = json::parse_value(*text);
    if (!doc) return core::fail(std::move(doc.error()));
    std::vector<std::string> messages;
    std::set<std::string, std::less<>> present;
    if (const json::Array* list = models_of(*doc)) {
        for (const json::Value* e : core::lists::vorn_owned_entries(*list)) {
            const std::string id = string_member(*e, "id");
            present.insert(id);
            if (std::find(expected_ids.begin(), expected_ids.end(), id) == expected_ids.end())
                messages.push_back("多余模型 " + id);
            if (string_member(*e, "apiKey") != client_key) messages.push_back(id + " 的 API Key 已改动");
            if (string_member(*e, "url") != url) messages.push_back(id + " 的 URL 已改动");
        }
    }
    for (const auto& id : expected_ids)
        if (!present.contains(id)) messages.push_back("缺少模型 " + id);
    return drift_of(messages);
}

}  // namespace vorn::takeover
