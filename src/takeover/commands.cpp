#include "takeover/commands.hpp"

#include <algorithm>
#include <system_error>

#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "core/fs/files.hpp"
#include "core/lists/remove.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/os/config_paths.hpp"
#include "routing/settings/takeover_ids.hpp"
#include "core/os/open.hpp"
#include "takeover/apply.hpp"
#include "takeover/detect.hpp"
#include "takeover/env_values.hpp"
#include "takeover/legacy.hpp"
#include "takeover/preview.hpp"
#include "takeover/profile_list.hpp"
#include "routing/clients/profile_store.hpp"
#include "routing/clients/programs.hpp"

namespace vorn::takeover {

namespace web = commands::web;

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace text = core::text;
using commands::AppRuntime;
using commands::CommandCall;
using commands::arg;
using commands::opt;
using routing::AppConfig;

// Runs `fn` on the blocking pool; a task that ends without a result answers its text.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(AppRuntime rt, F fn) {
    try {
        co_return co_await rt.runtime().run_blocking(std::move(fn));
    } catch (const std::exception& e) {
        co_return core::fail(e.what());
    }
}

// The merged profile `id` as the list shows it, for the configuration as it is now.
core::Result<routing::TakeoverProfileStatus> current_status(const stdfs::path& config_dir, const AppConfig& cfg,
                                                            std::string_view id) {
    auto profile = routing::find_takeover_profile(config_dir, id);
    if (!profile) return core::fail("未找到模板：" + std::string(id));
    return takeover_profile_status(config_dir, cfg, *profile);
}

asio::awaitable<core::Result<routing::TakeoverProfileStatus>> status_after_change(AppRuntime rt, std::string id) {
    const AppConfig copy = rt.config_copy();
    auto work = [&] { return current_status(rt.config_dir, copy, id); };
    co_return co_await on_pool(rt, work);
}

// The client selector: trimmed, ASCII-lower-cased, `fallback` when blank.
std::string selector(const std::optional<std::string>& client, std::string_view fallback) {
    std::string s = client ? text::ascii_lower(text::trim(*client)) : std::string();
    return s.empty() ? std::string(fallback) : s;
}

// ---- the profile list, apply, release, drift ----

asio::awaitable<core::Result<std::vector<routing::TakeoverProfileStatus>>> list_profiles(CommandCall call) {
    const AppConfig copy = call.runtime.config_copy();
    auto work = [&]() -> core::Result<std::vector<routing::TakeoverProfileStatus>> {
        return takeover_status_list(call.runtime.config_dir, copy);
    };
    co_return co_await on_pool(call.runtime, work);
}

asio::awaitable<core::Result<routing::TakeoverProfileStatus>> apply_profile(CommandCall call, std::string id,
                                                                  std::optional<bool> auto_start) {
    AppRuntime rt = call.runtime;
    if (auto running = co_await commands::ensure_gateway_running(rt, auto_start.value_or(true)); !running)
        co_return core::fail(std::move(running.error()));
    co_return co_await record_and_apply_profile(rt, std::move(id));
}

asio::awaitable<core::Result<routing::TakeoverProfileStatus>> release_profile(CommandCall call, std::string id) {
    AppRuntime rt = call.runtime;
    const AppConfig copy = rt.config_copy();
    auto work = [&]() -> core::Status {
        auto released = release_takeover_profile(rt.config_dir, copy, id);
        if (!released) return core::fail(std::move(released.error()));
        return core::ok();
    };
    if (auto done = co_await on_pool(rt, work); !done) co_return core::fail(std::move(done.error()));
    auto saved =
        co_await commands::update_settings(rt, [&](AppConfig& cfg) { routing::settings::remove_takeover_id(cfg, id); });
    if (!saved) co_return core::fail(std::move(saved.error()));
    co_return co_await status_after_change(rt, id);
}

