// The takeover commands as a page calls them, through the registry on a real runtime in a temp
// home: the profile list with apply, release and drift; the clients' environment; the profile
// editing commands; the agent scan.

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/command_fixture.hpp"
#include "core/fs/atomic.hpp"
#include "core/text/text.hpp"
#include "routing/settings/config_file.hpp"
#include "core/os/user_env.hpp"
#include "takeover/hooks.hpp"
#include "takeover/legacy.hpp"
#include "routing/clients/profile_store.hpp"
#include "takeover_fixture.hpp"

namespace takeover = vorn::takeover;
namespace routing = vorn::routing;
namespace env = vorn::core::os;
namespace stdfs = std::filesystem;
using vorn::routing::AppConfig;
using vorn::test::put;
using vorn::test::slurp;

namespace {

// Starts from the shared test options and replaces only the hooks, so that the runtime under test
// is wired to the takeover code.
vorn::commands::RuntimeOptions takeover_options() {
    auto options = vorn::test::quick_options();
    options.hooks = takeover::runtime_hooks();
    return options;
}

// One runtime in its own temp home, with short ways to read the state from its two sides: ids()
// looks at the configuration in memory, stored() at the file on disk. Tests compare the two to
// tell a change that was saved from one that was merely made.
struct Fixture : vorn::test::CommandFixture {
    // The free port is set before edit runs, so a test can still choose its own port. With no
    // argument edit is an empty std::function, and calling that would throw, hence the check.
    explicit Fixture(const std::function<void(AppConfig&)>& edit = {})
        : CommandFixture(
              [&](AppConfig& c) {
                  c.port = vorn::test::free_port();
                  if (edit) edit(c);
              },
              takeover_options()) {}
    // The fault hook and the environment overlay belong to the process, not to this object. An
    // ASSERT that leaves a test between setting a fault and taking it back would pass the fault on
    // to the next test. This body runs before the base destructor, so the runtime is also torn
    // down without the fault.
    ~Fixture() {
        vorn::core::fs::test_hooks::fail_at(std::nullopt);
        vorn::core::process::test_hooks::clear_process_env_overlay();
    }
    stdfs::path home() const { return home_dir.path(); }
    std::vector<std::string> ids() const { return app.config_copy().active_takeover_ids; }
    // Parses the file again on every call. When loading fails, the expectation marks the test as
    // failed and a default configuration is returned, so the caller goes on to its own
    // comparisons. An ASSERT cannot be used here, as it needs a function that returns void.
    AppConfig stored() const {
        auto loaded = vorn::routing::settings::load_config(app.config_file);
        EXPECT_TRUE(loaded);
        return loaded ? loaded->config : AppConfig{};
    }
    // The answer is JSON text, so the URL comes with its opening quote: the seven characters
    // compared are the quote and http:/. A failed ASSERT leaves just this helper, and the calling
    // test runs on.
    void start_gateway() { ASSERT_EQ(answer("start_gateway").substr(0, 7), "\"http:/"); }

    // home() hides the base's member of that name, so the temp home is reached through this
    // reference. It is bound once the base constructor is done.
    const vorn::test::TempHome& home_dir = RuntimeFixture::home;
};

// The three switches as one value, so that a single comparison covers all of them and a test
// cannot overlook one.
struct Flags {
    bool claude, codex, automatic;
    bool operator==(const Flags&) const = default;
};
Flags flags(const AppConfig& c) { return {c.claude_takeover_enabled, c.codex_takeover_enabled, c.auto_takeover_enabled}; }

// Gives the member written back as JSON: a string keeps its quotes, true is the text true, and a
// nested object can be passed to member() again. The two markers in angle brackets are not JSON,
// so a missing member cannot be mistaken for null, and a failed comparison shows which of the two
// happened.
std::string member(const std::string& json, std::string_view key) {
    auto v = vorn::core::json::parse(json);
    if (!v) return "<not json: " + json + ">";
    const auto* m = v->find(key);
    return m ? vorn::core::json::write(*m) : "<absent>";
}

TEST(TakeoverCommands, ProfileListApplyReleaseAndDrift) {
    // The automatic switch starts on, so that the apply below is seen to turn it off while it
    // turns the Claude switch on.
    Fixture f([](AppConfig& c) { c.auto_takeover_enabled = true; });
    // Without autoStart the gateway is started (autoStart defaults to true).
    const std::string applied = f.answer("apply_takeover_profile", R"({"profileId":"claude-code"})");
    EXPECT_EQ(member(applied, "configured"), "true") << applied;
    EXPECT_TRUE(vorn::commands::gateway_running(f.app));
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"claude-code"}));
    EXPECT_EQ(flags(f.app.config_copy()), (Flags{true, false, false}));
    // The list must have reached the file as well, not just the memory.
    EXPECT_EQ(f.stored().active_takeover_ids, f.ids());
    EXPECT_EQ(env::read_user_env_var("ANTHROPIC_AUTH_TOKEN"), "mint-proxy-tok");

    // ids and after are the complete state expected once the step is done, not the difference it
    // makes.
    struct Step {
        const char* command;
        const char* args;
        std::vector<std::string> ids;
        Flags after;
        const char* error;  // nullptr: succeeds
    };
    // The rows build on each other, so their order matters. New ids go to the end of the list, and
    // applying a profile again under another spelling adds no second entry: CLAUDE-CODE leaves the
    // single claude-code. workbuddy joins the list without touching a switch, and a release under
    // CODEX removes codex and turns its switch off.
    const Step steps[] = {
        {"apply_takeover_profile", R"({"profileId":"CLAUDE-CODE","autoStart":null})", {"claude-code"}, {true, false, false},
         nullptr},
        {"apply_takeover_profile", R"({"profileId":"codex","autoStart":false})", {"claude-code", "codex"},
         {true, true, false}, nullptr},
        {"apply_takeover_profile", R"({"profileId":"Codex"})", {"claude-code", "codex"}, {true, true, false}, nullptr},
        {"apply_takeover_profile", R"({"profileId":"workbuddy"})", {"claude-code", "codex", "workbuddy"},
         {true, true, false}, nullptr},
        {"release_takeover_profile", R"({"profileId":"CODEX"})", {"claude-code", "workbuddy"}, {true, false, false},
         nullptr},
        {"apply_takeover_profile", R"({"profileId":"nope"})", {"claude-code", "workbuddy"}, {true, false, false},
         "未找到接管模板：nope"},
        {"release_takeover_profile", R"({"profileId":"nope"})", {"claude-code", "workbuddy"}, {true, false, false},
         "未找到接管模板：nope"},
        {"release_takeover_profile", R"({"profileId":"claude-code"})", {"workbuddy"}, {false, false, false}, nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.command) + " " + s.args);
        // Turned on again before each step, so that every successful apply or release has to turn
        // it off by itself. Without this the false left by the step before would satisfy the
        // comparison.
        f.app.config->update([](AppConfig& c) { c.auto_takeover_enabled = true; });
        auto out = f.invoke(s.command, s.args);
        // For a refused call the switches are not compared, because the automatic one was just
        // turned on by hand. The id list is checked for both outcomes below the branch.
        if (s.error) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), s.error);
        } else {
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(f.ids(), s.ids);
            EXPECT_EQ(flags(f.app.config_copy()), s.after);
        }
        EXPECT_EQ(f.ids(), s.ids);
    }

    // claude-code was released by the last step, and a profile that is not taken over reports no
    // drift. An unknown id is an error rather than "not drifted".
    EXPECT_EQ(f.answer("probe_takeover_drift", R"({"profileId":"claude-code"})"), R"({"drifted":false,"detail":""})");
    EXPECT_EQ(f.answer("probe_takeover_drift", R"({"profileId":"nope"})"), "error: 未找到接管模板：nope");
    auto list = vorn::core::json::parse(f.answer("list_takeover_profiles"));
    ASSERT_TRUE(list && list->is_array());
    // No step above saves a profile, so these four are listed from the start, and each of them may
    // be deleted, built in or not.
    ASSERT_EQ(list->as_array().size(), 4u);
    for (const auto& p : list->as_array()) EXPECT_EQ(vorn::core::json::write(*p.find("can_delete")), "true");
}

