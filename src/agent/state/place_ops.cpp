#include "agent/state/place_ops.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "agent/state/place_state.hpp"
#include "agent/state/project.hpp"
#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> list_projects(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return names;
    for (const auto& entry : it) {
        std::error_code type_ec;
        if (!entry.is_directory(type_ec)) continue;
        std::string name = entry.path().filename().native();
        if (!core::text::is_valid_utf8(name)) continue;
        auto checked = validate_project_name(name);
        if (checked) names.push_back(std::move(*checked));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The frame of every operation: lock, load, change, status, save (even after a failed
// change), answer.
core::Result<MeStatus> run_operation(const fs::path& config_dir, AgentLock& lock,
                                     const std::function<core::Status(MeSession&)>& change) {
    return lock.with(config_dir, [&]() -> core::Result<MeStatus> {
        MeSession state = load_agent_state(config_dir);
        core::Status changed = change(state);
        std::optional<MeStatus> status;
        if (changed) status = build_status(config_dir, state);
        if (auto saved = save_agent_state(config_dir, state); !saved) return core::fail(saved.error());
        if (!changed) return core::fail(changed.error());
        return std::move(*status);
    });
}

bool same_place(const MeSession& state, std::string_view mode, std::string_view project) {
    if (state.mode != mode) return false;
    return is_config_mode(mode) || state.project == project;
}

// Goes to the place unless it is the current one; then makes sure its working folder exists.
core::Status go_to(MeSession& state, const fs::path& config_dir, const std::string& mode, const std::string& project,
                   bool chinese) {
    if (!same_place(state, mode, project)) {
        if (auto switched = switch_agent_place(state, config_dir, mode, project, chinese); !switched) return switched;
    }
    (void)ensure_work_dir(config_dir, state.mode, state.project);
    return core::ok();
}

}  // namespace

bool lang_is_chinese(std::optional<std::string_view> lang) {
    std::string lowered = core::text::to_lower(core::text::trim(lang.value_or("zh")));
    return core::text::scalar_count(lowered) >= 2 && lowered.starts_with("zh");
}

MeStatus build_status(const fs::path& config_dir, const MeSession& state) {
    (void)ensure_work_dir(config_dir, state.mode, state.project);
    MeStatus status;
    status.mode = state.mode;
    status.project = state.project;
    status.projects = list_projects(projects_root(config_dir));
    status.work_dir = core::fs::display(project_dir(config_dir, state.mode, state.project));
    status.projects_root = core::fs::display(projects_root(config_dir));
    status.config_dir = core::fs::display(config_dir);
    status.messages = state.messages;
    status.pending = state.pending;
    return status;
}

core::Result<MeStatus> me_status(const fs::path& config_dir, AgentLock& lock) {
    return run_operation(config_dir, lock, [](MeSession&) { return core::ok(); });
}

core::Result<MeStatus> me_set_place(const fs::path& config_dir, std::string_view mode,
                                    std::optional<std::string_view> project, bool chinese, AgentLock& lock) {
    return run_operation(config_dir, lock, [&](MeSession& state) {
        std::string target_mode = is_config_mode(mode) ? "config" : "project";
        std::string target_project = state.project;
        if (target_mode == "project" && project) {
            if (auto checked = validate_project_name(*project)) target_project = std::move(*checked);
        }
        return go_to(state, config_dir, target_mode, target_project, chinese);
    });
}

core::Result<MeStatus> me_create_project(const fs::path& config_dir, std::string_view name, bool chinese,
                                         AgentLock& lock) {
    auto checked = validate_project_name(name);
    if (!checked) return core::fail(checked.error());
    return run_operation(config_dir, lock,
                         [&](MeSession& state) { return go_to(state, config_dir, "project", *checked, chinese); });
}

core::Result<MeStatus> me_clear(const fs::path& config_dir, AgentLock& lock) {
    return run_operation(config_dir, lock, [](MeSession& state) {
        state.messages.clear();
        state.pending.reset();
        return core::ok();
    });
}

core::Result<MeStatus> me_truncate_last_turn(const fs::path& config_dir, AgentLock& lock) {
    return run_operation(config_dir, lock, [](MeSession& state) {
        auto& m = state.messages;
        if (!m.empty() && m.back().role == "assistant") {
            m.pop_back();
            if (!m.empty() && m.back().role == "user") m.pop_back();
        } else if (!m.empty() && m.back().role == "user") {
            m.pop_back();
        }
        state.pending.reset();
        return core::ok();
    });
}

}  // namespace vorn::agent