asio::awaitable<core::Result<routing::TakeoverDriftReport>> probe_drift(CommandCall call, std::string id) {
    const AppConfig copy = call.runtime.config_copy();
    auto work = [&] { return probe_profile_drift(call.runtime.config_dir, copy, id); };
    co_return co_await on_pool(call.runtime, work);
}

// ---- the clients' environment ----

// The report the page shows, with the gateway probed afresh where it answers.
asio::awaitable<core::Result<core::json::Value>> env_report(AppRuntime rt, AppConfig copy) {
    AppConfig live = co_await commands::at_live_address(rt, std::move(copy));
    co_return co_await commands::clients_env_status(rt, std::move(live));
}

asio::awaitable<core::Result<core::json::Value>> install_env(CommandCall call, std::optional<std::string> client,
                                                              std::optional<bool> auto_start) {
    std::string target = selector(client, "claude");
    auto task = install_clients(call.runtime, std::move(target), auto_start.value_or(false));
    auto installed = co_await std::move(task);
    if (!installed) co_return core::fail(std::move(installed.error()));
    co_return co_await env_report(call.runtime, *installed);
}

asio::awaitable<core::Result<core::json::Value>> repair_env(CommandCall call) {
    AppRuntime rt = call.runtime;
    const AppConfig copy = co_await commands::at_live_address(rt, rt.config_copy());
    auto work = [&]() -> core::Status {
        if (auto written = write_launcher_scripts(rt.config_dir, copy); !written) return written;
        (void)reapply_takeovers(rt.config_dir, copy);
        return core::ok();
    };
    if (auto done = co_await on_pool(rt, work); !done) co_return core::fail(std::move(done.error()));
    co_return co_await env_report(rt, copy);
}

asio::awaitable<core::Result<core::json::Value>> uninstall_env(CommandCall call, std::optional<std::string> client) {
    std::string target = selector(client, "all");
    auto task = uninstall_clients(call.runtime, std::move(target));
    auto released = co_await std::move(task);
    if (!released) co_return core::fail(std::move(released.error()));
    co_return co_await env_report(call.runtime, *released);
}

asio::awaitable<core::Result<core::json::Value>> env_status(CommandCall call) {
    co_return co_await env_report(call.runtime, call.runtime.config_copy());
}

// ---- profile editing ----

