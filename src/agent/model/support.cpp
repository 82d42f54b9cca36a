#include "agent/model/support.hpp"

#include "agent/model/reasoning.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"

namespace vorn::agent {

std::optional<std::string> extract_reply_text(const core::json::Value& body) {
    auto candidate = [](std::string text) -> std::optional<std::string> {
        std::string stripped = strip_reasoning(core::text::trim(text));
        if (stripped.empty()) return std::nullopt;
        return stripped;
    };
    if (auto t = candidate(json_text(body.pointer("/choices/0/message/content")))) return t;
    if (const auto* text = body.pointer("/choices/0/text"); text && text->is_string())
        if (auto t = candidate(text->as_string())) return t;
    if (auto t = candidate(json_text(body.pointer("/choices/0/message/reasoning")))) return t;
    if (auto t = candidate(json_text(body.pointer("/choices/0/message/reasoning_content")))) return t;
    return std::nullopt;
}

std::optional<std::filesystem::path> find_bash(std::string_view path_env) {
    return core::process::find_program_in("bash", path_env);
}

std::optional<std::filesystem::path> find_bash() { return core::process::find_program("bash"); }

AuthMode parse_auth_mode(std::optional<std::string_view> word) {
    if (!word) return AuthMode::Ask;
    std::string w = core::text::ascii_lower(core::text::trim(*word));
    for (std::string_view a : {"1", "on", "yes", "true", "auto", "full", "complete"})
        if (w == a) return AuthMode::Auto;
    for (std::string_view t : {"yolo", "bypass", "trusted"})
        if (w == t) return AuthMode::Trusted;
    return AuthMode::Ask;
}

StepEvent ran_step_event(const MeStep& step) {
    return StepEvent{"ran", step.note, step.command, step.output, step.exit_code, step.timed_out};
}

std::string exit_code_text(std::optional<std::int32_t> code) { return code ? std::to_string(*code) : "?"; }

}  // namespace vorn::agent