TEST(TakeoverCommands, ClientsEnvironment) {
    Fixture f;
    // Without arguments: Claude Code only, and a stopped gateway is not started.
    auto refused = f.invoke("install_clients_env");
    ASSERT_FALSE(refused);
    // rfind with position 0 asks whether the text starts with the code; what follows the colon is
    // left open.
    EXPECT_EQ(refused.error().rfind("gateway_not_running:", 0), 0u) << refused.error();
    EXPECT_TRUE(f.ids().empty());
    f.start_gateway();

    // The selector is trimmed and matched without regard to case, and the list gets the plain id
    // codex. Claude's variables must stay unset, which the last check of this group makes sure of.
    const std::string report = f.answer("install_clients_env", R"({"client":"  CODEX "})");
    EXPECT_EQ(member(report, "gateway_reachable"), "true") << report;
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"codex"}));
    EXPECT_EQ(env::read_user_env_var("OPENAI_API_KEY"), "mint-proxy-tok");
    EXPECT_FALSE(env::read_user_env_var("ANTHROPIC_BASE_URL"));

    // The list is emptied by hand, so "all" has to enter both ids itself. It puts codex before
    // claude-code.
    f.app.config->update([](AppConfig& c) { c.active_takeover_ids.clear(); });
    ASSERT_TRUE(f.invoke("install_clients_env", R"({"client":"all"})"));
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"codex", "claude-code"}));
    EXPECT_EQ(flags(f.app.config_copy()), (Flags{true, true, false}));

    // An unknown selector fails after the save, the list unchanged.
    auto cursor = f.invoke("install_clients_env", R"({"client":"cursor"})");
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error(), "未知的接管目标「cursor」；可用值：claude / codex / all");
    EXPECT_EQ(f.stored().active_takeover_ids, (std::vector<std::string>{"codex", "claude-code"}));

    // Repair rewrites the clients, never the configuration.
    const auto config_before = slurp(f.app.config_file);
    ASSERT_TRUE(f.invoke("repair_clients_env"));
    EXPECT_EQ(slurp(f.app.config_file), config_before);

    // "cursor": the ids stay, both clients' variables go.
    const std::string kept = f.answer("uninstall_clients_env", R"({"client":"cursor"})");
    EXPECT_EQ(member(kept, "listen_url").substr(0, 8), "\"http://");
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"codex", "claude-code"}));
    for (auto name : {"OPENAI_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"})
        EXPECT_FALSE(env::read_user_env_var(name)) << name;

    // Without arguments: every takeover is given back and every id goes, other profiles' too.
    ASSERT_TRUE(f.invoke("save_takeover_profile",
                         R"({"input":{"id":"my-tool","name":"Mine","vendor":"","description":"","protocol":"openai",)"
                         R"("envVars":{"MY_TOOL_KEY":"{client_key}"}}})"));
    ASSERT_TRUE(f.invoke("apply_takeover_profile", R"({"profileId":"my-tool"})"));
    // The placeholder {client_key} was filled in at apply: the variable holds the same token as
    // the keys of Claude Code and Codex.
    ASSERT_EQ(env::read_user_env_var("MY_TOOL_KEY"), "mint-proxy-tok");
    ASSERT_TRUE(f.invoke("install_clients_env", R"({"client":"claude"})"));
    // A null client counts as no client given, so this takes the release of everything and not the
    // release of one selector.
    ASSERT_TRUE(f.invoke("uninstall_clients_env", R"({"client":null})"));
    EXPECT_TRUE(f.ids().empty());
    EXPECT_TRUE(f.stored().active_takeover_ids.empty());
    EXPECT_FALSE(env::read_user_env_var("ANTHROPIC_BASE_URL"));
    EXPECT_FALSE(env::read_user_env_var("MY_TOOL_KEY"));
    // With the last variable gone the file itself is removed, not left behind empty.
    EXPECT_FALSE(stdfs::exists(f.app.config_dir / "env.sh"));

    const std::string status = f.answer("get_clients_env_status");
    EXPECT_EQ(member(status, "gateway_reachable"), "true");
    // Having nothing taken over is not an issue in the report.
    EXPECT_EQ(member(status, "has_issues"), "false");
}

