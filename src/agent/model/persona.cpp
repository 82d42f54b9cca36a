#include "agent/model/persona.hpp"

#include <array>

#include "agent/state/memory.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace {

constexpr std::array<std::string_view, 12> persona_phrases{
    "记住", "记一下", "你要变成", "希望你", "请你以后", "定义你", "你的性格",
    "remember", "from now on", "be more", "i want you to", "your personality"};

constexpr std::array<std::string_view, 10> gender_phrases_as_written{
    "男生", "女生", "男孩", "女孩", "性别", "男女", "你是男", "你是女", "男孩子", "女孩子"};

constexpr std::array<std::string_view, 6> gender_phrases_lowered{
    "are you a boy", "are you a girl", "are you male", "are you female", "your gender", "boy or girl"};

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

}  // namespace

std::optional<std::string> detect_persona_instruction(std::string_view message) {
    std::string_view trimmed = core::text::trim(message);
    std::size_t chars = core::text::scalar_count(trimmed);
    if (chars < 4 || chars > 200) return std::nullopt;
    std::string lowered = core::text::ascii_lower(trimmed);
    for (auto phrase : persona_phrases)
        if (contains(trimmed, phrase) || contains(lowered, phrase)) return std::string(trimmed);
    return std::nullopt;
}

bool is_gender_question(std::string_view message) {
    for (auto phrase : gender_phrases_as_written)
        if (contains(message, phrase)) return true;
    std::string lowered = core::text::ascii_lower(message);
    for (auto phrase : gender_phrases_lowered)
        if (contains(lowered, phrase)) return true;
    return false;
}

std::optional<std::string> persona_reply(const std::filesystem::path& config_dir, std::string_view message,
                                         bool chinese, const core::time::Clock& clock) {
    SoulMemory memory = load_agent_memory(config_dir);
    auto note = detect_persona_instruction(message);
    if (note) add_memory_note(memory, *note, clock);
    bool gender = is_gender_question(message);
    if (gender) {
        if (memory.gender_stance_saved) {
            memory.updated_at = unix_seconds(clock);
        } else {
            memory.gender_stance_saved = true;
            add_memory_note(memory, persona_intro_zh, clock);
        }
    }
    if (!note && !gender) return std::nullopt;
    (void)save_agent_memory(memory, config_dir);
    if (gender && core::text::scalar_count(message) <= 40)
        return std::string(chinese ? persona_intro_zh : persona_intro_en);
    return std::nullopt;
}

}  // namespace vorn::agent