bool valid_profile_id(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

asio::awaitable<core::Result<routing::TakeoverProfile>> parse_config_path(CommandCall call, std::string path,
                                                                std::optional<bool> save) {
    AppRuntime rt = call.runtime;
    const stdfs::path file(std::string(text::trim(path)));
    auto work = [&]() -> core::Result<routing::TakeoverProfile> {
        std::error_code ec;
        if (!stdfs::is_regular_file(file, ec)) return core::fail("文件不存在：" + core::fs::display(file));
        auto profile = routing::profile_from_config_file(file);
        if (!profile) return profile;
        // A stored profile of the same id (ASCII case ignored) gives way to the parsed one.
        if (save.value_or(false))
            if (auto stored = routing::upsert_custom_profile(rt.config_dir, *profile); !stored)
                return core::fail(std::move(stored.error()));
        return profile;
    };
    co_return co_await on_pool(rt, work);
}

asio::awaitable<core::Result<routing::TakeoverProfileStatus>> set_settings_path(CommandCall call, std::string id,
                                                                      std::optional<std::string> path) {
    AppRuntime rt = call.runtime;
    auto work = [&]() -> core::Status {
        std::optional<std::string_view> given;
        if (path) given = *path;
        auto changed = routing::set_takeover_settings_path(rt.config_dir, id, given);
        if (!changed) return core::fail(std::move(changed.error()));
        return core::ok();
    };
    if (auto done = co_await on_pool(rt, work); !done) co_return core::fail(std::move(done.error()));
    co_return co_await status_after_change(rt, id);
}

core::Result<routing::TakeoverProfile> profile_from_input(const routing::TakeoverProfileInput& input) {
    const std::string id(text::trim(input.id));
    const std::string name(text::trim(input.name));
    if (id.empty() || name.empty()) return core::fail("客户端 ID 与名称不能为空");
    if (!valid_profile_id(id)) return core::fail("客户端 ID 仅允许英文、数字、- 和 _");
    routing::TakeoverProfile p;
    p.id = id;
    p.name = name;
    p.vendor = std::string(text::trim(input.vendor));
    p.description = std::string(text::trim(input.description));
    p.protocol = std::string(text::trim(input.protocol));
    p.env_vars = input.env_vars;
    p.clear_vars = input.clear_vars;
    p.settings_dirs = input.settings_dirs;
    if (input.settings_path && !text::trim(*input.settings_path).empty())
        p.settings_path = std::string(text::trim(*input.settings_path));
    p.skill_dirs = input.skill_dirs;
    p.launch_command = input.launch_command;
    p.builtin = routing::is_builtin_profile_id(id);
    if (auto checked = routing::check_profile_env_names(p); !checked) return core::fail(std::move(checked.error()));
    return p;
}

asio::awaitable<core::Result<routing::TakeoverProfileStatus>> save_profile(CommandCall call, routing::TakeoverProfileInput input) {
    auto profile = profile_from_input(input);
    if (!profile) co_return core::fail(std::move(profile.error()));
    AppRuntime rt = call.runtime;
    const AppConfig copy = rt.config_copy();
    auto work = [&]() -> core::Result<routing::TakeoverProfileStatus> {
        if (auto stored = routing::upsert_custom_profile(rt.config_dir, *profile); !stored)
            return core::fail(std::move(stored.error()));
        auto found = routing::find_takeover_profile(rt.config_dir, profile->id);
        if (!found) return core::fail("保存后未找到模板: " + profile->id);
        return takeover_profile_status(rt.config_dir, copy, *found);
    };
    co_return co_await on_pool(rt, work);
}

asio::awaitable<core::Status> delete_profile(CommandCall call, std::string id) {
    AppRuntime rt = call.runtime;
    const AppConfig copy = rt.config_copy();
    if (takeover_id_active(copy, id)) {
        // A release that fails keeps the id and the profile: the client still points at the
        // gateway, and only this profile knows how to give it back.
        auto release = [&]() -> core::Status {
            auto released = release_takeover_profile(rt.config_dir, copy, id);
            if (!released) return core::fail(std::move(released.error()));
            return core::ok();
        };
        if (auto done = co_await on_pool(rt, release); !done) co_return done;
        (void)co_await commands::update_settings(rt, [&](AppConfig& cfg) { routing::settings::remove_takeover_id(cfg, id); });
    }
    auto work = [&] { return routing::delete_takeover_profile(rt.config_dir, id); };
    co_return co_await on_pool(rt, work);
}

// The profile a scanned agent becomes (not stored).
routing::TakeoverProfile profile_from_discovered(const DetectedClient& agent, const std::optional<std::string>& extra_path) {
    routing::TakeoverProfile p;
    p.id = agent.id;
    p.name = agent.name;
    p.vendor = agent.vendor;
    p.description = agent.config_note;
    p.protocol = agent.protocol;
    p.env_vars = agent.env_vars;
    p.clear_vars = agent.clear_vars;
    p.skill_dirs = agent.skill_dirs;
    p.launch_command = agent.launch_command;
    std::optional<std::string> settings = agent.settings_path;
    if (extra_path && !text::trim(*extra_path).empty())
        if (auto expanded = routing::expand_user_path(text::trim(*extra_path))) settings = core::fs::display(*expanded);
    p.settings_path = settings;
    if (settings) p.settings_dirs = {*settings};
    p.builtin = routing::is_builtin_profile_id(agent.id);
    return p;
}

DetectedClient agent_from_input(const routing::AddDiscoveredAgentInput& item) {
    DetectedClient a;
    a.id = item.id;
    a.name = item.name;
    a.vendor = item.vendor;
    a.protocol = item.protocol;
    a.confidence = item.requires_path ? "low" : "high";
    a.cli_path = item.cli_path;
    a.settings_path = item.settings_path;
    a.skill_dirs = item.skill_dirs;
    a.launch_command = item.launch_command;
    a.hit_reasons = item.hit_reasons;
    a.env_vars = item.env_vars;
    a.clear_vars = item.clear_vars;
    a.requires_path = item.requires_path;
    if (const routing::KnownClient* row = routing::find_known_client(item.id)) {
        for (auto f : row->writable_fields) a.writable_fields.emplace_back(f);
        a.config_note = std::string(row->note);
    } else {
        a.config_note = std::string(custom_client_note);
    }
    return a;
}

asio::awaitable<core::Result<std::vector<routing::TakeoverProfileStatus>>> add_discovered(
    CommandCall call, std::vector<routing::AddDiscoveredAgentInput> items) {
    if (items.empty()) co_return core::fail("请先选择要添加的 Agent");
    AppRuntime rt = call.runtime;
    const AppConfig copy = rt.config_copy();
    auto work = [&]() -> core::Result<std::vector<routing::TakeoverProfileStatus>> {
        std::vector<routing::TakeoverProfileStatus> added;
        for (const auto& item : items) {
            if (item.requires_path) {
                const std::string trimmed(item.extra_path ? text::trim(*item.extra_path) : std::string_view());
                if (trimmed.empty()) return core::fail("「" + item.name + "」需补充配置或技能目录");
                auto expanded = routing::expand_user_path(trimmed);
                if (!expanded) return core::fail("无法解析路径：" + trimmed);
                std::error_code ec;
                if (!stdfs::is_directory(*expanded, ec)) return core::fail("目录不存在：" + core::fs::display(*expanded));
            }
            routing::TakeoverProfile profile = profile_from_discovered(agent_from_input(item), item.extra_path);
            if (routing::find_takeover_profile(rt.config_dir, profile.id)) continue;
            if (auto stored = routing::upsert_custom_profile(rt.config_dir, profile); !stored)
                return core::fail(std::move(stored.error()));
            if (auto found = routing::find_takeover_profile(rt.config_dir, item.id))
                added.push_back(takeover_profile_status(rt.config_dir, copy, *found));
        }
        if (added.empty()) return core::fail("所选 Agent 均已在列表中");
        return added;
    };
    co_return co_await on_pool(rt, work);
}

asio::awaitable<core::Result<std::vector<DetectedClient>>> discover(CommandCall call, std::string query) {
    auto work = [&]() -> core::Result<std::vector<DetectedClient>> {
        return detect_clients(call.runtime.config_dir, query);
    };
    co_return co_await on_pool(call.runtime, work);
}

// ---- the client launch ----

asio::awaitable<core::Status> launch_client(CommandCall call, std::string client, std::optional<std::string> work_dir) {
    AppRuntime rt = call.runtime;
    const AppConfig copy = rt.config_copy();
    auto work = [&]() -> core::Status {
        if (auto written = write_launcher_scripts(rt.config_dir, copy); !written) return written;
        auto script = routing::launcher_script_path(rt.config_dir, client);
        if (!script) return core::fail(std::move(script.error()));
        auto kind = core::fs::kind_of(*script);
        if (!kind || *kind == core::fs::Kind::Missing) return core::fail("启动脚本不存在：" + core::fs::display(*script));
        stdfs::path folder;
        if (work_dir && !text::trim(*work_dir).empty()) folder = std::string(text::trim(*work_dir));
        else folder = core::os::home_dir().value_or(rt.config_dir);
        std::error_code ec;
        if (!stdfs::is_directory(folder, ec)) return core::fail("工作目录无效：" + core::fs::display(folder));
        return core::os::start_in_new_console(*script, folder);
    };
    co_return co_await on_pool(rt, work);
}

}  // namespace

