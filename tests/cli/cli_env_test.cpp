// `vorn-cli env` as a user runs it: a temp home with Debian's skeleton shell files, the
// configuration on a free loopback port, a real background `serve` started by the command and
// stopped by its pid at the end.

#include <gtest/gtest.h>

#include "core/text/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <toml++/toml.h>

#include <iostream>
#include <map>
#include <thread>

#include "cli_binary.hpp"
#include "commands/command_fixture.hpp"
#include "core/fs/atomic.hpp"
#include "core/json/parse.hpp"
#include "core/process/pid.hpp"
#include "routing/settings/config_file.hpp"
#include "takeover/takeover_fixture.hpp"

namespace vorn::test {
namespace {

namespace stdfs = std::filesystem;

const auto file_text = slurp;

class CliEnv : public CliTest {
protected:
    void SetUp() override {
        port_ = free_port();
        routing::AppConfig cfg = routing::AppConfig::defaults();
        cfg.port = port_;
        cfg.port_fallback_enabled = false;
        cfg.gateway_watchdog_enabled = false;
        stdfs::create_directories(config_dir());
        ASSERT_TRUE(routing::settings::save_config(vorn::core::os::config_paths_in(config_dir()), cfg));
        for (auto name : {".profile", ".bashrc"}) stdfs::copy_file(stdfs::path("/etc/skel") / name, home() / name);
    }
    void TearDown() override {
        // The background gateway the command started, stopped by its pid.
        auto text = file_text(config_dir() / "gateway.pid");
        if (!text) return;
        const pid_t pid = static_cast<pid_t>(std::stol(*text));
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 200 && core::process::is_alive(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (core::process::is_alive(pid)) ::kill(pid, SIGKILL);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // What `bash -lc` prints for `name` (not inherited from us).
    std::string login_shell_value(const std::string& name) {
        core::process::RunOptions o;
        o.env = {{name, std::nullopt}};
        o.timeout = std::chrono::seconds(20);
        auto r = core::process::run({"bash", "-lc", "printf '%s' \"${" + name + "-<unset>}\""}, o);
        EXPECT_TRUE(r);
        return r ? r->out.bytes() : std::string("<failed>");
    }

    std::vector<std::string> report_lines(bool claude_configured) const {
        return {"listen_url=" + base(),
                std::string("Claude Code configured=") + (claude_configured ? "true" : "false"),
                "  ANTHROPIC_API_KEY=未设置",
                "  ANTHROPIC_AUTH_TOKEN=mint****-tok",
                "  ANTHROPIC_BASE_URL=" + base(),
                "  CLAUDE_CODE_API_KEY=未设置",
                "Codex configured=false",
                "  CODEX_API_KEY=未设置",
                "  CODEX_CONFIG=未写入",
                "  OPENAI_API_BASE=未设置",
                "  OPENAI_API_KEY=未设置",
                "  OPENAI_BASE_URL=未设置"};
    }

    std::uint16_t port_ = 0;
};

TEST_F(CliEnv, InstallStatusPrintProfilesApplyUninstall) {
    const auto profile_before = file_text(home() / ".profile");
    const auto bashrc_before = file_text(home() / ".bashrc");

    CliRun refused = run_cli({"env", "install"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: 本地网关未运行：请先执行 vorn-cli serve，或加上 --start-gateway 自动启动\n");
    EXPECT_FALSE(stdfs::exists(config_dir() / "env.sh"));
    EXPECT_FALSE(stdfs::exists(config_dir() / "gateway.pid"));

    CliRun installed = run_cli({"env", "install", "--start-gateway"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    auto expected = report_lines(true);
    expected.push_back("launch_scripts=" + config_dir().string());
    EXPECT_EQ(lines_of(installed.out), expected);
    ASSERT_TRUE(stdfs::exists(config_dir() / "gateway.pid"));
    // It says which gateway it started, and where; `status` says it runs there.
    const std::string daemon_pid(core::text::trim(file_text(config_dir() / "gateway.pid").value_or("")));
    EXPECT_NE(installed.err.find("已在后台启动网关 vorn-cli serve（进程 " + daemon_pid + "）：" + base()), std::string::npos)
        << installed.err;
    CliRun overall = run_cli({"status"});
    EXPECT_EQ(overall.status, 0) << overall.err;
    EXPECT_NE(overall.out.find("gateway: running " + base() + " (pid " + daemon_pid + ", since "), std::string::npos)
        << overall.out;
    EXPECT_EQ(login_shell_value("ANTHROPIC_BASE_URL"), base());
    EXPECT_EQ(login_shell_value("ANTHROPIC_AUTH_TOKEN"), "mint-proxy-tok");
    EXPECT_NE(config_text().find("claude-code"), std::string::npos);

    CliRun status = run_cli({"env", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(lines_of(status.out), report_lines(true));

    CliRun print = run_cli({"env", "print"});
    EXPECT_EQ(print.status, 0);
    EXPECT_EQ(print.out, "export ANTHROPIC_BASE_URL='" + base() +
                             "'\n"
                             "export ANTHROPIC_AUTH_TOKEN='mint-proxy-tok'\n"
                             "export OPENAI_BASE_URL='" +
                             base() + "/v1'\nexport OPENAI_API_BASE='" + base() +
                             "/v1'\n"
                             "export OPENAI_API_KEY='mint-proxy-tok'\n");
    core::process::RunOptions o;
    o.env = {{"SNIPPET", print.out}, {"ANTHROPIC_BASE_URL", std::nullopt}, {"OPENAI_API_KEY", std::nullopt}};
    auto evaluated = core::process::run(
        {"sh", "-c", "eval \"$SNIPPET\"; printf '%s %s %s' \"$ANTHROPIC_BASE_URL\" \"$OPENAI_BASE_URL\" \"$OPENAI_API_KEY\""},
        o);
    ASSERT_TRUE(evaluated);
    EXPECT_EQ(evaluated->out.bytes(), base() + " " + base() + "/v1 mint-proxy-tok");

    CliRun profiles = run_cli({"env", "profiles"});
    EXPECT_EQ(profiles.status, 0);
    auto lines = lines_of(profiles.out);
    ASSERT_EQ(lines.size(), 4u) << profiles.out;
    EXPECT_EQ(lines[0], "claude-code [anthropic] Claude Code configured=true settings=false skills=false");
    EXPECT_EQ(lines[1], "codex [openai] Codex ChatGPT configured=false settings=false skills=false");

    stdfs::remove(config_dir() / "claude-vorn.sh");
    stdfs::remove(config_dir() / "codex-vorn.sh");
    CliRun nope = run_cli({"env", "apply", "nope"});
    EXPECT_EQ(nope.status, 1);
    EXPECT_EQ(nope.out, "");
    EXPECT_EQ(nope.err, "Error: 未找到接管模板：nope\n");
    EXPECT_TRUE(stdfs::exists(config_dir() / "claude-vorn.sh"));
    EXPECT_TRUE(stdfs::exists(config_dir() / "codex-vorn.sh"));

    CliRun removed = run_cli({"env", "uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(lines_of(removed.out).at(1), "Claude Code configured=false");
    EXPECT_EQ(file_text(home() / ".profile"), profile_before);
    EXPECT_EQ(file_text(home() / ".bashrc"), bashrc_before);
    EXPECT_FALSE(stdfs::exists(config_dir() / "env.sh"));
    EXPECT_EQ(config_text().find("claude-code"), std::string::npos);
    EXPECT_EQ(login_shell_value("ANTHROPIC_BASE_URL"), "<unset>");
}

TEST_F(CliEnv, ApplyKeepsTheTakeoverListAndRepairFollowsIt) {
    CliRun refused = run_cli({"env", "apply", "codex"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(stdfs::exists(home() / ".codex" / "config.toml"));
    CliRun applied = run_cli({"env", "apply", "codex", "--start-gateway"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, "applied profile=Codex ChatGPT configured=true\n");
    EXPECT_TRUE(stdfs::exists(home() / ".codex" / "config.toml"));
    auto loaded = routing::settings::load_config(config_file());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.active_takeover_ids, (std::vector<std::string>{"codex"}));
    EXPECT_TRUE(loaded->config.codex_takeover_enabled);

    CliRun repaired = run_cli({"env", "repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    auto lines = lines_of(repaired.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Codex configured=true"), lines.end()) << repaired.out;
    EXPECT_EQ(lines.back(), "launch_scripts=" + config_dir().string());

    CliRun removed = run_cli({"env", "uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(stdfs::exists(home() / ".codex" / "config.toml"));
    EXPECT_FALSE(stdfs::exists(config_dir() / "env.sh"));
    // The home had no Codex folder: the one the takeover made goes with it.
    EXPECT_FALSE(stdfs::exists(home() / ".codex"));
}

// A shell start-up file that is a named pipe would hold every read of it for good: it is refused
// at once, and left as it is.
TEST_F(CliEnv, InstallRefusesARcFileThatIsANamedPipe) {
    stdfs::remove(home() / ".bashrc");
    ASSERT_EQ(::mkfifo((home() / ".bashrc").c_str(), 0644), 0);
    CliRun refused = run_cli({"env", "install", "--start-gateway"}, {}, std::chrono::seconds(40));
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find((home() / ".bashrc").string() + " 不是普通文件（命名管道、设备或套接字），已拒绝读取"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(stdfs::status(home() / ".bashrc").type(), stdfs::file_type::fifo);
    EXPECT_FALSE(stdfs::exists(config_dir() / "env.sh"));
}

// A config.toml the user broke while Codex was taken over: everything else is given back, the
// command ends well and says which file it had to leave.
TEST_F(CliEnv, UninstallWithABrokenCodexConfigUndoesTheRestAndWarns) {
    put(home() / ".codex" / "auth.json", "{\"OPENAI_API_KEY\": \"sk-user\"}");
    ASSERT_EQ(run_cli({"env", "apply", "codex", "--start-gateway"}).status, 0);
    put(home() / ".codex" / "config.toml", "model = [\n");
    CliRun removed = run_cli({"env", "uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    const std::string config = (home() / ".codex" / "config.toml").string();
    EXPECT_NE(removed.out.find("warning=" + config + " 不是合法 TOML，已中止写入以免覆盖原文件\n"), std::string::npos)
        << removed.out;
    EXPECT_EQ(file_text(home() / ".codex" / "config.toml"), "model = [\n");
    EXPECT_EQ(file_text(home() / ".codex" / "auth.json"), "{\"OPENAI_API_KEY\": \"sk-user\"}");
    EXPECT_FALSE(stdfs::exists(config_dir() / "env.sh"));
    EXPECT_TRUE(stored_config(config_dir()).active_takeover_ids.empty());
    EXPECT_EQ(login_shell_value("OPENAI_BASE_URL"), "<unset>");
}

// What the home folder holds outside the configuration folder: every path, with the bytes of
// each file.
std::map<std::string, std::string> home_tree(const stdfs::path& home, const stdfs::path& config_dir) {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(home); it != stdfs::recursive_directory_iterator(); ++it) {
        if (it->path() == config_dir) {
            it.disable_recursion_pending();
            continue;
        }
        out[stdfs::relative(it->path(), home).string()] =
            it->is_regular_file() && !it->is_symlink() ? file_text(it->path()).value_or("") : std::string("<folder>");
    }
    return out;
}

// `env uninstall` after `env apply codex` leaves the home as it found it: the console skill and
// the folders made for it gone, the Codex files back, the copies of them no longer needed gone.
// When the user changed a Codex file meanwhile, the copies stay and the command says where.
TEST_F(CliEnv, UninstallTakesBackWhatApplyMade) {
    put(home() / ".codex" / "config.toml", "# mine\nmodel = \"o3\"\n");
    const auto before = home_tree(home(), config_dir());
    CliRun applied = run_cli({"env", "apply", "codex", "--start-gateway"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    int skills = 0;
    for (const auto& [path, bytes] : home_tree(home(), config_dir()))
        if (path.ends_with("vorn/SKILL.md")) ++skills;
    EXPECT_GT(skills, 0) << "the console skill is placed";
    EXPECT_TRUE(stdfs::exists(home() / ".codex" / "vorn-backup"));

    CliRun removed = run_cli({"env", "uninstall"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out.find("codex_backups="), std::string::npos) << removed.out;
    EXPECT_EQ(home_tree(home(), config_dir()), before);

    // Changed by the user while taken over: the originals' copies are kept, and named.
    ASSERT_EQ(run_cli({"env", "apply", "codex"}).status, 0);
    put(home() / ".codex" / "config.toml", "# edited meanwhile\n" + file_text(home() / ".codex" / "config.toml").value_or(""));
    CliRun again = run_cli({"env", "uninstall"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("codex_backups=" + (home() / ".codex" / "vorn-backup").string() + "\n"), std::string::npos)
        << again.out;
    EXPECT_FALSE(core::fs::folder_entries(home() / ".codex" / "vorn-backup").empty());
}

// Killed at random moments while it writes, `env apply codex` leaves nothing half-done behind
// for good: the next run removes every temp the killed ones left, and every file parses.
TEST_F(CliEnv, ApplyCodexKilledMidWriteLeavesNoTempAndEveryFileParses) {
    put(home() / ".codex" / "config.toml", "# mine\nmodel = \"o3\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n");
    put(home() / ".codex" / "auth.json", "{\"OPENAI_API_KEY\": \"sk-user\", \"tokens\": {\"id\": 1}}");
    CliRun first = run_cli({"env", "apply", "codex", "--start-gateway"});
    ASSERT_EQ(first.status, 0) << first.err;
    CliRun again = run_cli({"env", "apply", "codex"});
    ASSERT_EQ(again.status, 0) << again.err;

    std::vector<std::string> env_lines;
    for (char** e = environ; *e; ++e) env_lines.emplace_back(*e);
    env_lines.emplace_back("VORN_FREE_ROUTE_ORIGINS=http://127.0.0.1:9");
    std::vector<char*> envp;
    for (auto& l : env_lines) envp.push_back(l.data());
    envp.push_back(nullptr);
    std::string program = cli_binary().string();
    std::string a1 = "env", a2 = "apply", a3 = "codex";
    char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), nullptr};

    auto temps_in = [&](const stdfs::path& root) {
        std::vector<std::string> found;
        std::error_code ec;
        for (stdfs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec))
            if (core::fs::is_temp_name(it->path().filename().string())) found.push_back(it->path().string());
        return found;
    };
    // Each run is killed the moment it has created its k-th temp file (seen through inotify),
    // k going round, so the kills land inside different writes.
    std::size_t left_behind = 0;
    for (int round = 0; round < 40; ++round) {
        const int kill_at = round % 10 + 1;
        int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        for (const auto& folder : {home(), home() / ".codex", home() / ".codex" / "vorn-backup", config_dir()})
            ::inotify_add_watch(watch, folder.c_str(), IN_CREATE);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int seen = 0, status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                alignas(inotify_event) char buf[4096];
                ssize_t n = ::read(watch, buf, sizeof buf);
                for (ssize_t off = 0; n > 0 && off < n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                    if (ev->len && core::fs::is_temp_name(ev->name) && ++seen == kill_at) ::kill(pid, SIGKILL);
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(watch);
        left_behind += temps_in(home()).size();
    }
    std::cout << "temps found between the killed runs: " << left_behind << "\n";

    CliRun last = run_cli({"env", "apply", "codex"});
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(temps_in(home()), std::vector<std::string>{});

    // Every file the runs write still reads.
    auto toml_text = file_text(home() / ".codex" / "config.toml");
    ASSERT_TRUE(toml_text);
    try {
        auto table = toml::parse(*toml_text);
        EXPECT_EQ(table["model_provider"].value_or(std::string()), "vorn");
        EXPECT_EQ(table["profiles"]["fast"]["model"].value_or(std::string()), "o4-mini");
    } catch (const toml::parse_error& e) {
        ADD_FAILURE() << "config.toml: " << e.what();
    }
    EXPECT_NE(toml_text->find("# mine"), std::string::npos);
    for (const auto& json_file : {home() / ".codex" / "auth.json", home() / ".codex" / "vorn-takeover-state.json"}) {
        auto text = file_text(json_file);
        if (!text) continue;
        EXPECT_TRUE(core::json::parse(*text)) << json_file;
    }
    auto auth = core::json::parse(file_text(home() / ".codex" / "auth.json").value_or(""));
    ASSERT_TRUE(auth);
    EXPECT_EQ(*auth->get_string("OPENAI_API_KEY"), "mint-proxy-tok");
    EXPECT_EQ(stored_config(config_dir()).active_takeover_ids, (std::vector<std::string>{"codex"}));
    for (const auto& script : {config_dir() / "env.sh", config_dir() / "claude-vorn.sh", config_dir() / "codex-vorn.sh",
                               home() / ".profile", home() / ".bashrc"}) {
        auto r = core::process::run({"sh", "-n", script.string()});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, 0) << script;
    }
    EXPECT_EQ(login_shell_value("OPENAI_BASE_URL"), base() + "/v1");
}

}  // namespace
}  // namespace vorn::test
