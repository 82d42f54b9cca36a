#include "agent/state/place_state.hpp"

#include <cstdio>

#include "agent/state/agent_files.hpp"
#include "agent/state/chat_store.hpp"
#include "agent/state/project.hpp"
#include "core/fs/files.hpp"

namespace vorn::agent {

namespace fs = std::filesystem;

namespace {

fs::path place_file(const fs::path& config_dir) { return config_dir / "me-place.json"; }

MePlace normalised(std::string_view mode, std::string_view project) {
    return MePlace{is_config_mode(mode) ? "config" : "project", project_or_default(project)};
}

core::Status write_place(const fs::path& config_dir, const MePlace& place) {
    return write_agent_file(place_file(config_dir), file_json(place), is_place_file);
}

// Carries "me-session.json" over to the place file and that place's chat, then renames it to
// "me-session.json.bak". Every failure is ignored.
void migrate_legacy_session(const fs::path& config_dir) {
    const fs::path legacy = config_dir / "me-session.json";
    auto text = core::fs::read_text(legacy);
    if (!text) return;
    auto read = read_me_session(*text);
    MeSession session = read ? std::move(*read) : default_me_session();
    MePlace place = normalised(session.mode, session.project);
    (void)write_place(config_dir, place);
    (void)save_chat(config_dir, place.mode, place.project, MeChat{std::move(session.messages), session.pending});
    const fs::path backup = config_dir / "me-session.json.bak";
    (void)std::rename(legacy.c_str(), backup.c_str());
}

}  // namespace

bool is_place_file(std::string_view text) { return read_me_place(text).has_value(); }

MeSession load_agent_state(const fs::path& config_dir) {
    auto kind = core::fs::kind_of(place_file(config_dir));
    if (!kind || *kind == core::fs::Kind::Missing) migrate_legacy_session(config_dir);

    MePlace place;  // "project" / "default" when the file is missing, unreadable or invalid
    if (auto text = core::fs::read_text(place_file(config_dir))) {
        if (auto read = read_me_place(*text)) place = normalised(read->mode, read->project);
    }
    MeChat chat = load_chat(config_dir, place.mode, place.project);
    return MeSession{std::move(place.mode), std::move(place.project), std::move(chat.messages),
                     std::move(chat.pending)};
}

core::Status save_agent_state(const fs::path& config_dir, const MeSession& state) {
    if (auto written = write_place(config_dir, MePlace{state.mode, state.project}); !written) return written;
    return save_chat(config_dir, state.mode, state.project, MeChat{state.messages, state.pending});
}

core::Status switch_agent_place(MeSession& state, const fs::path& config_dir, std::string_view mode,
                                std::string_view project, bool chinese) {
    drop_pending_with_note(state, chinese, switch_note_zh, switch_note_en);
    if (auto saved = save_agent_state(config_dir, state); !saved) return saved;
    if (is_config_mode(mode)) {
        state.mode = "config";
    } else {
        state.mode = "project";
        if (auto checked = validate_project_name(project)) state.project = std::move(*checked);
    }
    MeChat chat = load_chat(config_dir, state.mode, state.project);
    state.messages = std::move(chat.messages);
    state.pending = std::move(chat.pending);
    return core::ok();
}

std::string describe_place(bool chinese, std::string_view mode, std::string_view project) {
    if (is_config_mode(mode)) return chinese ? "应用配置目录里" : "the app config directory";
    if (chinese) return "项目「" + std::string(project) + "」里";
    return "project \"" + std::string(project) + "\"";
}

}  // namespace vorn::agent