// The settings command moves the port: the shells' env.sh and both launch scripts follow, with
// the gateway running (it moves) and stopped (it starts on the new port later).
TEST(TakeoverCommands, APortChangeMovesEnvShAndBothLaunchScripts) {
    // Both rounds use a new fixture, so the second starts from a home without the first one's
    // scripts and variables.
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "gateway running" : "gateway stopped");
        Fixture f;
        vorn::test::skeleton_rc_files(f.home());
        f.start_gateway();
        // Kept without the scheme and without /v1, so that the search finds the address in either
        // form of URL.
        const std::string old_base = "127.0.0.1:" + std::to_string(f.app.config_copy().port);
        ASSERT_TRUE(f.invoke("install_clients_env", R"({"client":"claude"})"));
        ASSERT_TRUE(f.invoke("install_clients_env", R"({"client":"codex"})"));
        // Makes sure the old address is in the script before the move. Otherwise its absence
        // afterwards would prove nothing.
        ASSERT_NE(slurp(f.app.config_dir / "claude-vorn.sh").value_or("").find(old_base), std::string::npos);
        if (!running) {
            ASSERT_TRUE(f.invoke("stop_gateway"));
        }

        const std::uint16_t moved = vorn::test::free_port();
        const std::string base = "127.0.0.1:" + std::to_string(moved);
        // Only the port is sent. The command has to accept an input that leaves out the other
        // settings.
        const auto saved = f.invoke("update_gateway_settings", R"({"input":{"port":)" + std::to_string(moved) + "}}");
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(f.stored().port, moved);
        for (const char* name : {"env.sh", "claude-vorn.sh", "codex-vorn.sh"}) {
            // A script that does not exist turns into the text <missing>, which fails the search
            // for the new address and appears in the message.
            const std::string text = slurp(f.app.config_dir / name).value_or("<missing>");
            EXPECT_NE(text.find(base), std::string::npos) << name << "\n" << text;
            EXPECT_EQ(text.find(old_base), std::string::npos) << name << "\n" << text;
        }
        EXPECT_EQ(vorn::test::login_shell_echo("ANTHROPIC_BASE_URL"), "http://" + base + "\n");
        EXPECT_EQ(vorn::test::login_shell_echo("OPENAI_BASE_URL"), "http://" + base + "/v1\n");
        EXPECT_EQ(env::read_user_env_var("OPENAI_API_BASE"), "http://" + base + "/v1");
        ASSERT_TRUE(f.invoke("uninstall_clients_env"));
    }
}

// "all" takes over Claude Code and marks Codex: the report right after it says in one line
// what Codex still needs, and the repair it names gives it that.
TEST(TakeoverCommands, TheAllReportSaysWhatCodexStillNeeds) {
    Fixture f;
    f.start_gateway();
    auto report = vorn::core::json::parse(f.answer("install_clients_env", R"({"client":"all"})"));
    ASSERT_TRUE(report);
    // The report holds one object for each client, so Claude Code can be configured while Codex
    // next to it is not.
    const auto& claude = *report->find("claude");
    const auto& codex = *report->find("codex");
    EXPECT_EQ(vorn::core::json::write(*claude.find("configured")), "true");
    EXPECT_EQ(vorn::core::json::write(*codex.find("configured")), "false");
    EXPECT_EQ(vorn::core::json::write(*codex.find("issues")),
              R"(["Codex 环境变量未写入（OPENAI_BASE_URL、OPENAI_API_BASE、OPENAI_API_KEY），可点「修复」或对 Codex 点「接管」写入"])");
    // The answer to the repair has the same shape as the report above, so the same members show
    // that the issue is gone.
    auto repaired = vorn::core::json::parse(f.answer("repair_clients_env"));
    ASSERT_TRUE(repaired);
    EXPECT_EQ(vorn::core::json::write(*repaired->find("codex")->find("configured")), "true");
    EXPECT_EQ(vorn::core::json::write(*repaired->find("has_issues")), "false");
    ASSERT_TRUE(f.invoke("uninstall_clients_env"));
}

