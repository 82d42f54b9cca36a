#pragma once
// What the takeovers of clients that keep their own model lists share: the model entries they
// write, the filter that keeps the user's entries, the drift result, and the replace that
// keeps a time-stamped copy of the file it replaces.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/file_errors.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "routing/clients/profiles.hpp"

namespace vorn::takeover {

// One DSH model entry per model, keys in ascending order: `contextWindow` 262144, `id`,
// `input` ["text"], `maxTokens` 32768, `name` (the id, "（仅对话）" after it for a chat-only model).
std::vector<core::json::Value> dsh_model_entries(const std::vector<routing::ExposedModel>& models);

// Copies of the entries of a client's model list that the program did not write (every one not
// selected by `vorn_owned_entries`), in order.
core::json::Array foreign_model_entries(const core::json::Array& entries);

// Whether a client's file still points at the gateway, and what differs.
struct DriftCheck {
    bool drift = false;
    std::string detail;

    bool operator==(const DriftCheck&) const = default;
};
// Drift when there is a message; the messages joined by "；".
DriftCheck drift_of(const std::vector<std::string>& messages);

// "<file name>.vorn-<ms>.bak" beside `target`.
std::filesystem::path timestamped_backup(const std::filesystem::path& target);

// Replaces `target` atomically (a new file owner-only). When it exists, its old bytes stay as
// `backup` (owner-only); when that copy cannot be made nothing is replaced ("无法备份 {path}").
// The parent folder is made first ("无法创建 {folder}"). `temp_message` names a failure to write
// the temporary file.
core::Status replace_keeping_backup(const std::filesystem::path& target, std::string_view bytes,
                                    const std::filesystem::path& backup,
                                    core::fs::FileMessage temp_message = core::fs::FileMessage::WriteTemp);

}  // namespace vorn::takeover
