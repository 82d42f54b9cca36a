// The allow-list: its fixed contents, the decision of each kind of call, and the launcher's
// address check.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/all_commands.hpp"
#include "desktop/acl.hpp"
#include "desktop/app_context.hpp"
#include "desktop/launcher.hpp"
#include "desktop/pet_commands.hpp"
#include "desktop/update/commands.hpp"

namespace vorn::desktop {
namespace {

// The registry the desktop program builds: every subsystem's commands and its own.
commands::CommandRegistry desktop_registry() {
    // The big table test calls this again and compares commands in registration order with the
    // context built from it, so both must come from this one function.
    commands::CommandRegistry registry = vorn::app::all_commands();
    update::register_update_commands(registry);
    register_pet_commands(registry);
    return registry;
}

// Built on first use and then shared by the tests of this program, which only read it.
const AppContext& context() {
    static const AppContext built = *build_app_context(desktop_registry());
    return built;
}

// Turns a decision into text that a table can hold: "admitted", or the refusal message. The
// window's label is used for both labels of the Caller, and own says whether the content is the
// program's own.
std::string decide(std::string_view key, std::string_view window, bool own = true) {
    auto r = authorize(context().acl, key, Caller{window, window, own});
    return r ? "admitted" : r.error();
}

// The expected table is worked out from the registry and compared with the real one in both
// directions, so a key too many fails as well as one missing. The shell keys are checked against
// shell_operation_keys() in the same way.
TEST(DesktopAcl, TableHoldsTheProgramAndShellKeys) {
    const AclTable& table = context().acl;
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.app_manifest);

    // What the registry declares: each permission's commands, in the order they are registered.
    const commands::CommandRegistry registry = desktop_registry();
    std::map<std::string, std::vector<std::string>> declared;
    std::set<std::string> with_permission;
    for (const commands::CommandEntry* entry : registry.entries()) {
        // A command without a permission gets no table key, so it is left out of both
        // expectations.
        if (entry->desktop_permission.empty()) continue;
        declared[entry->desktop_permission].push_back(entry->name);
        with_permission.insert(entry->name);
    }
    // The mascot windows may call the overlay's commands and get_status.
    std::set<std::string> mascot;
    // at() throws when a permission id is gone, so a renamed id fails the test and does not just
    // shrink the mascot set.
    for (const char* id : {"allow-overlay-commands", "allow-get-status"})
        mascot.insert(declared.at(id).begin(), declared.at(id).end());
    EXPECT_TRUE(mascot.contains("get_status"));

    std::vector<std::string> program;
    std::set<std::string> shell;
    for (const auto& [key, records] : table.allowed) {
        for (const GrantRecord& r : records) {
            // Common to all grants, shell keys included: own content only, named by window and not
            // by webview, with no scope attached.
            EXPECT_TRUE(r.own_content) << key;
            EXPECT_TRUE(r.webviews.empty()) << key;
            EXPECT_FALSE(r.scope) << key;
            EXPECT_FALSE(r.windows.empty()) << key;
        }
        // Shell keys are only gathered here; which windows they are granted to is tested by the
        // decisions further down.
        if (key.starts_with(shell_key_prefix)) {
            shell.insert(key);
            continue;
        }
        program.push_back(key);
        // Order and number of records are fixed: the first names main alone, and a command the
        // mascot may call has a second that names overlay and pet-menu. The size is asserted
        // before the elements are read.
        ASSERT_EQ(records[0].windows.size(), 1u);
        EXPECT_EQ(records[0].windows[0].text(), "main");
        ASSERT_EQ(records.size(), mascot.contains(key) ? 2u : 1u) << key;
        if (records.size() == 2) {
            ASSERT_EQ(records[1].windows.size(), 2u);
            EXPECT_EQ(records[1].windows[0].text(), "overlay");
            EXPECT_EQ(records[1].windows[1].text(), "pet-menu");
        }
    }
    const std::vector<std::string> shell_keys = shell_operation_keys();
    EXPECT_EQ(shell, std::set<std::string>(shell_keys.begin(), shell_keys.end()));
    // Compared as sequences: with_permission is sorted, so program, filled in the table's own
    // order, must come out sorted too.
    EXPECT_EQ(program, std::vector<std::string>(with_permission.begin(), with_permission.end()));