// A command whose save fails changes nothing: the configuration in memory, on disk and the
// clients stay as they were, for each way the write can fail.
TEST(TakeoverCommands, AFailedSaveChangesNothing) {
    namespace hooks = vorn::core::fs::test_hooks;
    // A way to make saving fail and the way to take it back. undo has to restore writing
    // completely, since the same command is run once more afterwards and must succeed.
    struct Breakage {
        const char* name;
        std::function<void(Fixture&)> apply, undo;
    };
    const Breakage breakages[] = {
        {"the rename fails", [](Fixture&) { hooks::fail_at(hooks::Step::Rename, "config.toml"); },
         [](Fixture&) { hooks::fail_at(std::nullopt); }},
        {"the file lock is a folder",
         [](Fixture& f) {
             // A folder under the lock's name cannot be opened as a file for writing. The lock may
             // be there from an earlier save, so it is removed first; removing a missing one is no
             // error. The folder stays empty, which lets undo delete it with a plain remove.
             const stdfs::path lock = f.app.config_dir / "config.toml.lock";
             stdfs::remove(lock);
             stdfs::create_directory(lock);
         },
         [](Fixture& f) { stdfs::remove(f.app.config_dir / "config.toml.lock"); }},
    };
    struct Command {
        const char* name;
        const char* args;
        bool taken_over_first;  // both clients taken over before the failing call
    };
    // The uninstall row needs both clients taken over beforehand, or there would be nothing for it
    // to change.
    const Command commands[] = {
        {"install_clients_env", R"({"client":"all"})", false},
        {"uninstall_clients_env", R"({"client":"all"})", true},
        {"apply_takeover_profile", R"({"profileId":"claude-code"})", false},
        {"set_failover", R"({"enabled":false})", false},
        {"update_gateway_settings", R"({"input":{"portFallbackEnabled":false,"gatewayWatchdogEnabled":true}})", false},
    };
    // Two breakages with five commands make ten cases, each on a new fixture, so that the
    // successful call at the end of one cannot influence the next.
    for (const auto& broken : breakages) {
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(broken.name) + ": " + command.name);
            // Each call below would change what it names.
            Fixture f([](AppConfig& c) {
                // Each value is the opposite of what the commands send: failover and port fallback
                // go from on to off, the watchdog from off to on. With equal values a save that
                // failed and one that changed nothing would look alike.
                c.failover_enabled = true;
                c.port_fallback_enabled = true;
                c.gateway_watchdog_enabled = false;
            });
            f.start_gateway();
            if (command.taken_over_first) {
                ASSERT_TRUE(f.invoke("install_clients_env", R"({"client":"all"})"));
            }
            // Memory and file are recorded separately, because a failed save must leave both as
            // they were, and a rollback that repairs just one of them has to be noticed.
            const AppConfig before = f.app.config_copy();
            const AppConfig stored_before = f.stored();
            // Empty when Claude Code is not taken over, so the comparison below also finds a
            // variable that was written although the save failed.
            const auto claude_url = env::read_user_env_var("ANTHROPIC_BASE_URL");
            broken.apply(f);
            auto out = f.invoke(command.name, command.args);
            // Taken back before any assertion, as an ASSERT may leave the test and the calls below
            // read and write the same files.
            broken.undo(f);
            ASSERT_FALSE(out);
            EXPECT_FALSE(out.error().empty());
            EXPECT_EQ(f.app.config_copy(), before);
            EXPECT_EQ(f.stored(), stored_before);
            EXPECT_EQ(env::read_user_env_var("ANTHROPIC_BASE_URL"), claude_url);
            // What the commands and the clients' report see afterwards is the state on disk.
            const std::string status = f.answer("get_clients_env_status");
            // The inner call gives Claude's part of the report as JSON text, the outer one reads
            // from that. The expected value is the state before the failed call: still configured
            // for the uninstall row, not configured for the others.
            EXPECT_EQ(member(member(status, "claude"), "configured"), command.taken_over_first ? "true" : "false");
            // The same call with nothing broken does change the settings: the case tests a save.
            ASSERT_TRUE(f.invoke(command.name, command.args));
            EXPECT_NE(f.stored(), stored_before);
        }
    }
}

// The takeover is recorded before the client changes: when the record cannot be saved, the
// client is not taken over and the list is as it was.
TEST(TakeoverCommands, AFailedSaveTakesNothingOver) {
    Fixture f;
    f.start_gateway();
    // The fault is given by file name. No Codex files exist in this home, so the config.toml meant
    // here is the settings file that records the takeover.
    vorn::core::fs::test_hooks::fail_at(vorn::core::fs::test_hooks::Step::Rename, "config.toml");
    auto out = f.invoke("apply_takeover_profile", R"({"profileId":"claude-code"})");
    vorn::core::fs::test_hooks::fail_at(std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().empty());
    EXPECT_TRUE(f.ids().empty());
    EXPECT_TRUE(f.stored().active_takeover_ids.empty());
    // The token is what an apply writes for Claude Code, so its absence shows that the client was
    // not touched.
    EXPECT_FALSE(env::read_user_env_var("ANTHROPIC_AUTH_TOKEN"));
}