asio::awaitable<core::Result<routing::TakeoverProfileStatus>> record_and_apply_profile(AppRuntime rt, std::string id) {
    // The takeover is recorded before the client's files change, so that either both change or
    // neither does: a failed apply takes the record out again.
    bool was_active = false;
    auto saved = co_await commands::update_takeover_record(rt, [&](AppConfig& cfg) {
        was_active = takeover_id_active(cfg, id);
        routing::settings::add_takeover_id(cfg, id);
    });
    if (!saved) co_return core::fail(std::move(saved.error()));
    // The client is written for where the gateway answers (a fallback port too).
    const AppConfig copy = co_await commands::at_live_address(rt, std::move(*saved));
    // A failed apply puts back every file it changed; only a change it could not take back
    // keeps the record, so that a release gives it back.
    bool left_changes = false;
    auto work = [&]() -> core::Status {
        auto applied = take_profile_over(rt.config_dir, copy, id, {.before_write = {}, .left_changes = &left_changes});
        if (!applied) return core::fail(std::move(applied.error()));
        return core::ok();
    };
    if (auto done = co_await on_pool(rt, work); !done) {
        if (!was_active && !left_changes)
            (void)co_await commands::update_takeover_record(
                rt, [&](AppConfig& cfg) { routing::settings::remove_takeover_id(cfg, id); });
        co_return core::fail(std::move(done.error()));
    }
    co_return co_await status_after_change(rt, id);
}

