#include "agent/state/chat_store.hpp"

#include "agent/state/agent_files.hpp"
#include "agent/state/project.hpp"
#include "core/fs/files.hpp"

namespace vorn::agent {

namespace fs = std::filesystem;

fs::path chat_file_path(const fs::path& config_dir, std::string_view mode, std::string_view project) {
    const fs::path chats = config_dir / "me-chats";
    if (is_config_mode(mode)) return chats / "config.json";
    return chats / ("project-" + project_or_default(project) + ".json");
}

MeChat load_chat(const fs::path& config_dir, std::string_view mode, std::string_view project) {
    auto text = core::fs::read_text(chat_file_path(config_dir, mode, project));
    if (!text) return {};
    auto chat = read_me_chat(*text);
    return chat ? std::move(*chat) : MeChat{};
}

bool is_chat_file(std::string_view text) { return read_me_chat(text).has_value(); }

MeChat chat_as_saved(const MeChat& chat) {
    MeChat out;
    out.pending = chat.pending;
    std::size_t first = chat.messages.size() > max_chat_messages ? chat.messages.size() - max_chat_messages : 0;
    out.messages.assign(chat.messages.begin() + static_cast<std::ptrdiff_t>(first), chat.messages.end());
    bool kept = false;
    for (auto it = out.messages.rbegin(); it != out.messages.rend(); ++it) {
        if (it->role != "user" || it->images.empty()) continue;
        if (kept) it->images.clear();
        kept = true;
    }
    return out;
}

core::Status save_chat(const fs::path& config_dir, std::string_view mode, std::string_view project,
                       const MeChat& chat) {
    return write_agent_file(chat_file_path(config_dir, mode, project), file_json(chat_as_saved(chat)), is_chat_file,
                            /*private_folder=*/true);
}

void push_message(MeSession& state, std::string role, std::string content, std::vector<MeImage> images,
                  std::vector<MeStep> steps, const core::time::Clock& clock) {
    MeMessage m;
    m.id = std::to_string(clock.now_ms()) + "-" + std::to_string(state.messages.size());
    m.role = std::move(role);
    m.content = std::move(content);
    m.images = std::move(images);
    m.steps = std::move(steps);
    m.created_at = clock.now_ms();
    state.messages.push_back(std::move(m));
}

void drop_pending_with_note(MeSession& state, bool chinese, std::string_view zh_text, std::string_view en_text,
                            const core::time::Clock& clock) {
    if (!state.pending) return;
    state.pending.reset();
    push_message(state, "assistant", std::string(chinese ? zh_text : en_text), {}, {}, clock);
}

MeStep make_step(std::string command, std::string note, const CommandOutcome& outcome) {
    return MeStep{std::move(command), outcome.output, outcome.exit_code, outcome.truncated, outcome.timed_out,
                  std::move(note)};
}

}  // namespace vorn::agent