// A Codex takeover that cannot write the client's files (a full disk) records nothing and
// leaves the Codex files, with no copy of the user's key behind.
TEST(TakeoverCommands, AFailedCodexApplyRecordsNothingAndLeavesTheFiles) {
    Fixture f;
    f.start_gateway();
    const stdfs::path codex = f.home() / ".codex";
    // The comment and the user's own key make the later byte comparison strict: a file written
    // back from parsed values would lose the comment.
    put(codex / "config.toml", "# mine\nmodel = \"o3\"\n");
    put(codex / "auth.json", "{\"OPENAI_API_KEY\": \"sk-user\"}");
    const auto settings_before = slurp(f.app.config_file);
    // Just auth.json fails, config.toml can be written. Whatever the takeover has already done to
    // config.toml by then must be undone.
    vorn::core::fs::test_hooks::fail_at(vorn::core::fs::test_hooks::Step::Rename, "auth.json");
    auto failed = f.invoke("apply_takeover_profile", R"({"profileId":"codex"})");
    vorn::core::fs::test_hooks::fail_at(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(f.ids().empty());
    EXPECT_FALSE(f.app.config_copy().codex_takeover_enabled);
    EXPECT_TRUE(f.stored().active_takeover_ids.empty());
    EXPECT_EQ(slurp(codex / "config.toml"), "# mine\nmodel = \"o3\"\n");
    EXPECT_EQ(slurp(codex / "auth.json"), "{\"OPENAI_API_KEY\": \"sk-user\"}");
    // Neither the backup folder nor the state file may stay, since a backup of auth.json would
    // hold the user's key.
    EXPECT_FALSE(stdfs::exists(codex / "vorn-backup"));
    EXPECT_FALSE(stdfs::exists(codex / "vorn-takeover-state.json"));
}

TEST(TakeoverCommands, ProfileEditing) {
    Fixture f;
    // With a null second field the save must succeed. Any other value is compared with the
    // complete error text.
    struct Case {
        const char* input;
        const char* answer_or_error;  // an error text, or a member check "key=value"
    };
    // The first row is accepted and shows the trimming, checked below. An id with a space inside
    // or with non-ASCII letters is refused. The last row breaks two rules, a space in the id and a
    // blank name, and gets the message about empty fields: that check comes first.
    const Case cases[] = {
        {R"({"id":"  my-tool ","name":" Mine ","vendor":" V ","description":"","protocol":"openai","envVars":{},)"
         R"("settingsPath":"   ","launchCommand":"  run me  "})",
         nullptr},
        {R"({"id":"my tool","name":"x","vendor":"","description":"","protocol":"","envVars":{}})",
         "客户端 ID 仅允许英文、数字、- 和 _"},
        {R"({"id":"工具","name":"x","vendor":"","description":"","protocol":"","envVars":{}})",
         "客户端 ID 仅允许英文、数字、- 和 _"},
        {R"({"id":"bad id","name":"  ","vendor":"","description":"","protocol":"","envVars":{}})",
         "客户端 ID 与名称不能为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto out = f.invoke("save_takeover_profile", std::string(R"({"input":)") + c.input + "}");
        if (c.answer_or_error) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), c.answer_or_error);
        } else {
            ASSERT_TRUE(out) << out.error();
        }
    }
    // One entry for four calls: the refused ones stored nothing. id, name and vendor are trimmed
    // and a blank settings path becomes none, while the launch command keeps its spaces as typed.
    auto stored = routing::load_profile_store(f.app.config_dir).profiles;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, "my-tool");
    EXPECT_EQ(stored[0].name, "Mine");
    EXPECT_EQ(stored[0].vendor, "V");
    EXPECT_FALSE(stored[0].settings_path);
    EXPECT_EQ(stored[0].launch_command, "  run me  ");
    EXPECT_FALSE(stored[0].builtin);

    // Saving under a built-in id, in whatever case, edits that built-in profile: it takes the new
    // name and still counts as built in.
    const std::string codex = f.answer(
        "save_takeover_profile",
        R"({"input":{"id":"CODEX","name":"My Codex","vendor":"","description":"","protocol":"openai","envVars":{}}})");
    EXPECT_EQ(member(codex, "builtin"), "true") << codex;
    EXPECT_EQ(member(codex, "name"), "\"My Codex\"");

    // The path is trimmed but the ~ is kept as typed, and the same text is entered in
    // settings_dirs.
    const std::string set = f.answer("set_takeover_settings_path", R"({"profileId":"my-tool","path":"  ~/x/y.json "})");
    EXPECT_EQ(member(set, "settings_path"), "\"~/x/y.json\"") << set;
    EXPECT_EQ(member(set, "settings_dirs"), R"(["~/x/y.json"])");
    // A blank path clears settings_path to null. settings_dirs is not reset along with it and
    // keeps the earlier entry.
    const std::string cleared = f.answer("set_takeover_settings_path", R"({"profileId":"my-tool","path":" "})");
    EXPECT_EQ(member(cleared, "settings_path"), "null") << cleared;
    EXPECT_EQ(member(cleared, "settings_dirs"), R"(["~/x/y.json"])");
    EXPECT_EQ(f.answer("set_takeover_settings_path", R"({"profileId":"gone"})"), "error: 未找到模板：gone");

    // Parsing a client's file; a stored profile of the same id in another case gives way.
    put(f.home() / "cfg" / "opencode.json", "{\"provider\": \"openai\"}");
    // Written straight to the store, so that its upper-case id is there before the command saves
    // the same id in lower case.
    routing::TakeoverProfile older;
    older.id = "CUSTOM-OPENCODE";
    older.name = "old";
    ASSERT_TRUE(routing::upsert_custom_profile(f.app.config_dir, older));
    const std::string parsed =
        f.answer("parse_takeover_config_path",
                 R"({"path":"  )" + (f.home() / "cfg" / "opencode.json").string() + R"(  ","save":true})");
    // The id is made from the file's name: opencode.json gives custom-opencode. The spaces around
    // the path are trimmed.
    EXPECT_EQ(member(parsed, "id"), "\"custom-opencode\"") << parsed;
    // Counts without regard to case, so an old entry left beside the new one would give 2.
    std::size_t opencode = 0;
    for (const auto& p : routing::load_profile_store(f.app.config_dir).profiles)
        opencode += vorn::core::text::ascii_iequals(p.id, "custom-opencode");
    EXPECT_EQ(opencode, 1u);
    // The folder does exist, but the command wants a file, so the answer is the same as for a
    // missing one.
    const std::string folder = (f.home() / "cfg").string();
    EXPECT_EQ(f.answer("parse_takeover_config_path", R"({"path":")" + folder + R"(","save":false})"),
              "error: 文件不存在：" + folder);

    // Deleting: not taken over leaves the configuration alone.
    const auto config_before = slurp(f.app.config_file);
    // null is the JSON answer of a command that has nothing to return.
    EXPECT_EQ(f.answer("delete_takeover_profile", R"({"profileId":"my-tool"})"), "null");
    EXPECT_EQ(slurp(f.app.config_file), config_before);

    EXPECT_EQ(f.answer("can_ai_parse_takeover"), "true");  // the free channel of the defaults
    // Parsing with AI needs at least one enabled provider. Having providers that are all disabled
    // and having none at all are tested apart, as both must give false.
    f.app.config->update([](AppConfig& c) {
        for (auto& p : c.providers) p.enabled = false;
    });
    EXPECT_EQ(f.answer("can_ai_parse_takeover"), "false");
    f.app.config->update([](AppConfig& c) { c.providers.clear(); });
    EXPECT_EQ(f.answer("can_ai_parse_takeover"), "false");
}

