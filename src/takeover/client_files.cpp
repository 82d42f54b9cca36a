#include "takeover/client_files.hpp"

#include <sys/stat.h>

#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/lists/select.hpp"
#include "core/time/clock.hpp"

namespace vorn::takeover {

namespace json = core::json;
namespace fs = std::filesystem;

std::vector<json::Value> dsh_model_entries(const std::vector<routing::ExposedModel>& models) {
    std::vector<json::Value> out;
    out.reserve(models.size());
    for (const auto& m : models) {
        std::string name = m.chat_only ? m.name + "（仅对话）" : m.name;
        json::Value e = json::Value::object();
        e.set("contextWindow", 262144);
        e.set("id", m.name);
        e.set("input", json::Array{json::Value("text")});
        e.set("maxTokens", 32768);
        e.set("name", std::move(name));
        out.push_back(std::move(e));
    }
    return out;
}

json::Array foreign_model_entries(const json::Array& entries) {
    json::Array out;
    for (const json::Value* e : core::lists::foreign_entries(entries)) out.push_back(*e);
    return out;
}

DriftCheck drift_of(const std::vector<std::string>& messages) {
    DriftCheck out;
    for (const auto& m : messages) {
        if (!out.detail.empty()) out.detail += "；";
        out.detail += m;
    }
    out.drift = !messages.empty();
    return out;
}

fs::path timestamped_backup(const fs::path& target) {
    const auto ms = std::max<std::int64_t>(0, core::time::now_ms());
    return target.parent_path() / (target.filename().native() + ".vorn-" + std::to_string(ms) + ".bak");
}

core::Status replace_keeping_backup(const fs::path& target, std::string_view bytes, const fs::path& backup,
                                    core::fs::FileMessage temp_message) {
    const fs::path folder = target.parent_path();
    if (!folder.empty())
        if (auto made = core::fs::create_folders(folder); !made)
            return core::fail(std::move(made.error()).wrap(core::fs::file_message(core::fs::FileMessage::Create, folder)));
    std::error_code ec;
    const bool exists = fs::exists(target, ec);
    core::fs::ReplaceOptions options;
    options.secret = true;
    options.temp_message = temp_message;
    if (exists) {
        options.backup = backup;
        options.keep_backup = true;
    }
    if (auto written = core::fs::write_atomic(target, bytes, options); !written) return written;
    // The copy shares the old file's mode; it holds a key, so only its owner reads it.
    if (exists) ::chmod(backup.c_str(), 0600);
    return core::ok();
}

}  // namespace vorn::takeover
