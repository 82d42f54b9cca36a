#pragma once
// The quick chat's history file and the readers of its answers: "quick-chat.json" in the
// configuration folder (one ChatHistory, two-space JSON), the message list of a request, and
// the reply text of an upstream answer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "routing/records/chat.hpp"

namespace vorn::routing {

inline constexpr std::string_view quick_chat_file_name = "quick-chat.json";
// The temporary name of earlier releases, removed when the history is cleared.
inline constexpr std::string_view quick_chat_legacy_temp_name = "quick-chat.tmp";

// The stored history; a missing, unreadable or invalid file gives the empty history.
ChatHistory load_quick_chat(const std::filesystem::path& config_dir);
// Replaces the file (unique temporary file, fsync, rename). Errors: the folder's creation
// error, "会话序列化失败", "无法写入 {temporary file}", "无法保存会话 {file}"; the old file stays.
core::Status save_quick_chat(const std::filesystem::path& config_dir, const ChatHistory& history);
// Removes the file ("无法删除会话 {file}"), then a leftover temporary file (failures ignored).
core::Status clear_quick_chat(const std::filesystem::path& config_dir);

// The turns whose trimmed role is "user" or "assistant" and whose trimmed content is not
// empty (both trimmed), then the new message as "user".
core::json::Array quick_chat_messages(const std::vector<HistoryMsg>& history, std::string_view message);

// The first non-empty text of "/choices/0/message/content", "/choices/0/text",
// "/content/0/text", "/choices/0/message/reasoning", "/choices/0/message/reasoning_content",
// "/choices/0/delta/reasoning": a string trimmed; an array's string elements and `text`
// members joined without separator, trimmed.
std::optional<std::string> answer_reply_text(const core::json::Value& answer);

}  // namespace vorn::routing