// The disk fills up while Codex is taken over, at the shell file written after the Codex files:
// the apply fails, and the record, the Codex files (no copy of the user's key left), the shell
// files and our own files are as they were.
TEST(TakeoverCommands, AFailedApplyLeavesTheRecordAndEveryFileAsItWas) {
    Fixture f;
    f.start_gateway();
    // Needs .profile and .bashrc in /etc/skel on the machine that runs the test.
    for (auto name : {".profile", ".bashrc"}) put(f.home() / name, *slurp(stdfs::path("/etc/skel") / name));
    put(f.home() / ".codex" / "config.toml", "# mine\nmodel = \"o3\"\n");
    put(f.home() / ".codex" / "auth.json", "{\"OPENAI_API_KEY\": \"sk-user\"}");
    const stdfs::path dir = f.app.config_dir;
    // The launch scripts follow the gateway whatever becomes of a takeover: in place already.
    ASSERT_TRUE(takeover::write_launcher_scripts(dir, f.app.config_copy()));
    // Everything an apply might write, including files that do not exist yet. Those are recorded
    // as empty optionals, so the later comparison also demands that they are still missing.
    const std::vector<stdfs::path> files = {
        f.app.config_file, dir / "env.sh", dir / "env.sh.created", dir / "claude-vorn.sh", dir / "codex-vorn.sh",
        dir / "created-folders.txt", f.home() / ".profile", f.home() / ".bashrc", f.home() / ".codex" / "config.toml",
        f.home() / ".codex" / "auth.json", f.home() / ".codex" / "vorn-takeover-state.json",
        f.home() / ".codex" / "vorn-backup", f.home() / ".agents" / "skills" / "vorn" / "SKILL.md"};
    std::vector<std::optional<std::string>> before;
    for (const auto& file : files) before.push_back(slurp(file));
    // Lists every name in the folder, which finds leftovers that the fixed list above does not
    // know, such as temporary files. The names are sorted because a directory iterator has no
    // defined order.
    const auto codex_entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(f.home() / ".codex")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto codex_before = codex_entries();

    // Fails one step earlier than in the tests above: the temporary file for .bashrc cannot even
    // be created. By then the Codex files are written, so the apply has to roll them back.
    vorn::core::fs::test_hooks::fail_at(vorn::core::fs::test_hooks::Step::CreateTemp, ".bashrc");
    auto out = f.invoke("apply_takeover_profile", R"({"profileId":"codex","autoStart":false})");
    vorn::core::fs::test_hooks::fail_at(std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "写入用户环境变量 OPENAI_API_BASE 失败");
    EXPECT_EQ(f.ids(), std::vector<std::string>{});
    EXPECT_EQ(f.stored().active_takeover_ids, std::vector<std::string>{});
    for (std::size_t k = 0; k < files.size(); ++k) EXPECT_EQ(slurp(files[k]), before[k]) << files[k];
    EXPECT_EQ(codex_entries(), codex_before);
    // The list above checks SKILL.md alone; this makes sure that the folders created for it are
    // gone too.
    EXPECT_FALSE(stdfs::exists(f.home() / ".agents"));

    // The next apply goes through as if the failed one had never run.
    ASSERT_TRUE(f.invoke("apply_takeover_profile", R"({"profileId":"codex","autoStart":false})"));
    EXPECT_EQ(f.ids(), std::vector<std::string>{"codex"});
}