asio::awaitable<core::Result<AppConfig>> install_clients(AppRuntime rt, std::string target, bool auto_start) {
    if (auto running = co_await commands::ensure_gateway_running(rt, auto_start); !running)
        co_return core::fail(std::move(running.error()));
    auto installed = co_await record_and_install_clients(rt, std::move(target));
    if (!installed) co_return core::fail(std::move(installed.error()));
    co_return std::move(installed->applied);
}

asio::awaitable<core::Result<ClientsInstalled>> record_and_install_clients(AppRuntime rt, std::string target) {
    auto saved = co_await commands::update_settings(rt, [&](AppConfig& cfg) {
        if (target == "claude") routing::settings::add_takeover_id(cfg, "claude-code");
        if (target == "codex" || target == "all") routing::settings::add_takeover_id(cfg, "codex");
        if (target == "all") routing::settings::add_takeover_id(cfg, "claude-code");
    });
    if (!saved) co_return core::fail(std::move(saved.error()));
    const AppConfig copy = co_await commands::at_live_address(rt, std::move(*saved));
    std::optional<routing::ClientsEnvReport> report;
    auto work = [&]() -> core::Status {
        auto installed = take_clients_over(rt.config_dir, copy, target);
        if (!installed) return core::fail(std::move(installed.error()));
        report = std::move(*installed);
        return core::ok();
    };
    if (auto done = co_await on_pool(rt, work); !done) co_return core::fail(std::move(done.error()));
    co_return ClientsInstalled{.applied = copy, .report = std::move(*report)};
}

asio::awaitable<core::Result<AppConfig>> uninstall_clients(AppRuntime rt, std::string target) {
    std::vector<std::string> before;
    auto saved = co_await commands::update_settings(rt, [&](AppConfig& cfg) {
        before = cfg.active_takeover_ids;
        if (target == "codex" || target == "all") routing::settings::remove_takeover_id(cfg, "codex");
        if (target == "claude" || target == "all") routing::settings::remove_takeover_id(cfg, "claude-code");
        if (target == "all") forget_all_takeovers(cfg);
    });
    if (!saved) co_return core::fail(std::move(saved.error()));
    const AppConfig copy = std::move(*saved);
    auto work = [&]() -> core::Status {
        // "All" gives back every takeover that was in force, custom profiles' too, as far as each
        // goes; what could not be given back is the answer.
        if (target == "all") {
            AppConfig in_force = copy;
            in_force.active_takeover_ids = before;
            std::string failures;
            for (const auto& failure : release_all_takeovers(rt.config_dir, in_force))
                failures += (failures.empty() ? "" : "；") + failure;
            if (!failures.empty()) return core::fail(std::move(failures));
            return core::ok();
        }
        auto released = release_legacy_takeover(rt.config_dir, copy, target);
        if (!released) return core::fail(std::move(released.error()));
        return core::ok();
    };
    if (auto done = co_await on_pool(rt, work); !done) co_return core::fail(std::move(done.error()));
    co_return copy;
}

