#pragma once
// The agent chat's records: a conversation (`MeChat`) of messages with the commands the agent
// ran for them, the command waiting for the user's go-ahead, the place the agent works in,
// the agent's state for the open place (`MeSession`), the step event and the status answer.
//
// Reading is strict: one JSON value followed by nothing but white space, unknown keys skipped,
// a repeated key or a wrong type fails the whole read, the array form (fields in table order)
// is accepted, `created_at` and `exit_code` are integers without fraction or exponent.
// Files hold the pretty form; windows get the compact form. Every key is always written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.hpp"
#include "core/result.hpp"
#include "routing/records/chat.hpp"

namespace vorn::agent {

// How far the agent may run commands without the user's go-ahead ("ask", "auto", "trusted").
enum class AuthMode { Ask, Auto, Trusted };

using routing::MeImage;

struct MeStep {
    std::string command;
    std::string output;
    std::optional<std::int32_t> exit_code;
    bool truncated = false;
    bool timed_out = false;
    std::string note;
    bool operator==(const MeStep&) const = default;
};

struct MeMessage {
    std::string id;
    std::string role;
    std::string content;
    std::vector<MeImage> images;
    std::vector<MeStep> steps;
    std::int64_t created_at = 0;
    bool operator==(const MeMessage&) const = default;
};

struct MePending {
    std::string command;
    std::string prose;
    bool operator==(const MePending&) const = default;
};

struct MePlace {
    std::string mode = "project";
    std::string project = "default";
    bool operator==(const MePlace&) const = default;
};

struct MeChat {
    std::vector<MeMessage> messages;
    std::optional<MePending> pending;
    bool operator==(const MeChat&) const = default;
};

// The agent's state for the open place; on disk only the legacy single-file store
// ("me-session.json"), which is read, never written.
struct MeSession {
    std::string mode = "project";
    std::string project = "default";
    std::vector<MeMessage> messages;
    std::optional<MePending> pending;
    bool operator==(const MeSession&) const = default;
};

// The session a malformed legacy file is carried over as: "project", "default", no
// messages, nothing pending. A fresh value on every call.
MeSession default_me_session();

// The payload of one step event; written only.
struct StepEvent {
    std::string kind;  // "thinking", "delta", "running", "ran"
    std::string text;
    std::string command;
    std::string output;
    std::optional<std::int32_t> exit_code;
    bool timed_out = false;
    bool operator==(const StepEvent&) const = default;
};

// The answer of the agent's place and chat commands.
struct MeStatus {
    std::string mode;
    std::string project;
    std::vector<std::string> projects;
    std::string work_dir;
    std::string projects_root;
    std::string config_dir;
    std::vector<MeMessage> messages;
    std::optional<MePending> pending;
    bool operator==(const MeStatus&) const = default;
};

// Readers of whole file texts.
core::Result<MePlace> read_me_place(std::string_view text);
core::Result<MeChat> read_me_chat(std::string_view text);
core::Result<MeSession> read_me_session(std::string_view text);

// The file form (pretty, two spaces, no line feed at the end) and the window form (compact).
template <class T>
std::string file_json(const T& record) {
    return core::record::write_json(record, core::json::Style::Pretty);
}
template <class T>
std::string window_json(const T& record) {
    return core::record::write_json(record, core::json::Style::Compact);
}

}  // namespace vorn::agent

namespace vorn::core::record {

template <>
struct Schema<agent::MeStep> {
    using T = agent::MeStep;
    static constexpr std::string_view name = "MeStep";
    static constexpr auto fields = std::tuple{
        field("command", &T::command),
        field("output", &T::output),
        field("exit_code", &T::exit_code).defaulted(),
        field("truncated", &T::truncated).defaulted(),
        field("timed_out", &T::timed_out).defaulted(),
        field("note", &T::note).defaulted()};
};

template <>
struct Schema<agent::MeMessage> {
    using T = agent::MeMessage;
    static constexpr std::string_view name = "MeMessage";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("role", &T::role),
        field("content", &T::content),
        field("images", &T::images).defaulted(),
        field("steps", &T::steps).defaulted(),
        field("created_at", &T::created_at)};
};

template <>
struct Schema<agent::MePending> {
    using T = agent::MePending;
    static constexpr std::string_view name = "MePending";
    static constexpr auto fields = std::tuple{field("command", &T::command), field("prose", &T::prose).defaulted()};
};

template <>
struct Schema<agent::MePlace> {
    using T = agent::MePlace;
    static constexpr std::string_view name = "MePlace";
    static constexpr auto fields =
        std::tuple{field("mode", &T::mode).defaulted(), field("project", &T::project).defaulted()};
};

template <>
struct Schema<agent::MeChat> {
    using T = agent::MeChat;
    static constexpr std::string_view name = "MeChat";
    static constexpr auto fields =
        std::tuple{field("messages", &T::messages).defaulted(), field("pending", &T::pending).defaulted()};
};

template <>
struct Schema<agent::MeSession> {
    using T = agent::MeSession;
    static constexpr std::string_view name = "MeSession";
    static constexpr auto fields = std::tuple{
        field("mode", &T::mode).defaulted(),
        field("project", &T::project).defaulted(),
        field("messages", &T::messages).defaulted(),
        field("pending", &T::pending).defaulted()};
};

template <>
struct Schema<agent::StepEvent> {
    using T = agent::StepEvent;
    static constexpr std::string_view name = "StepEvent";
    static constexpr auto fields = std::tuple{
        field("kind", &T::kind),
        field("text", &T::text),
        field("command", &T::command),
        field("output", &T::output),
        field("exit_code", &T::exit_code),
        field("timed_out", &T::timed_out)};
};

template <>
struct Schema<agent::MeStatus> {
    using T = agent::MeStatus;
    static constexpr std::string_view name = "MeStatus";
    static constexpr auto fields = std::tuple{
        field("mode", &T::mode),
        field("project", &T::project),
        field("projects", &T::projects),
        field("work_dir", &T::work_dir),
        field("projects_root", &T::projects_root),
        field("config_dir", &T::config_dir),
        field("messages", &T::messages),
        field("pending", &T::pending)};
};

}  // namespace vorn::core::record