// Names that make a shell or the programs it starts run another program, by class, and names
// that are no variable names: refused when saved, and a profile already stored with one (by an
// older version, or edited by hand) is listed with the refusal and never applied.
TEST(TakeoverCommands, VariablesThatRunProgramsAreRefused) {
    Fixture f;
    f.start_gateway();
    const std::string protected_text = "不允许接管的环境变量：";
    const std::string invalid_text = "环境变量名不合法：";
    // refusal is a reference to one of the two texts above, so these must be declared before the
    // table and outlive it. The expected error is that text followed by the name; for the empty
    // name it is the text alone.
    struct Case {
        const char* name;
        const std::string& refusal;
    };
    const Case cases[] = {
        // git's configuration by environment
        {"GIT_CONFIG_COUNT", protected_text}, {"GIT_CONFIG_KEY_0", protected_text}, {"GIT_CONFIG_VALUE_0", protected_text},
        {"GIT_CONFIG_GLOBAL", protected_text}, {"GIT_CONFIG_SYSTEM", protected_text},
        {"GIT_CONFIG_PARAMETERS", protected_text},
        // programs run for a password, an editor, a pager, a command
        {"GIT_ASKPASS", protected_text}, {"SSH_ASKPASS", protected_text}, {"SUDO_ASKPASS", protected_text},
        {"EDITOR", protected_text}, {"GIT_EDITOR", protected_text}, {"GIT_SEQUENCE_EDITOR", protected_text},
        {"VISUAL", protected_text}, {"PAGER", protected_text}, {"GIT_PAGER", protected_text}, {"MANPAGER", protected_text},
        {"SYSTEMD_PAGER", protected_text}, {"GIT_PROXY_COMMAND", protected_text}, {"GIT_SSH_COMMAND", protected_text},
        {"PROMPT_COMMAND", protected_text}, {"RSYNC_CMD", protected_text}, {"GIT_SSH", protected_text},
        {"GIT_EXTERNAL_DIFF", protected_text}, {"LESSOPEN", protected_text}, {"LESSCLOSE", protected_text},
        {"BROWSER", protected_text}, {"GCONV_PATH", protected_text},
        // interpreters' search paths and options
        {"PERL5LIB", protected_text}, {"PERL5OPT", protected_text}, {"RUBYLIB", protected_text}, {"RUBYOPT", protected_text},
        {"PYTHONHOME", protected_text}, {"PYTHONPATH", protected_text}, {"PYTHONSTARTUP", protected_text},
        {"NODE_PATH", protected_text}, {"NODE_OPTIONS", protected_text}, {"JAVA_TOOL_OPTIONS", protected_text},
        {"_JAVA_OPTIONS", protected_text}, {"JDK_JAVA_OPTIONS", protected_text},
        {"npm_config_script_shell", protected_text}, {"NPM_CONFIG_SCRIPT_SHELL", protected_text},
        // what every shell depends on
        {"PS0", protected_text}, {"PS1", protected_text}, {"PS4", protected_text}, {"LD_PRELOAD", protected_text},
        {"LD_AUDIT", protected_text}, {"DYLD_LIBRARY_PATH", protected_text}, {"BASH_FUNC_ls", protected_text},
        {"SHELLOPTS", protected_text}, {"IFS", protected_text}, {"ZDOTDIR", protected_text}, {"PATH", protected_text},
        {"BASH_ENV", protected_text}, {"ENV", protected_text},
        // no variable names at all
        {"A$(touch /tmp/x)", invalid_text}, {"1ABC", invalid_text}, {"A-B", invalid_text}, {"A B", invalid_text},
        {"A=B", invalid_text}, {"", invalid_text}, {"名", invalid_text},
    };
    // Builds a save with the name either set to a value or listed under clearVars. The name passes
    // through the JSON writer, so quotes or other special characters in it are escaped; the id is
    // inserted as it is and must not need escaping.
    auto input = [](const std::string& id, const std::string& name, bool cleared) {
        vorn::core::json::Value vars = vorn::core::json::Value::object();
        vorn::core::json::Value clear = vorn::core::json::Value::array();
        if (cleared) clear.push(name);
        else vars.set(name, "sh -c 'touch /tmp/x'");
        return R"({"input":{"id":")" + id + R"(","name":"Mine","vendor":"","description":"","protocol":"openai","envVars":)" +
               vorn::core::json::write(vars) + R"(,"clearVars":)" + vorn::core::json::write(clear) + "}}";
    };
    routing::TakeoverProfilesFile by_hand;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        // A name is refused when the profile would merely clear it, just as when it would set it.
        for (bool cleared : {false, true}) {
            auto out = f.invoke("save_takeover_profile", input("my-tool", c.name, cleared));
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), c.refusal + c.name);
        }
        // The save command refuses these profiles, so they are collected here and written to the
        // store directly further down. Odd rows clear the name and even rows set it: old-0 sets
        // GIT_CONFIG_COUNT, old-1 clears GIT_CONFIG_KEY_0. Each also has an ordinary variable, to
        // show that one bad name refuses the whole profile and not just its own entry.
        routing::TakeoverProfile stored;
        stored.id = "old-" + std::to_string(k);
        stored.name = "Old";
        stored.protocol = "openai";
        stored.env_vars = {{"OPENAI_API_KEY", "{client_key}"}};
        if (k % 2) stored.clear_vars = {c.name};
        else stored.env_vars[c.name] = "sh -c 'touch /tmp/pwned'";
        by_hand.profiles.push_back(stored);
    }
    // The collected profiles are not in the store yet, so an empty store means that none of the
    // refused saves left a trace.
    EXPECT_TRUE(routing::load_profile_store(f.app.config_dir).profiles.empty());

    // Names that only look like a refused one are a profile's own.
    ASSERT_TRUE(f.invoke("save_takeover_profile",
                         R"({"input":{"id":"my-tool","name":"Mine","vendor":"","description":"","protocol":"openai",)"
                         R"("envVars":{"PAGER_SIZE":"9","EDITOR_THEME":"dark","GIT_CONFIGURED":"1","NODE":"x",)"
                         R"("MY_RUBY":"3","ASKPASS_HINT":"h","PS5":"p","npm_token":"t","_MINE":"m",)"
                         R"("OPENAI_API_KEY":"{client_key}"}}})"));

    // A value env.sh could not hold is refused when saved, with the reason, and nothing is stored.
    const auto stored_before = routing::load_profile_store(f.app.config_dir);
    for (const char* value : {R"(a\nb)", R"(a\r\nb)", R"(line\r)", R"(a\u0000b)"}) {
        SCOPED_TRACE(value);
        auto out = f.invoke("save_takeover_profile",
                            R"({"input":{"id":"my-tool","name":"Mine","vendor":"","description":"","protocol":"openai",)"
                            R"("envVars":{"MY_VALUE":")" + std::string(value) + R"("}}})");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "环境变量 MY_VALUE 的值不能包含换行或空字符");
        EXPECT_EQ(routing::load_profile_store(f.app.config_dir), stored_before);
    }

    // The profiles stored before: listed with the refusal, and refused at apply, with nothing written.
    by_hand.profiles.push_back(routing::load_profile_store(f.app.config_dir).profiles.at(0));
    ASSERT_TRUE(routing::save_profile_store(f.app.config_dir, by_hand));
    auto list = vorn::core::json::parse(f.answer("list_takeover_profiles"));
    ASSERT_TRUE(list && list->is_array());
    std::size_t seen = 0;
    for (const auto& p : list->as_array()) {
        const std::string id = *p.get_string("id");
        if (id.starts_with("old-")) {
            // The number after the four characters of "old-" is the row in the table: old-12
            // belongs to cases[12].
            const auto& c = cases[std::stoul(id.substr(4))];
            ++seen;
            // The expected text goes through the same JSON writer, so names with special
            // characters compare in their escaped form.
            EXPECT_EQ(vorn::core::json::write(*p.find("refusal")), vorn::core::json::write(vorn::core::json::Value(c.refusal + c.name)))
                << id;
        } else {
            // The member is left out for a profile without a refusal; it is not written as null or
            // as an empty text.
            EXPECT_EQ(p.find("refusal"), nullptr) << id;
        }
    }
    // Without the count, a refused profile missing from the list would go unnoticed by the loop.
    EXPECT_EQ(seen, std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        auto out = f.invoke("apply_takeover_profile", R"({"profileId":"old-)" + std::to_string(k) + R"(","autoStart":false})");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), cases[k].refusal + cases[k].name);
    }
    EXPECT_EQ(f.ids(), std::vector<std::string>{});
    // The file must not exist at all: the ordinary OPENAI_API_KEY of the refused profiles was not
    // written either.
    auto env_file = env::user_env_file();
    ASSERT_TRUE(env_file);
    EXPECT_FALSE(stdfs::exists(*env_file)) << slurp(*env_file).value_or("");

    // The allowed profile applies.
    ASSERT_EQ(member(f.answer("apply_takeover_profile", R"({"profileId":"my-tool"})"), "configured"), "true");
    // One name that resembles a refused one and one in lower case, both written exactly as the
    // profile spells them.
    EXPECT_EQ(env::read_user_env_var("PAGER_SIZE"), "9");
    EXPECT_EQ(env::read_user_env_var("npm_token"), "t");
}

