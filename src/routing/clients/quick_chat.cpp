#include "routing/clients/quick_chat.hpp"

#include <array>

#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "core/record/record.hpp"
#include "core/text/text.hpp"

namespace vorn::routing {

namespace {

namespace fs = std::filesystem;
namespace text = core::text;

fs::path file_of(const fs::path& dir) { return dir / quick_chat_file_name; }

std::optional<std::string> pointer_text(const core::json::Value& v) {
    if (v.is_string()) return std::string(text::trim(v.as_string()));
    if (v.is_array()) {
        std::string joined;
        for (const auto& item : v.as_array()) {
            if (item.is_string()) joined += item.as_string();
            else if (const auto* t = item.find("text"); t && t->is_string()) joined += t->as_string();
        }
        return std::string(text::trim(joined));
    }
    return std::nullopt;
}

}  // namespace

ChatHistory load_quick_chat(const fs::path& config_dir) {
    auto bytes = core::fs::read_file(file_of(config_dir));
    if (!bytes) return {};
    auto history = core::record::read_json<ChatHistory>(*bytes);
    if (!history) return {};
    return std::move(*history);
}

core::Status save_quick_chat(const fs::path& config_dir, const ChatHistory& history) {
    if (auto made = core::fs::create_folders(config_dir); !made) return made;
    const fs::path file = file_of(config_dir);
    const std::string bytes = core::record::write_json(history, core::json::Style::Pretty);
    // A failed temporary file is "无法写入 {temp}"; a failed rename names the history file.
    core::fs::ReplaceOptions options;
    options.temp_message = core::fs::FileMessage::Write;
    auto written = core::fs::write_atomic(file, bytes, options);
    if (written) return core::ok();
    if (written.error().message == core::fs::file_message(core::fs::FileMessage::Replace, file))
        return core::fail(core::Error(core::fs::file_message(core::fs::FileMessage::SaveSession, file),
                                      std::move(written.error().causes)));
    return written;
}

core::Status clear_quick_chat(const fs::path& config_dir) {
    const fs::path file = file_of(config_dir);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) {
        if (auto removed = core::fs::remove_file(file); !removed)
            return core::fs::with_file_message(std::move(removed), core::fs::FileMessage::DeleteSession, file);
    }
    fs::remove(config_dir / quick_chat_legacy_temp_name, ec);
    (void)core::fs::remove_stale_temps(config_dir, quick_chat_file_name);
    return core::ok();
}

core::json::Array quick_chat_messages(const std::vector<HistoryMsg>& history, std::string_view message) {
    core::json::Array out;
    auto add = [&](std::string_view role, std::string_view content) {
        core::json::Value m = core::json::Value::object();
        m.set("role", core::json::Value(std::string(role)));
        m.set("content", core::json::Value(std::string(content)));
        out.push_back(std::move(m));
    };
    for (const auto& h : history) {
        const std::string_view role = text::trim(h.role);
        const std::string_view content = text::trim(h.content);
        if ((role == "user" || role == "assistant") && !content.empty()) add(role, content);
    }
    add("user", message);
    return out;
}

std::optional<std::string> answer_reply_text(const core::json::Value& answer) {
    static constexpr std::array<std::string_view, 6> pointers{
        "/choices/0/message/content",   "/choices/0/text",
        "/content/0/text",              "/choices/0/message/reasoning",
        "/choices/0/message/reasoning_content", "/choices/0/delta/reasoning"};
    for (auto p : pointers) {
        const core::json::Value* v = answer.pointer(p);
        if (!v) continue;
        auto t = pointer_text(*v);
        if (t && !t->empty()) return t;
    }
    return std::nullopt;
}

}  // namespace vorn::routing
