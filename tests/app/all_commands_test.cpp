// The command list as every front end derives it: the web table, the local-only refusals and
// the desktop allow-list come from the registry entries, checked against the one hand-written
// judgement of which commands stay on this machine and which need the desktop windows; and
// every command the pages call by name is one the registry has.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/fs/files.hpp"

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

// ---- the commands the pages call ----

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The word of name characters that starts at `at`.
std::string word_at(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && is_name_char(text[end])) ++end;
    return std::string(text.substr(at, end - at));
}

// The calls `callee(` in `text` that stand as a call of their own (not `x.callee(`, not part of
// a longer name), as the offset just past the parenthesis and any spaces.
std::vector<std::size_t> calls_of(std::string_view text, std::string_view callee) {
    std::vector<std::size_t> out;
    const std::string open = std::string(callee) + "(";
    for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
        if (at > 0 && (is_name_char(text[at - 1]) || text[at - 1] == '.')) continue;
        std::size_t arg = at + open.size();
        while (arg < text.size() && (text[arg] == ' ' || text[arg] == '\n')) ++arg;
        out.push_back(arg);
    }
    return out;
}

struct PageCalls {
    std::set<std::string> names;      // command names called
    std::vector<std::string> unread;  // calls in a form not read here
};

// The page's relays of invoke: `const run = async (cmd, args) => … invoke(cmd, args) …` or
// `function useList(cmd) { … invoke(cmd, {}) … }`. A call of invoke whose name is neither a
// literal nor a relay's parameter is reported as unread.
void read_relays(std::string_view text, std::string_view where, std::set<std::string>& relays,
                 std::vector<std::string>& unread) {
    for (std::size_t arg : calls_of(text, "invoke")) {
        if (arg < text.size() && (text[arg] == '\'' || text[arg] == '"')) continue;
        const std::string parameter = word_at(text, arg);
        const std::string_view before = text.substr(0, arg);
        // api.js's own definition: `export async function invoke(cmd, args = {})`.
        if (before.ends_with("function invoke(")) continue;
        // The nearest `const NAME = [async ](parameter` or `function NAME(parameter` before the call.
        std::string relay;
        for (std::string_view lead : {"const ", "function "}) {
            // A relay is a line or two: its head stands at most a few hundred characters back.
            for (std::size_t c = before.rfind(lead); c != std::string_view::npos && arg - c <= 400 && relay.empty();
                 c = c == 0 ? std::string_view::npos : before.rfind(lead, c - 1)) {
                const std::string name = word_at(before, c + lead.size());
                const std::string_view rest = before.substr(c + lead.size() + name.size());
                for (std::string_view open : {" = async (", " = (", "("}) {
                    if (name.empty() || parameter.empty() || !rest.starts_with(open)) continue;
                    const std::string_view params = rest.substr(open.size());
                    if (params.starts_with(parameter) && !is_name_char(params[parameter.size()])) relay = name;
                }
            }
        }
        if (relay.empty()) unread.push_back(std::string(where) + ": invoke(" + parameter);
        else relays.insert(relay);
    }
}

// The names called through invoke or a relay with a literal: `run('store_refresh_repo', …)`.
void read_named_calls(std::string_view text, const std::set<std::string>& callees, std::set<std::string>& names) {
    for (const std::string& callee : callees) {
        for (std::size_t arg : calls_of(text, callee)) {
            if (arg >= text.size() || (text[arg] != '\'' && text[arg] != '"')) continue;
            const std::size_t close = text.find(text[arg], arg + 1);
            if (close != std::string_view::npos) names.insert(std::string(text.substr(arg + 1, close - arg - 1)));
        }
    }
}

// The calls of a set of page sources (relays may be defined in one and called in another).
PageCalls read_page_calls(const std::map<std::string, std::string>& sources) {
    PageCalls out;
    std::set<std::string> callees{"invoke"};
    for (const auto& [where, text] : sources) read_relays(text, where, callees, out.unread);
    for (const auto& [where, text] : sources) read_named_calls(text, callees, out.names);
    return out;
}

PageCalls page_calls(const std::filesystem::path& web) {
    std::map<std::string, std::string> sources;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".js" && ext != ".html")) continue;
        auto text = core::fs::read_file(entry.path());
        EXPECT_TRUE(text) << entry.path();
        if (text) sources.emplace(entry.path().lexically_relative(web).string(), std::move(*text));
    }
    return read_page_calls(sources);
}

TEST(PageCommands, TheReaderFindsEachFormOfCall) {
    const PageCalls calls = read_page_calls({{"sample.js", R"JS(
      const status = await invoke('get_status');
      await invoke("list_providers", {});
      const run = async (cmd, args, okText) => {
        const done = await outcomeOf(() => invoke(cmd, args), okText);
      };
      run('store_refresh_repo', { id });
      const call = (cmd, args) => invoke(cmd, args).catch(() => null);
      art.addEventListener('dblclick', () => call('pet_open_menu'));
      window.vornDesktop.invoke(cmd, args);
      reinvoke('not_a_call');
      invoke(names[0]);
    )JS"},
                                             {"lists.js", R"JS(
      export function useListWithProviders(cmd) {
        const [state, reload] = useLoad(async () => Promise.all([invoke(cmd, {}), invoke('list_providers', {})]));
      }
    )JS"},
                                             {"page.js", "useListWithProviders('list_strategy_boxes');"}});
    EXPECT_EQ(calls.names,
              (Names{"get_status", "list_providers", "store_refresh_repo", "pet_open_menu", "list_strategy_boxes"}));
    EXPECT_EQ(calls.unread, std::vector<std::string>{"sample.js: invoke(names"});
}

TEST(PageCommands, EveryCommandThePagesCallIsRegistered) {
    const commands::CommandRegistry registry = desktop_registry();
    const commands::CommandRegistry web_registry = vorn::app::all_commands();
    const auto web_names = webui::web_command_names(web_registry);
    const Names on_the_web(web_names.begin(), web_names.end());

    const PageCalls calls = page_calls(std::filesystem::path(VORN_SOURCE_DIR) / "web");
    for (const std::string& call : calls.unread)
        ADD_FAILURE() << "a page calls a command in a form this test does not read: " << call;
    // The pages of the browser, the desktop windows and the mascot are all read.
    for (const char* name : {"list_providers", "me_send", "pet_open_menu", "patch_overlay_config", "list_api_key_pools"})
        EXPECT_TRUE(calls.names.contains(name)) << name;
    for (const std::string& name : calls.names)
        EXPECT_TRUE(registry.find(name) != nullptr || on_the_web.contains(name)) << "not registered: " << name;
}

}  // namespace
}  // namespace vorn::test