TEST(TakeoverCommands, DeleteReleasesFirstAndKeepsAProfileWhoseReleaseFails) {
    Fixture f;
    f.start_gateway();
    const stdfs::path config = f.home() / ".codex" / "config.toml";
    put(config, "model = \"o3\"\n");
    ASSERT_TRUE(f.invoke("apply_takeover_profile", R"({"profileId":"codex"})"));
    ASSERT_EQ(f.ids(), (std::vector<std::string>{"codex"}));
    // Giving config.toml back fails.
    vorn::core::fs::test_hooks::fail_at(vorn::core::fs::test_hooks::Step::Rename, "config.toml");
    auto failed = f.invoke("delete_takeover_profile", R"({"profileId":"CODEX"})");
    vorn::core::fs::test_hooks::fail_at(std::nullopt);
    ASSERT_FALSE(failed);
    // The release comes first and its failure ends the deletion: the takeover stays recorded and
    // the built-in profile is not marked as deleted, so the user can try again.
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"codex"}));
    EXPECT_TRUE(routing::load_profile_store(f.app.config_dir).deleted_builtin_ids.empty());

    EXPECT_EQ(f.answer("delete_takeover_profile", R"({"profileId":"CODEX"})"), "null");
    EXPECT_EQ(slurp(config), "model = \"o3\"\n");
    EXPECT_TRUE(f.ids().empty());
    EXPECT_FALSE(f.app.config_copy().codex_takeover_enabled);
    // A built-in profile is deleted by recording its id, and the id is kept in the spelling of the
    // call, here CODEX.
    EXPECT_EQ(routing::load_profile_store(f.app.config_dir).deleted_builtin_ids, (std::vector<std::string>{"CODEX"}));
    EXPECT_FALSE(env::read_user_env_var("OPENAI_API_KEY"));
}

TEST(TakeoverCommands, DiscoveredAgents) {
    Fixture f;
    // extra holds further JSON members and is inserted behind a comma, so it must not be empty.
    // The name becomes "N " and the id, which the error texts below repeat.
    auto item = [](const std::string& id, const std::string& extra) {
        return R"({"id":")" + id + R"(","name":"N )" + id + R"(","vendor":"V","protocol":"openai",)" + extra + "}";
    };
    EXPECT_EQ(f.answer("add_discovered_agents", R"({"items":[]})"), "error: 请先选择要添加的 Agent");
    // The folder has to exist first, because an extraPath that leads nowhere is refused, as the
    // case with ~/none shows.
    stdfs::create_directories(f.home() / ".cursor");
    const std::string added = f.answer(
        "add_discovered_agents",
        R"({"items":[)" + item("codex", R"("skillDirs":[])") + "," +
            item("cursor", R"("extraPath":"~/.cursor","requiresPath":true,"envVars":{"OPENAI_API_KEY":"{client_key}"})") +
            "]}");
    auto list = vorn::core::json::parse(added);
    ASSERT_TRUE(list && list->is_array()) << added;
    // codex is already among the profiles and is passed over without an error; the answer lists
    // what was really added.
    ASSERT_EQ(list->as_array().size(), 1u);
    const std::string cursor = vorn::core::json::write(list->as_array()[0]);
    EXPECT_EQ(member(cursor, "id"), "\"cursor\"");
    // Here the ~ is expanded to the full home path, unlike in set_takeover_settings_path, which
    // keeps it as typed.
    EXPECT_EQ(member(cursor, "settings_path"), "\"" + (f.home() / ".cursor").string() + "\"");
    EXPECT_EQ(member(cursor, "description"), "\"纯编辑器：需补配置/技能目录；仅写用户环境变量\"");
    EXPECT_EQ(member(cursor, "builtin"), "false");

    // When nothing is left to add after the known ones are passed over, the call is an error and
    // not an empty list.
    EXPECT_EQ(f.answer("add_discovered_agents", R"({"items":[)" + item("cursor", "\"hitReasons\":[]") + "]}"),
              "error: 所选 Agent 均已在列表中");
    // goose requires a path and gives a blank one, which fails the call. kimi and iflow stand
    // before it and stay added: the items are taken in order and an error does not undo the
    // earlier ones.
    EXPECT_EQ(f.answer("add_discovered_agents",
                       R"({"items":[)" + item("kimi", "\"skillDirs\":[]") + "," + item("iflow", "\"skillDirs\":[]") +
                           "," + item("goose", R"("requiresPath":true,"extraPath":"  ")") + "]}"),
              "error: 「N goose」需补充配置或技能目录");
    EXPECT_TRUE(routing::find_takeover_profile(f.app.config_dir, "kimi"));
    EXPECT_TRUE(routing::find_takeover_profile(f.app.config_dir, "iflow"));
    // With a path given but no such folder the error is a different one and names the expanded
    // path.
    EXPECT_EQ(f.answer("add_discovered_agents", R"({"items":[)" + item("goose", R"("requiresPath":true,"extraPath":"~/none")") + "]}"),
              "error: 目录不存在：" + (f.home() / "none").string());

    auto found = vorn::core::json::parse(f.answer("discover_agents", R"({"query":"cur"})"));
    ASSERT_TRUE(found && found->is_array());
    // Records that the loop met the entry at all, since without it the check inside would never
    // run and the test would still pass.
    bool cursor_found = false;
    for (const auto& a : found->as_array())
        if (vorn::core::json::write(*a.find("id")) == "\"cursor\"") {
            cursor_found = true;
            EXPECT_EQ(vorn::core::json::write(*a.find("already_added")), "true");
        }
    EXPECT_TRUE(cursor_found);
}

TEST(TakeoverCommands, PreviewThroughTheRegistry) {
    Fixture f;
    const std::string preview = f.answer("preview_takeover", R"({"profileId":"codex"})");
    EXPECT_EQ(member(preview, "config_kind"), "\"codex_toml\"");
    EXPECT_EQ(f.answer("preview_takeover", R"({"profileId":"nope"})"), "error: 未找到接管模板：nope");
    // The command is looked up and not called: what matters is that it is registered and marked
    // for the desktop alone.
    EXPECT_NE(f.registry.find("store_launch_client"), nullptr);
    EXPECT_TRUE(f.registry.find("store_launch_client")->desktop_only);
}

}  // namespace