    // The manifest: a permission for each one the registry names, holding its commands in the
    // order they are registered; no command under two.
    const Manifest& manifest = context().manifest;
    std::map<std::string, std::vector<std::string>> permitted;
    // A multiset keeps duplicates, so a command listed under two permissions appears twice and no
    // longer equals program, which has each key once.
    std::multiset<std::string> named;
    for (const auto& [id, p] : manifest.permissions) {
        EXPECT_TRUE(id.starts_with("allow-")) << id;
        EXPECT_EQ(p.identifier, id);
        EXPECT_TRUE(p.denied.empty()) << id;
        permitted[id] = p.allowed;
        named.insert(p.allowed.begin(), p.allowed.end());
    }
    EXPECT_EQ(permitted, declared);
    // One expectation written out by hand, so the check does not rest on the registry alone.
    EXPECT_EQ(manifest.permissions.at("allow-get-config").allowed, std::vector<std::string>{"get_config"});
    EXPECT_EQ(std::vector<std::string>(named.begin(), named.end()), program);
}

// Uses the shared commands without the update and pet ones. Since the table holds only commands
// with a permission and shell keys, a command registered without a permission is caught here.
TEST(DesktopAcl, EveryRegistryCommandIsATableKey) {
    auto registry = vorn::app::all_commands();
    for (const std::string& name : registry.names()) {
        EXPECT_TRUE(context().acl.allowed.contains(name)) << name;
    }
}

// The key and the window label must match exactly: a trailing space, one more letter or a capital
// M is refused. Content that is not the program's own is refused even from main. The refusal
// repeats the key as it was given, so "get_config " leaves two spaces in the message.
TEST(DesktopAcl, DecidesCallsByWindowAndContent) {
    const std::string get_config_refused = "Command get_config not allowed by ACL";
    struct Row {
        std::string_view key, window;
        bool own;
        std::string expected;
    } rows[] = {
        {"get_status", "overlay", true, "admitted"},
        {"get_status", "pet-menu", true, "admitted"},
        {"get_status", "main", true, "admitted"},
        {"pet_roam_to", "pet-menu", true, "admitted"},
        {"get_config", "overlay", true, get_config_refused},
        {"get_config", "main", true, "admitted"},
        {"get_config ", "main", true, "Command get_config  not allowed by ACL"},
        {"get_configx", "main", true, "Command get_configx not allowed by ACL"},
        {"get_config", "Main", true, get_config_refused},
        {"get_config", "settings", true, get_config_refused},
        {"get_status", "Main", true, "Command get_status not allowed by ACL"},
        {"get_status", "settings", true, "Command get_status not allowed by ACL"},
        {"shell:event|emit", "settings", true, "Command shell:event|emit not allowed by ACL"},
        {"get_status", "main", false, "Command get_status not allowed by ACL"},
        {"shell:event|listen", "overlay", false, "Command shell:event|listen not allowed by ACL"},
        {"probe_experimental_free_model", "main", true, "admitted"},
        {"probe_experimental_free_models", "overlay", true,
         "Command probe_experimental_free_models not allowed by ACL"},
        {"shell:launcher|open", "main", true, "admitted"},
        {"shell:launcher|open", "overlay", true, "Command shell:launcher|open not allowed by ACL"},
        {"shell:launcher|open", "pet-menu", true, "Command shell:launcher|open not allowed by ACL"},
        {"shell:launcher|open", "main", false, "Command shell:launcher|open not allowed by ACL"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(decide(row.key, row.window, row.own), row.expected) << row.key << " from " << row.window;
    }
    // Nothing that moves, shows, focuses, lets clicks through or makes a view; the internal
    // maximise toggle is granted to all three.
    for (std::string_view window : {"main", "overlay", "pet-menu"}) {
        for (std::string_view key : {"shell:window|set_position", "shell:window|show", "shell:window|set_focus",
                                     "shell:window|set_ignore_cursor_events", "shell:webview|create"}) {
            // These keys are refused from all three windows, main included, with the same text as
            // other refusals.
            EXPECT_EQ(decide(key, window), not_allowed_text(key)) << key << " from " << window;
        }
        EXPECT_EQ(decide("shell:window|toggle_maximize", window), "admitted");
    }
    // Admitted records: menu-style operations by two records from main, one from a mascot.
    EXPECT_EQ(authorize(context().acl, "shell:menu|popup", Caller{"main", "main", true})->size(), 2u);
    // The admitted value lists the records that matched, so its size tells how many grants cover
    // the call.
    EXPECT_EQ(authorize(context().acl, "shell:menu|popup", Caller{"overlay", "overlay", true})->size(), 1u);
}

// A pattern must cover the whole label: "main" does not match "main2". The star stands for the
// rest of the label, and an empty pattern does not compile.
TEST(DesktopAcl, LabelPatternsMatchWholeLabelsWithCase) {
    auto plain = *LabelPattern::compile("main");
    EXPECT_TRUE(plain.matches("main"));
    EXPECT_FALSE(plain.matches("Main"));
    EXPECT_FALSE(plain.matches("main2"));
    auto wild = *LabelPattern::compile("pet-*");
    EXPECT_TRUE(wild.matches("pet-menu"));
    EXPECT_FALSE(wild.matches("overlay"));
    EXPECT_FALSE(LabelPattern::compile(""));
}

TEST(DesktopLauncher, AdmitsOnlyItsPattern) {
    for (std::string_view ok : {"https://ab", "http://a_/x", "mailto:ab", "tel:12", "https://ab.example/x"}) {
        EXPECT_TRUE(launcher_admits(ok)) << ok;
    }
    // The literal with é is split so that the a after it is not read as part of the hex escape.
    for (std::string_view no : {"https://a", "HTTPS://ab", "tel:+123", "https://\xc3\xa9" "a", "file:///etc/passwd",
                                "https://-ab", "javascript:x", "https://a\n", "", "mailto:"}) {
        EXPECT_FALSE(launcher_admits(no)) << no;
    }
}

TEST(DesktopContext, FixedData) {
    const AppContext& c = context();
    EXPECT_EQ(c.package.name, "ORVEL");
    EXPECT_EQ(c.package.version.major, 1u);
    EXPECT_EQ(c.package.version.minor, 2u);
    EXPECT_EQ(c.package.version.patch, 4u);
    EXPECT_TRUE(c.package.version.pre_release.empty());
    EXPECT_EQ(c.config.dev_url, "http://127.0.0.1:1420/");
    EXPECT_EQ(c.config.main_window.width, 1040);
    // The window is configured as hidden, so something has to show it after the start.
    EXPECT_FALSE(c.config.main_window.visible);
    EXPECT_EQ(c.window_icon.size(), 4096u);
    // A version needs all three numbers, and a number may not start with a zero.
    EXPECT_FALSE(parse_semantic_version("1.2"));
    EXPECT_FALSE(parse_semantic_version("01.2.3"));
}

}  // namespace
}  // namespace vorn::desktop
