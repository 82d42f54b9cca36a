#include "agent/state/memory.hpp"

#include <algorithm>

#include "agent/state/agent_files.hpp"
#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace fs = std::filesystem;

namespace {

fs::path memory_file(const fs::path& config_dir) { return config_dir / "me-memory.json"; }

bool is_memory_file(std::string_view text) { return read_soul_memory(text).has_value(); }

}  // namespace

core::Result<SoulMemory> read_soul_memory(std::string_view text) { return core::record::read_json<SoulMemory>(text); }

SoulMemory load_agent_memory(const fs::path& config_dir) {
    auto text = core::fs::read_text(memory_file(config_dir));
    if (!text) return {};
    auto memory = read_soul_memory(*text);
    return memory ? std::move(*memory) : SoulMemory{};
}

core::Status save_agent_memory(const SoulMemory& memory, const fs::path& config_dir) {
    if (auto made = core::fs::create_folders(config_dir); !made) return made;
    return write_agent_file(memory_file(config_dir), core::record::write_json(memory, core::json::Style::Pretty),
                            is_memory_file);
}

std::string memory_block(const SoulMemory& memory, bool chinese) {
    if (memory.notes.empty() && !memory.preferred_name && !memory.gender_stance_saved) return {};
    std::string name = memory.preferred_name ? *memory.preferred_name : std::string(chinese ? "波米" : "Pomi");
    std::string notes;
    if (memory.notes.empty()) {
        notes = chinese ? "（尚无额外性格笔记）" : "(no extra personality notes yet)";
    } else {
        for (std::size_t i = 0; i < memory.notes.size(); ++i) {
            if (i) notes += '\n';
            notes += "- " + memory.notes[i];
        }
    }
    std::string out;
    if (chinese) {
        out += "【波米的记忆（程序持久化，请遵守）】\n";
        out += "- 我的名字是" + name + "；项目工程名是 vorn，产品名是「波米」。\n";
        out += "- 性别立场：我是住在用户家的智能体，不分男女；若被问到男女，用温柔语气说明这一点，并邀请对方定义我的性格。\n";
        out += "- 性格与偏好笔记：\n";
    } else {
        out += "[Pomi memory (persisted by the app — follow it)]\n";
        out += "- My name is " + name + "; the project id is vorn, the product name is Pomi (波米).\n";
        out += "- Gender: I am a home agent with no gender. If asked, say so warmly and invite the user to shape my "
               "personality.\n";
        out += "- Personality notes:\n";
    }
    out += notes + "\n";
    return out;
}

std::int64_t unix_seconds(const core::time::Clock& clock) {
    auto secs = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
    return secs < 0 ? 0 : secs;
}

void add_memory_note(SoulMemory& memory, std::string_view text, const core::time::Clock& clock) {
    std::string_view trimmed = core::text::trim(text);
    if (trimmed.empty()) return;
    std::string note(core::text::first_scalars(trimmed, max_memory_note_chars));
    if (std::find(memory.notes.begin(), memory.notes.end(), note) != memory.notes.end()) return;
    memory.notes.push_back(std::move(note));
    if (memory.notes.size() > max_memory_notes)
        memory.notes.erase(memory.notes.begin(),
                           memory.notes.begin() + static_cast<std::ptrdiff_t>(memory.notes.size() - max_memory_notes));
    memory.updated_at = unix_seconds(clock);
}

std::string join_limited(const std::vector<std::string>& items, std::size_t limit, std::string_view none_text) {
    if (items.empty()) return std::string(none_text);
    std::string out;
    std::size_t shown = std::min(limit, items.size());
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += " / ";
        out += items[i];
    }
    if (items.size() > limit) out += " … +" + std::to_string(items.size() - limit);
    return out;
}

}  // namespace vorn::agent
