// The command list as every front end derives it: the web table, the local-only refusals and
// the desktop allow-list come from the registry entries, checked against the one hand-written
// judgement of which commands stay on this machine and which need the desktop windows.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/all_commands.hpp"
#include "desktop/acl.hpp"
#include "desktop/pet_commands.hpp"
#include "desktop/update/commands.hpp"
#include "webui/dispatcher.hpp"

namespace vorn::test {
namespace {

using Names = std::set<std::string>;

// Writes this machine's shell environment, client files, launch commands or skill folders, or
// reads a file by path: from the LAN, where the gateway key is handed to every team member,
// running one of these would be running code here.
const Names must_be_local_only = {
    "install_clients_env",        "uninstall_clients_env",    "repair_clients_env",
    "set_auto_takeover",          "save_takeover_profile",    "delete_takeover_profile",
    "apply_takeover_profile",     "release_takeover_profile", "set_takeover_settings_path",
    "parse_takeover_config_path", "add_discovered_agents",    "store_mount_skill",
    "store_unmount_skill",        "store_mount_skills",       "store_unmount_skills",
    "store_create_local_skill",   "store_set_settings",
};

// Needs the desktop program's windows, its own files or this machine's desktop session.
const Names must_be_desktop_only = {
    "apply_app_update",  "check_app_update",      "focus_main_window",     "get_overlay_config",
    "get_webui_settings", "me_clear",             "me_confirm",            "me_create_project",
    "me_dismiss",        "me_open_dir",           "me_send",               "me_set_place",
    "me_status",         "me_stop",               "me_truncate_last_turn", "open_app_release_page",
    "open_config_dir",   "open_settings_tab",     "overlay_start_drag",    "patch_overlay_config",
    "pet_close_menu",    "pet_finish_drag",       "pet_global_cursor",     "pet_open_menu",
    "pet_roam_to",       "pet_set_clickable",     "set_autostart",         "set_autostart_gateway",
    "set_close_to_tray", "set_overlay_config",    "set_quit_behavior",     "set_webui_settings",
    "store_launch_client", "store_open_skill",    "store_open_staging_dir",
};

// The registry of the desktop program: every subsystem's commands and the desktop's own.
commands::CommandRegistry desktop_registry() {
    commands::CommandRegistry registry = vorn::app::all_commands();
    desktop::update::register_update_commands(registry);
    desktop::register_pet_commands(registry);
    return registry;
}

TEST(AllCommands, TheDerivedTablesFollowTheEntries) {
    const commands::CommandRegistry registry = desktop_registry();
    const commands::CommandRegistry web_registry = vorn::app::all_commands();

    Names local_only, desktop_only, on_the_web, all;
    for (const commands::CommandEntry* entry : registry.entries()) {
        all.insert(entry->name);
        if (entry->local_only) local_only.insert(entry->name);
        if (entry->desktop_only) desktop_only.insert(entry->name);
        if (entry->web) on_the_web.insert(entry->name);
    }
    EXPECT_EQ(local_only, must_be_local_only);
    EXPECT_EQ(desktop_only, must_be_desktop_only);

    // The web table: the entries with a web form, none of the desktop's; every local-only one
    // is on it (the refusal is the web's) and refused there by its entry.
    const auto web_names = webui::web_command_names(web_registry);
    EXPECT_EQ(Names(web_names.begin(), web_names.end()), on_the_web);
    EXPECT_EQ(web_names.size(), on_the_web.size()) << "a web name twice";
    for (const std::string& name : must_be_desktop_only) EXPECT_FALSE(on_the_web.contains(name)) << name;
    for (const std::string& name : must_be_local_only) {
        EXPECT_TRUE(on_the_web.contains(name)) << name;
        EXPECT_TRUE(webui::local_only_command(web_registry, name)) << name;
    }
    for (const std::string& name : on_the_web) {
        if (!must_be_local_only.contains(name)) {
            EXPECT_FALSE(webui::local_only_command(web_registry, name)) << name;
        }
    }
    EXPECT_FALSE(webui::local_only_command(web_registry, "no_such_command"));

    // The allow-list: every command of the desktop's registry is a key, under exactly one
    // permission; no key is a command the registry lacks.
    const desktop::Manifest manifest = desktop::build_manifest(registry);
    std::multiset<std::string> permitted;
    for (const auto& [id, permission] : manifest.permissions) {
        EXPECT_TRUE(id.starts_with("allow-")) << id;
        permitted.insert(permission.allowed.begin(), permission.allowed.end());
    }
    EXPECT_EQ(std::vector<std::string>(permitted.begin(), permitted.end()),
              std::vector<std::string>(all.begin(), all.end()));
    auto table = desktop::build_acl_table(manifest);
    ASSERT_TRUE(table) << table.error().message;
    Names program_keys;
    for (const auto& [key, records] : table->allowed)
        if (!key.starts_with(desktop::shell_key_prefix)) program_keys.insert(key);
    EXPECT_EQ(program_keys, all);
}

}  // namespace
}  // namespace vorn::test