void register_takeover_commands(commands::CommandRegistry& registry) {
    registry.add("list_takeover_profiles", list_profiles).web().desktop("allow-takeover-commands");
    registry.add("apply_takeover_profile", apply_profile, arg<std::string>("profileId"), opt<bool>("autoStart")).web({web::profile_id(), web::auto_start()}).local_only().desktop("allow-takeover-commands");
    registry.add("release_takeover_profile", release_profile, arg<std::string>("profileId")).web({web::profile_id()}).local_only().desktop("allow-takeover-commands");
    registry.add("probe_takeover_drift", probe_drift, arg<std::string>("profileId")).desktop("allow-takeover-commands");

    registry.add("install_clients_env", install_env, opt<std::string>("client"), opt<bool>("autoStart")).web({web::auto_start(), web::O({"client"}, web::Type::Text)}).local_only().desktop_own();
    registry.add("repair_clients_env", repair_env).web().local_only().desktop_own();
    registry.add("uninstall_clients_env", uninstall_env, opt<std::string>("client")).web({web::O({"client"}, web::Type::Text)}).local_only().desktop_own();

    registry.add("can_ai_parse_takeover", [](CommandCall call) -> asio::awaitable<core::Result<bool>> {
        const AppConfig copy = call.runtime.config_copy();
        co_return std::any_of(copy.providers.begin(), copy.providers.end(),
                              [](const routing::ProviderConfig& p) { return p.enabled; });
    }).web().desktop("allow-takeover-commands");
    registry.add(
        "preview_takeover",
        [](CommandCall call, std::string id) -> asio::awaitable<core::Result<routing::TakeoverPreview>> {
            const AppConfig copy = call.runtime.config_copy();
            auto work = [&] { return preview_takeover(call.runtime.config_dir, copy, id); };
            co_return co_await on_pool(call.runtime, work);
        },
        arg<std::string>("profileId")).web({web::profile_id()}).desktop("allow-takeover-commands");
    registry.add("parse_takeover_config_path", parse_config_path, arg<std::string>("path"), opt<bool>("save")).web({web::K({"path"}, web::Type::Text), web::O({"save"}, web::Type::Bool)}).local_only().desktop("allow-takeover-commands");
    registry.add("set_takeover_settings_path", set_settings_path, arg<std::string>("profileId"),
                 opt<std::string>("path")).web({web::profile_id(), web::O({"path"}, web::Type::Text)}).local_only().desktop("allow-takeover-commands");
    registry.add("save_takeover_profile", save_profile, arg<routing::TakeoverProfileInput>("input")).web({web::input<routing::TakeoverProfileInput>()}).local_only().desktop("allow-takeover-commands");
    registry.add("delete_takeover_profile", delete_profile, arg<std::string>("profileId")).web({web::profile_id()}).local_only().desktop("allow-takeover-commands");
    registry.add("add_discovered_agents", add_discovered, arg<std::vector<routing::AddDiscoveredAgentInput>>("items")).web({web::records<routing::AddDiscoveredAgentInput>("items")}).local_only().desktop("allow-takeover-commands");
    registry.add("get_clients_env_status", env_status).web().desktop_own();
    registry.add("discover_agents", discover, arg<std::string>("query")).web({web::K({"query"}, web::Type::Text)}).desktop("allow-takeover-commands");
    registry.add_desktop("store_launch_client", launch_client, arg<std::string>("client"), opt<std::string>("workDir")).desktop("allow-store-commands");
}

}  // namespace vorn::takeover
