/*
 * Points client programs at the gateway and back again. Applying a profile sets user environment
 * variables, writes the client's own configuration where its kind has one and places the console
 * skill; releasing undoes this, and both finish with a freshly computed status.
 * `take_profile_over` wraps the apply in a file journal and a snapshot of the process environment,
 * so that a failure part-way can be taken back; a direct call of `apply_takeover_profile` has no
 * such cover. Apart from `forget_all_takeovers`, the functions only read the config, so the list
 * of active ids is the caller's to keep.
 */
#include "takeover/apply.hpp"

#include <algorithm>
#include <system_error>

#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/os/launchers.hpp"
#include "core/process/env.hpp"
#include "routing/settings/address.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"
#include "routing/probe/probe_cache.hpp"
#include "routing/settings/takeover_ids.hpp"
#include "store/cli_skill.hpp"
#include "store/client_skill_dirs.hpp"
#include "core/os/user_env.hpp"
#include "takeover/codex/codex_config.hpp"
#include "takeover/dsh.hpp"
#include "takeover/env_values.hpp"
#include "routing/clients/profile_store.hpp"
#include "routing/clients/programs.hpp"
#include "takeover/workbuddy.hpp"

namespace vorn::takeover {

namespace stdfs = std::filesystem;
namespace text = core::text;

namespace {

constexpr std::string_view log_target = "vorn_lib::takeover";

bool is_folder(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

std::string not_found(std::string_view id) { return "未找到接管模板：" + std::string(id); }

std::vector<stdfs::path> skill_roots(const routing::TakeoverProfile& profile) {
    return store::cli_skill_roots(profile.id, profile.skill_dirs);
}

// Whether an id other than `id` is active (ASCII case ignored).
bool other_takeover_active(const routing::AppConfig& cfg, std::string_view id) {
    for (const auto& active : cfg.active_takeover_ids)
        if (!text::ascii_iequals(active, id)) return true;
    return false;
}

}  // namespace

bool takeover_id_active(const routing::AppConfig& cfg, std::string_view id) {
    for (const auto& active : cfg.active_takeover_ids)
        if (text::ascii_iequals(active, id)) return true;
    return false;
}

// The whole trimmed launch command is looked up as one program name; no arguments are split off
// here. A hit on PATH wins over the candidate locations, which are tried in their given order.
std::optional<stdfs::path> detect_cli_path(const routing::TakeoverProfile& profile) {
    if (!profile.launch_command) return std::nullopt;
    std::string_view command = text::trim(*profile.launch_command);
    if (command.empty()) return std::nullopt;
    if (auto found = core::process::find_in_path(command)) return found;
    // The reference is not const so that the match can be moved out of the temporary list.
    for (auto& candidate : routing::client_program_candidates(command))
        if (core::fs::is_executable_file(candidate)) return std::move(candidate);
    return std::nullopt;
}

// A path set in the profile is returned trimmed but otherwise as written, neither expanded nor
// checked for existence: " ~/.x " gives "~/.x". Only an unset or blank one falls back to the
// resolved path.
std::optional<std::string> settings_path_text(const routing::TakeoverProfile& profile) {
    if (profile.settings_path) {
        std::string_view trimmed = text::trim(*profile.settings_path);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (auto resolved = store::resolve_settings_path(profile)) return core::fs::display(*resolved);
    return std::nullopt;
}

std::uint64_t plugin_count(const routing::TakeoverProfile& profile) {
    // The protocol alone is enough: a profile with any id whose protocol contains "anthropic", in
    // any case, qualifies. All such profiles report the same number, since the folder counted is
    // fixed.
    const bool claude = text::ascii_iequals(profile.id, "claude") || text::ascii_iequals(profile.id, "claude-code") ||
                        text::ascii_lower(profile.protocol).find("anthropic") != std::string::npos;
    if (!claude) return 0;
    auto plugins = routing::expand_user_path("~/.claude/plugins");
    if (!plugins) return 0;
    std::uint64_t n = 0;
    // Only direct subfolders count as plug-ins; loose files beside them do not.
    for (const auto& entry : core::fs::folder_entries(*plugins))
        if (is_folder(entry)) ++n;
    return n;
}

routing::TakeoverProfileStatus takeover_profile_status(const std::optional<stdfs::path>& config_dir,
                                              const routing::AppConfig& cfg, const routing::TakeoverProfile& profile) {
    routing::TakeoverProfileStatus st;
    st.id = profile.id;
    st.name = profile.name;
    st.vendor = profile.vendor;
    st.description = profile.description;
    st.protocol = profile.protocol;
    // Comes from the config's active ids and not from the machine: right after an apply it is true
    // only if the caller's `cfg` already lists the id.
    st.configured = takeover_id_active(cfg, profile.id);
    if (auto cli = detect_cli_path(profile)) {
        st.cli_detected = true;
        st.cli_path = core::fs::display(*cli);
    }
    // Needs a folder: a resolved path that is a plain file, or cannot be examined, leaves this
    // false.
    if (auto settings = store::resolve_settings_path(profile)) st.settings_detected = is_folder(*settings);
    st.discovered = st.cli_detected || st.settings_detected;
    st.skills_detected = !store::client_skill_dirs(profile).empty();
    st.settings_path = settings_path_text(profile);
    st.env_preview = routing::profile_env_values(cfg, profile);
    st.env_vars = profile.env_vars;
    st.clear_vars = profile.clear_vars;
    st.settings_dirs = profile.settings_dirs;
    st.skill_dirs = profile.skill_dirs;
    st.launch_command = profile.launch_command;
    st.builtin = profile.builtin;
    st.can_delete = true;
    // Only the presence of the config folder matters here, not its value. Without one, the first
    // skill folder that expands is counted and the loop stops, even when the count is 0.
    if (config_dir) {
        st.skills_count = store::profile_skill_count(profile);
    } else {
        for (const auto& dir : profile.skill_dirs)
            if (auto p = routing::expand_user_path(dir)) {
                st.skills_count = store::count_skills_in_dir(*p);
                break;
            }
    }
    st.plugins_count = plugin_count(profile);
    // A refused variable name does not fail the status. Its message is carried in `refusal`,
    // whereas an apply returns the same check as an error.
    if (auto checked = routing::check_profile_env_names(profile); !checked) st.refusal = std::move(checked.error().message);
    return st;
}

core::Result<routing::TakeoverProfileStatus> apply_takeover_profile(const stdfs::path& config_dir, const routing::AppConfig& cfg,
                                                                    std::string_view id) {
    auto profile = routing::find_takeover_profile(config_dir, id);
    if (!profile) return core::fail(not_found(id));
    // Checked before the first change, so a refused profile leaves the environment and the
    // client's files as they were.
    if (auto checked = routing::check_profile_env_names(*profile); !checked) return core::fail(std::move(checked.error()));

    const auto values = routing::profile_env_values(cfg, *profile);
    // Clearing comes before setting, so a name in both lists ends up with its value. A failed
    // clear is only logged, but a failed set ends the apply, and what was changed up to then is
    // left for the caller to undo.
    for (const auto& name : profile->clear_vars)
        if (auto cleared = core::os::clear_user_env_var(name); !cleared)
            core::log::warn(log_target, "clearing a variable failed",
                            {{"name", name}, {"error", cleared.error().chain()}});
    for (const auto& [name, value] : values)
        if (auto set = core::os::set_user_env_var(name, value); !set) return core::fail(std::move(set.error()));

    // This follows the profile's takeover mode, while the WorkBuddy and DSH branches below follow
    // the known-client row found by id.
    if (routing::takeover_mode(*profile) == routing::ConfigKind::CodexToml)
        if (auto written = codex::apply_codex_config(cfg); !written) return core::fail(std::move(written.error()));

    // One reading of the cache serves both calls, so the choice of models and the marks put on
    // them cannot disagree.
    const auto marks = routing::probe::list_free_probe_cache(config_dir);
    auto models = routing::exposed_models(cfg.providers, marks);
    routing::apply_free_route_marks(models, marks);
    const routing::ClientEndpoints endpoints = routing::client_endpoints(cfg);
    // A profile whose id has no known-client row skips this block and gets no WorkBuddy or DSH
    // file, whatever else it declares.
    if (const routing::KnownClient* row = routing::find_known_client(profile->id)) {
        if (row->config_kind == routing::ConfigKind::WorkbuddyJson) {
            auto path = workbuddy_models_path();
            if (!path) return core::fail("无法解析 WorkBuddy models.json 路径");
            auto written = write_workbuddy_models(*path, models, endpoints.chat_url, endpoints.client_key);
            if (!written) return core::fail(std::move(written.error()));
        } else if (row->config_kind == routing::ConfigKind::DshPatchYaml) {
            auto written = apply_dsh_takeover(dsh_patch_files(dsh_home()), models, endpoints.openai_base,
                                              endpoints.client_key);
            if (!written) return core::fail(std::move(written.error()));
        }
    }

    // The variables and files are already in place by now, so a skill that cannot be placed is
    // logged and the takeover still counts as done.
    if (auto mounted = store::install_cli_skill(skill_roots(*profile)); !mounted)
        core::log::warn(log_target, "console skill not placed", {{"error", mounted.error().chain()}});
    return takeover_profile_status(config_dir, cfg, *profile);
}

core::Result<routing::TakeoverProfileStatus> release_takeover_profile(const stdfs::path& config_dir,
                                                                      const routing::AppConfig& cfg, std::string_view id) {
    auto profile = routing::find_takeover_profile(config_dir, id);
    if (!profile) return core::fail(not_found(id));

    // Only the names are used; the values are worked out again from the current config and
    // ignored. The results of the deletes are not looked at, so one that fails does not stop the
    // release.
    for (const auto& [name, value] : routing::profile_env_values(cfg, *profile)) core::os::delete_user_env_var(name);
    for (const auto& name : profile->clear_vars) core::os::delete_user_env_var(name);

    // A Codex file that cannot be given back stops nothing else: what can be undone is.
    core::Status codex_restored = core::ok();
    if (routing::takeover_mode(*profile) == routing::ConfigKind::CodexToml) codex_restored = codex::restore_codex_config(cfg);

    if (const routing::KnownClient* row = routing::find_known_client(profile->id)) {
        if (row->config_kind == routing::ConfigKind::DshPatchYaml) {
            // Unlike the Codex error, which is held back, a failure here returns at once, before
            // the skill removal below.
            if (auto released = release_dsh_takeover(dsh_home()); !released) return core::fail(std::move(released.error()));
        } else if (row->config_kind == routing::ConfigKind::WorkbuddyJson) {
            if (auto path = workbuddy_models_path()) {
                std::error_code ec;
                if (stdfs::exists(*path, ec)) {
                    // The same writer as in the apply, given no models, address or key. The
                    // existence test above keeps a release from creating the file where there was
                    // none.
                    auto written = write_workbuddy_models(*path, {}, "", "");
                    if (!written) return core::fail(std::move(written.error()));
                }
            }
        }
    }

    // The skill stays while another takeover is active. The released id itself is ignored, so it
    // does not matter whether the caller has already dropped it: releasing "codex" with "codex"
    // and "claude" active keeps the skill, with only "Codex" active it is removed.
    if (!other_takeover_active(cfg, profile->id))
        if (auto removed = store::remove_cli_skill(skill_roots(*profile)); !removed)
            core::log::warn(log_target, "console skill not removed", {{"error", removed.error().chain()}});
    // Reported only now, so the caller can receive an error although the variables are already
    // deleted.
    if (!codex_restored) return core::fail(std::move(codex_restored.error()));
    return takeover_profile_status(config_dir, cfg, *profile);
}

// Changes only the config object: no release runs, so variables and client files stay as they are.
// The flags are synced after the clearing so that they are worked out from the empty list.
void forget_all_takeovers(routing::AppConfig& cfg) {
    cfg.active_takeover_ids.clear();
    routing::settings::sync_takeover_flags(cfg);
}

core::Result<routing::TakeoverProfileStatus> take_profile_over(const std::filesystem::path& config_dir,
                                                               const routing::AppConfig& cfg, std::string_view id,
                                                               const TakeOverOptions& options) {
    // Reset before the first possible return, so a caller never reads a value left from an earlier
    // call.
    if (options.left_changes) *options.left_changes = false;
    // Our environment for the names the profile touches, to put back with the files.
    std::vector<std::string> names;
    // An unknown id leaves `names` empty and is not an error yet; the apply below reports it.
    if (auto profile = routing::find_takeover_profile(config_dir, id)) {
        for (const auto& [name, value] : profile->env_vars) names.push_back(name);
        names.insert(names.end(), profile->clear_vars.begin(), profile->clear_vars.end());
    }
    // Must be taken before the apply changes anything, since the restore below compares against
    // it.
    const auto overlay = core::process::process_env_overlay();
    auto restore_overlay = [&] {
        for (const auto& name : names) {
            auto found = std::find_if(overlay.begin(), overlay.end(), [&](const auto& e) { return e.first == name; });
            // An overlay entry has three states, each put back differently: no entry means we had
            // not touched the name, so ours is forgotten; an entry with a value is set again; an
            // entry without one is unset again.
            if (found == overlay.end()) core::process::forget_process_env(name);
            else if (found->second) core::process::set_process_env(name, *found->second);
            else core::process::unset_process_env(name);
        }
    };

    // The launch scripts follow the gateway's address whatever becomes of the takeover: they
    // are our own, hold nothing of the user's and are written only when their bytes change.
    if (auto made = core::fs::create_folders(config_dir); !made) return core::fail(std::move(made.error()));
    if (auto written = core::os::write_client_launchers(config_dir, routing::settings::client_base_url(cfg),
                                                        routing::effective_client_key(cfg));
        !written)
        return core::fail(std::move(written.error()));

    // Starts after the launch scripts, so a failed takeover leaves those in their new state. It is
    // handed to none of the calls below, but has to exist before the first file they write.
    core::fs::WriteJournal journal(options.before_write);
    auto applied = [&]() -> core::Result<routing::TakeoverProfileStatus> {
        // Runs for any id while Codex takeover is on, so taking over another client also brings
        // the Codex file up to date. It sits inside the lambda so that its failure takes the same
        // way back as one of the apply.
        if (cfg.codex_takeover_enabled)
            if (auto written = codex::apply_codex_config(cfg); !written) return core::fail(std::move(written.error()));
        return apply_takeover_profile(config_dir, cfg, id);
    }();
    if (applied) {
        journal.commit();
        return applied;
    }
    // What is left is the list of files the journal could not restore. They add warnings and set
    // the caller's flag, but the error returned stays the one that made the takeover fail.
    const auto left = journal.roll_back();
    restore_overlay();
    for (const auto& change : left)
        core::log::warn(log_target, "a change could not be taken back",
                        {{"path", core::fs::display(change.path)}, {"error", change.error}});
    if (!left.empty()) {
        if (options.left_changes) *options.left_changes = true;
        core::log::warn(log_target, "a failed takeover could not be taken back whole",
                        {{"id", id}, {"files", std::to_string(left.size())}});
    }
    return applied;
}

}  // namespace vorn::takeover
