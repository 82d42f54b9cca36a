#include "agent/support.hpp"

#include <unistd.h>

#include <cstdlib>

#include "agent/reasoning.hpp"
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
    std::size_t pos = 0;
    while (pos <= path_env.size()) {
        std::size_t colon = path_env.find(':', pos);
        std::string_view dir = path_env.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / "bash";
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_bash() {
    const char* path = std::getenv("PATH");
    return find_bash(path ? std::string_view(path) : std::string_view("/usr/local/bin:/usr/bin:/bin"));
}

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
