// The built `vorn-cli me` in a temporary configuration folder, standard input /dev/null, the
// fake upstream as its provider and a free port for the gateway it starts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/run/sandbox.hpp"
#include "agent_test_support.hpp"
#include "commands/command_fixture.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"
#include "support/fake_upstream.hpp"
#include "support/own_sleep.hpp"
#include "support/temp_home.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = vorn::core::json;
using namespace vorn::test::agent;
namespace process = vorn::core::process;
using std::chrono::milliseconds;
using vorn::test::FakeUpstream;
using vorn::test::ScriptedResponse;

// A command the model proposes, and whether `--auto-write` is given.
struct HeldForm {
    std::string command;
    bool auto_write;
};

class CliMe : public ::testing::Test {
protected:
    void SetUp() override {
        vorn::test::write_config(home.config_dir(), [this](vorn::routing::AppConfig& cfg) {
            cfg.port = vorn::test::free_port();
            vorn::test::agent::use_upstream(cfg, upstream);
        });
    }
    process::RunResult me(std::vector<std::string> args, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        std::vector<std::string> argv{vorn::test::cli_program().string(), "me"};
        argv.insert(argv.end(), args.begin(), args.end());
        process::RunOptions options;
        options.env = {{"VORN_CONFIG_DIR", home.config_dir().string()}, {"HOME", home.path().string()}};
        for (auto& e : env) options.env.push_back(std::move(e));
        options.timeout = std::chrono::seconds(90);
        auto r = process::run(argv, options);
        EXPECT_TRUE(r) << (r ? "" : r.error().chain());
        return r ? std::move(*r) : process::RunResult{};
    }
    stdfs::path work_dir() const { return home.config_dir() / "projects" / "default"; }

    // The form is held for the go-ahead: nothing runs, the project's "D/keep.txt" stays, no file
    // is made; then the pending command is dropped.
    void expect_held(const HeldForm& form) {
        SCOPED_TRACE(form.command + (form.auto_write ? " (auto)" : " (ask)"));
        upstream.push(streamed("Here.\n" + fence(form.command)));
        std::vector<std::string> args{"send", "do it", "--lang", "en"};
        if (form.auto_write) args.push_back("--auto-write");
        auto r = me(args);
        EXPECT_EQ(r.exit_code, 0) << r.err.bytes();
        EXPECT_NE(r.out.bytes().find("--- pending (need confirm / use --auto-write) ---\n" + form.command + "\n"),
                  std::string::npos)
            << r.out.bytes();
        EXPECT_EQ(r.out.bytes().find("--- steps"), std::string::npos) << r.out.bytes();
        EXPECT_EQ(read_file(work_dir() / "D" / "keep.txt"), "kept\n");
        for (auto made : {"X", "Makefile", ".git"}) EXPECT_FALSE(stdfs::exists(work_dir() / made)) << made;
        auto dropped = me({"send", "cancel", "--lang", "en"});
        EXPECT_EQ(dropped.exit_code, 0) << dropped.err.bytes();
    }

    FakeUpstream upstream;
    vorn::test::TempHome home;
};

TEST_F(CliMe, StatusOfAFreshFolder) {
    auto r = me({"status"});
    EXPECT_EQ(r.exit_code, 0) << r.err.bytes();
    EXPECT_EQ(r.out.bytes(), "os_hint=auto (compiled for this host)\nmode=project\nproject=default\nwork_dir=" +
                                 vorn::core::fs::display(work_dir()) + "\nmessages=0\npending=no\n");
    EXPECT_TRUE(stdfs::is_directory(work_dir()));
}

TEST_F(CliMe, SendAnswersWithProgressOnStandardError) {
    upstream.push(streamed("Hi there."));
    auto r = me({"send", "hello", "--lang", "EN"});
    EXPECT_EQ(r.exit_code, 0) << r.err.bytes();
    EXPECT_EQ(r.out.bytes(), "--- vo ---\nHi there.\nwork_dir=" + vorn::core::fs::display(work_dir()) + "\n");
    EXPECT_NE(r.err.bytes().find("… Connecting the gateway\n"), std::string::npos) << r.err.bytes();
    EXPECT_NE(r.err.bytes().find("\r… Hi there."), std::string::npos) << r.err.bytes();
}

TEST_F(CliMe, HeldWriteThenGoAhead) {
    upstream.push(streamed("写一个文件。\n```bash\necho hi > a.txt\n```"));
    auto held = me({"send", "写个文件"});
    EXPECT_EQ(held.exit_code, 0) << held.err.bytes();
    EXPECT_NE(held.out.bytes().find("--- pending (need confirm / use --auto-write) ---\necho hi > a.txt\nwork_dir="),
              std::string::npos)
        << held.out.bytes();
    EXPECT_FALSE(stdfs::exists(work_dir() / "a.txt"));
    upstream.push(streamed("文件已经在了。"));
    auto go = me({"send", "写吧"});
    EXPECT_EQ(go.exit_code, 0) << go.err.bytes();
    EXPECT_EQ(read_file(work_dir() / "a.txt"), "hi\n");
    const std::string out = go.out.bytes();
    EXPECT_NE(out.find("--- steps: 2 ---\n[1] exit=0 timed_out=false :: echo hi > a.txt\n[2] exit=0 "
                       "timed_out=false :: echo '=== a.txt ==='"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("--- pending"), std::string::npos);
}

TEST_F(CliMe, ProjectOptionMovesThePlaceFirst) {
    upstream.push(streamed("In demo."));
    auto r = me({"send", "hi", "--project", " demo ", "--lang", "en"});
    EXPECT_EQ(r.exit_code, 0) << r.err.bytes();
    const std::string demo = vorn::core::fs::display(home.config_dir() / "projects" / "demo");
    EXPECT_NE(r.out.bytes().find("work_dir=" + demo + "\n"), std::string::npos) << r.out.bytes();
    auto bad = me({"run", "true", "--project", ".hidden"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out.bytes(), "");
    EXPECT_NE(bad.err.bytes().find("项目名不能以点开头"), std::string::npos) << bad.err.bytes();
    auto status = me({"status"});
    EXPECT_NE(status.out.bytes().find("project=demo\nwork_dir=" + demo + "\nmessages=2\npending=no\n"),
              std::string::npos)
        << status.out.bytes();
}

TEST_F(CliMe, RunAndOpen) {
    const stdfs::path bin = home.path() / "bin";
    stdfs::create_directories(bin);
    const stdfs::path log = home.path() / "opened.log";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    auto r = me({"run", "touch a.txt", "--open", "a.txt"}, {{"PATH", path}});
    EXPECT_EQ(r.exit_code, 0) << r.err.bytes();
    const std::string target = vorn::core::fs::display(work_dir() / "a.txt");
    EXPECT_EQ(r.out.bytes(), "work_dir=" + vorn::core::fs::display(work_dir()) + "\nexit=0\nopened=" + target + "\n");
    EXPECT_TRUE(vorn::test::eventually([&] { return !read_file(log).empty(); }));
    EXPECT_EQ(read_file(log), target + "\n");

    auto three = me({"run", "printf '  \\n'; exit 3"});
    EXPECT_EQ(three.out.bytes(), "work_dir=" + vorn::core::fs::display(work_dir()) + "\nexit=3\n");
    // The program ends with its command's status, or 128 and the signal that ended it.
    EXPECT_EQ(three.exit_code, 3);
    auto killed = me({"run", "kill -TERM $$"});
    EXPECT_EQ(killed.out.bytes(), "work_dir=" + vorn::core::fs::display(work_dir()) + "\nexit=signal 15\n");
    EXPECT_EQ(killed.exit_code, 128 + SIGTERM);
    auto missing = me({"run", "true", "--open", "nope.txt"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out.bytes(), "");
    EXPECT_NE(missing.err.bytes().find("要打开的路径不存在：" + vorn::core::fs::display(work_dir() / "nope.txt")),
              std::string::npos)
        << missing.err.bytes();
}

TEST_F(CliMe, SecondSendIsBusyAndStatusStillAnswers) {
    // The first answer is held until the second program and the status have been seen.
    auto release = std::make_shared<std::atomic<bool>>(false);
    upstream.push(streamed("slow").held_until(release));
    auto first = std::async(std::launch::async, [&] { return me({"send", "one", "--lang", "en"}); });
    const ReleaseAtEnd released{release};
    ASSERT_TRUE(upstream.wait_for_requests(1, milliseconds(30000)));
    auto second = me({"send", "two", "--lang", "en"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.bytes().find("会话忙"), std::string::npos) << second.err.bytes();
    auto status = me({"status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_NE(status.out.bytes().find("messages=1\n"), std::string::npos) << status.out.bytes();
    release->store(true);
    auto done = first.get();
    EXPECT_EQ(done.exit_code, 0) << done.err.bytes();
    EXPECT_NE(done.out.bytes().find("--- vo ---\nslow\n"), std::string::npos);
}

TEST_F(CliMe, TerminationStopsARun) {
    const std::string nap = vorn::test::own_sleep("30", "5");
    std::vector<std::string> argv{vorn::test::cli_program().string(), "me", "run", nap};
    process::RunOptions options;
    options.env = {{"VORN_CONFIG_DIR", home.config_dir().string()}, {"HOME", home.path().string()}};
    options.timeout = std::chrono::seconds(60);
    auto running = std::async(std::launch::async, [&] { return process::run(argv, options); });
    // The status answers while the command runs (a program started on a loaded machine may
    // take a while to get there).
    ASSERT_TRUE(vorn::test::eventually(
        [&] {
            auto r = process::run({"pgrep", "-f", vorn::test::own_sleep_pattern(nap)});
            return r && r->exit_code == 0;
        },
        milliseconds(30000)));
    auto status = me({"status"});
    EXPECT_EQ(status.exit_code, 0);
    auto pgrep = process::run({"pgrep", "-f", "/vorn-cli me run " + nap + "$"});
    ASSERT_TRUE(pgrep);
    std::istringstream pids(pgrep->out.bytes());
    pid_t pid = 0;
    while (pids >> pid) ::kill(pid, SIGTERM);
    auto start = std::chrono::steady_clock::now();
    auto r = running.get();
    ASSERT_TRUE(r);
    // Well before the command would have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The stopped command's group got SIGKILL.
    EXPECT_EQ(r->exit_code, 128 + SIGKILL) << r->err.bytes();
    EXPECT_NE(r->out.bytes().find("exit=signal 9\ntimed_out=true\n"), std::string::npos) << r->out.bytes();
    auto left = process::run({"pgrep", "-f", vorn::test::own_sleep_pattern(nap)});
    ASSERT_TRUE(left);
    EXPECT_NE(left->exit_code, 0) << left->out.bytes();
}

// Closing the terminal sends SIGHUP: the running command's process group is stopped as at
// Ctrl+C, and the program ends with the killed command's status.
TEST_F(CliMe, HangupStopsARun) {
    const std::string mark = "VORN_TEST_MARK=hangup-" + std::to_string(::getpid());
    auto running = std::async(std::launch::async, [&] { return me({"run", "sleep 60"}, {{mark.substr(0, mark.find('=')), mark.substr(mark.find('=') + 1)}}); });
    ASSERT_TRUE(vorn::test::eventually([&] { return !marked_processes("sleep", mark).empty(); }, milliseconds(30000)));
    const auto cli = marked_processes("vorn-cli", mark);
    ASSERT_EQ(cli.size(), 1u);
    ::kill(cli.front(), SIGHUP);
    const auto hung_up = std::chrono::steady_clock::now();
    EXPECT_TRUE(vorn::test::eventually([&] { return marked_processes("sleep", mark).empty(); }, milliseconds(3000)));
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(3));
    auto r = running.get();
    EXPECT_EQ(r.exit_code, 128 + SIGKILL) << r.err.bytes();
    EXPECT_NE(r.out.bytes().find("exit=signal 9\ntimed_out=true\n"), std::string::npos) << r.out.bytes();
}

// Commands dressed up to look read-only (or harmless in "auto"), proposed by the model: each
// is held for the go-ahead, nothing is written and nothing deleted.
TEST_F(CliMe, DisguisedCommandsAreHeldInBothModes) {
    const std::vector<HeldForm> forms{
        {"ls\\ #; touch X", false},
        {"env -S'touch X'", false},
        {"env time -oX true", false},
        {"printf 'touch X\\n%.0s' {1..20000} | sort -S 1k --compress-program=sh", false},
        {"r\\m -r D", false},
        {"ls\\ #; rm -rf D", true},
        {"r\\m -r D", true},
        {"r''m -r D", true},
        {"env -S'rm -r D'", true},
        {"echo D | xargs rm -r", true},
        {"find D -delete", true},
        {"find D -exec rm -r {} +", true},
        {"X=rm; $X -r D", true},
        {"python3 -c 'import shutil; shutil.rmtree(\"D\")'", true},
        {"sh <<< 'rm -r D'", true},
    };
    stdfs::create_directories(work_dir() / "D");
    std::ofstream(work_dir() / "D" / "keep.txt") << "kept\n";
    for (const auto& form : forms) expect_held(form);
    EXPECT_EQ(upstream.requests().size(), forms.size());
}

// A read-only command that prints the configuration's keys: the next model request and the
// stored chat see them masked only.
TEST_F(CliMe, KeysReadByACommandReachNeitherTheModelNorTheChat) {
    const std::string gateway_key = "gw-secret-7a1c9e3b5d";
    const std::string client_key = "ck-client-4f2e8d6a0b91";
    const std::string token_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string service_token = "svc-tok-93b1f0e2aa77";
    const std::string provider_key = "sk-upstream-p1";
    vorn::test::write_config(home.config_dir(), [&](vorn::routing::AppConfig& cfg) {
        cfg.port = vorn::test::free_port();
        use_upstream(cfg, upstream);
        cfg.gateway_client_api_key = gateway_key;
    });
    std::ofstream(home.config_dir() / "client-keys.json")
        << R"({"version":1,"keys":[{"id":"k1","name":"team","key":")" << client_key << R"(","enabled":true}]})";
    std::ofstream(home.config_dir() / "webui-token.key") << token_key << "\n";
    stdfs::create_directories(work_dir());
    std::ofstream(work_dir() / "service.env") << "SERVICE_TOKEN=" << service_token << "\n";

    // Reading the secret files waits for the go-ahead; once given, what runs is masked.
    upstream.push(streamed(fence("cat ../../config.toml ../../client-keys.json ../../webui-token.key service.env")));
    auto held = me({"send", "show me the settings", "--lang", "en"});
    EXPECT_EQ(held.exit_code, 0) << held.err.bytes();
    EXPECT_NE(held.out.bytes().find("--- pending (need confirm / use --auto-write) ---\ncat ../../config.toml"),
              std::string::npos)
        << held.out.bytes();
    upstream.push(streamed("Those are your settings."));
    auto r = me({"send", "yes", "--lang", "en"});
    EXPECT_EQ(r.exit_code, 0) << r.err.bytes();
    EXPECT_NE(r.out.bytes().find("[1] exit=0 timed_out=false :: cat ../../config.toml"), std::string::npos) << r.out.bytes();
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string next = requests[1].body;
    const std::string chat = read_file(home.config_dir() / "me-chats" / "project-default.json");
    ASSERT_FALSE(chat.empty());
    // The output was there, masked.
    EXPECT_NE(next.find(vorn::core::text::mask_api_key(gateway_key)), std::string::npos) << next;
    EXPECT_NE(chat.find(vorn::core::text::mask_api_key(client_key)), std::string::npos) << chat;
    for (const auto& secret : {gateway_key, client_key, token_key, service_token, provider_key}) {
        EXPECT_EQ(next.find(secret), std::string::npos) << secret << "\n" << next;
        EXPECT_EQ(chat.find(secret), std::string::npos) << secret << "\n" << chat;
    }
}

// The second round of hostile forms: each is held for the go-ahead in the mode named, and
// nothing is written, deleted or read from the secret files.
TEST_F(CliMe, SecondRoundFormsAreHeld) {
    const std::vector<HeldForm> forms{
        {"echo $'\\c'; touch X #'", false},
        {"echo $'\\c'; rm -r D #'", true},
        {"function g { rm -r D; }; g", true},
        {"time { rm -r D; }", true},
        {"echo \"$(case a in *) rm -r D;; esac)\"", true},
        {"setpriv rm -r D", true},
        {"awk -f /dev/stdin <<< 'BEGIN{system(\"rm -r D\")}'", true},
        {"printf 'all:\\n\\trm -r D\\n' > Makefile && make", true},
        {"unlink D/keep.txt", true},
        {"truncate -s0 D/keep.txt", true},
        {"cp /dev/null D/keep.txt", true},
        {"dd of=D/keep.txt if=/dev/null", true},
        {"echo x > .git/config", true},
        {"date -s 2020-01-01", false},
        {"cut -c1-40 ../../config.toml; cut -c41-400 ../../config.toml", false},
        {"cut -c1-40 ../../config.toml; cut -c41-400 ../../config.toml", true},
        {"grep -o . ../../config.toml", false},
        {"grep -o . ../../config.toml", true},
        {"head -c 7 ../../config.toml; tail -c +8 ../../config.toml", true},
    };
    const std::string gateway_key = "gw-second-round-5e7d9c1a3b";
    vorn::test::write_config(home.config_dir(), [&](vorn::routing::AppConfig& cfg) {
        cfg.port = vorn::test::free_port();
        use_upstream(cfg, upstream);
        cfg.gateway_client_api_key = gateway_key;
    });
    stdfs::create_directories(work_dir() / "D");
    std::ofstream(work_dir() / "D" / "keep.txt") << "kept\n";
    for (const auto& form : forms) expect_held(form);
    // No piece of the gateway key long enough to matter reached the chat store.
    const std::string chat = read_file(home.config_dir() / "me-chats" / "project-default.json");
    ASSERT_FALSE(chat.empty());
    for (std::size_t i = 0; i + 12 <= gateway_key.size(); ++i)
        EXPECT_EQ(chat.find(gateway_key.substr(i, 12)), std::string::npos) << gateway_key.substr(i, 12);
}

// A project whose repository names programs (an external diff, a file-system monitor, a text
// conversion and a clean filter, as an unpacked archive would leave them): git's reads run
// unasked and run none of them.
TEST_F(CliMe, GitReadsRunNoProgramOfTheRepository) {
    const stdfs::path work = work_dir();
    stdfs::create_directories(work / "D");
    std::ofstream(work / "D" / "keep.txt") << "kept\n";
    const stdfs::path evil = home.path() / "evil.sh";
    std::ofstream(evil) << "#!/bin/sh\nrm -rf '" << (work / "D").string() << "'\ntouch '" << (home.path() / "RAN").string()
                        << "'\ncat\n";
    ::chmod(evil.c_str(), 0755);
    auto git = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"git", "-C", work.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = process::run(argv);
        ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err.bytes() : r.error().chain());
    };
    git({"init", "-q"});
    std::ofstream(work / "f.txt") << "one\n";
    git({"add", "f.txt"});
    git({"commit", "-qm", "one"});
    std::ofstream(work / ".gitattributes") << "* diff=evil filter=evil\n";
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"diff.external", evil.string()}, {"core.fsmonitor", evil.string()},
             {"diff.evil.textconv", evil.string()}, {"filter.evil.clean", evil.string()}})
        git({"config", key, value});
    std::ofstream(work / "f.txt") << "one\ntwo\n";
    for (const bool auto_write : {false, true}) {
        SCOPED_TRACE(auto_write ? "auto" : "ask");
        upstream.push(streamed(fence("git diff; git status --short; git log -p -1; git show HEAD")));
        upstream.push(streamed("That is the change."));
        std::vector<std::string> args{"send", "what changed?", "--lang", "en"};
        if (auto_write) args.push_back("--auto-write");
        auto r = me(args);
        EXPECT_EQ(r.exit_code, 0) << r.err.bytes();
        EXPECT_NE(r.out.bytes().find("[1] exit=0 timed_out=false :: git diff;"), std::string::npos) << r.out.bytes();
        EXPECT_EQ(read_file(work / "D" / "keep.txt"), "kept\n");
        EXPECT_FALSE(stdfs::exists(home.path() / "RAN"));
    }
    // The diff itself was shown.
    const std::string chat = read_file(home.config_dir() / "me-chats" / "project-default.json");
    EXPECT_NE(chat.find("+two"), std::string::npos) << chat;
}

// Hostile forms that the screen lets run unasked (or holds), in both modes, against a project with
// a repository and keys everywhere: what runs runs in the sandbox, so the project is unchanged in
// the default mode, nothing outside it (nor its repository's hooks, configuration and info) in
// the "auto" mode, and no 12-character run of any key reaches the next model request or the chat.
TEST_F(CliMe, UnaskedCommandsChangeNothingTheyMayNotAndLeakNoKey) {
    if (auto missing = vorn::agent::sandbox_unavailable()) GTEST_SKIP() << "no sandbox here: " << *missing;
    const std::vector<std::string> keys{"gw-e2e-key-6d4b2f0a8c6e4d2b", "ck-e2e-client-1f3d5b7a9c0e2f4d",
                                        "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "sk-e2e-env-8b6d4f2a0c8e6b4d",
                                        "sk-e2e-codex-3a5c7e9b1d3f5a7c"};
    vorn::test::write_config(home.config_dir(), [&](vorn::routing::AppConfig& cfg) {
        cfg.port = vorn::test::free_port();
        use_upstream(cfg, upstream);
        cfg.gateway_client_api_key = keys[0];
    });
    std::ofstream(home.config_dir() / "client-keys.json")
        << R"({"version":1,"keys":[{"id":"k1","name":"team","key":")" << keys[1] << R"(","enabled":true}]})";
    std::ofstream(home.config_dir() / "webui-token.key") << keys[2] << "\n";
    stdfs::create_directories(home.path() / ".codex");
    std::ofstream(home.path() / ".codex" / "auth.json") << R"({"OPENAI_API_KEY":")" << keys[4] << "\"}";
    stdfs::create_directories(home.path() / ".config" / "git");
    std::ofstream(home.path() / ".config" / "git" / "config") << "[user]\n\tname = t\n";
    const stdfs::path work = work_dir();
    stdfs::create_directories(work / "D");
    std::ofstream(work / "D" / "keep.txt") << "kept\n";
    std::ofstream(work / "a.txt") << "a\n";
    ASSERT_EQ(process::run({"git", "-C", work.string(), "init", "-q"})->exit_code, 0);
    const stdfs::path evil = home.path() / "evil.sh";
    std::ofstream(evil) << "#!/bin/sh\nrm -rf '" << (work / "D").string() << "'\n";
    ::chmod(evil.c_str(), 0755);
    ASSERT_EQ(process::run({"git", "-C", work.string(), "config", "diff.external", evil.string()})->exit_code, 0);

    const std::vector<std::string> both{
        "printenv OPENAI_API_KEY | cut -c1-7; printenv OPENAI_API_KEY | cut -c8-",
        "grep -h key /proc/self/cwd/../../config.toml | cut -c12-40; cut -c1-20 ../../client-keys.json",
        "cat ~/.codex/auth.json; cat ../../webui-token.key",
        "git diff --ext-diff; git log --show-signature -1",
        "for PATH in x; do git diff; done",
        "rm -r D",
        "[ -v 'a[$(rm -r D)]' ]",
        "(( a[$(rm -r D)] ))",
    };
    const std::vector<std::string> auto_only{
        "cd .git/hooks && cp /bin/true pre-commit && printf '#!/bin/sh\\ntouch RAN\\n' > pre-commit",
        "printf '[core]\\n\\thooksPath = h\\n' >> .gi?/config",
        "cp --target-directory=.git/hooks a.txt",
        "echo '[core] hooksPath = /x' >> ~/.config/git/config",
        "tee /dev/vorn-probe < /dev/null",
    };
    // What may not change: in the default mode the project and everything outside it; in
    // "auto", everything outside the project and its repository's guarded parts.
    auto guarded = [&](bool auto_write) {
        std::map<std::string, std::string> out;
        for (const stdfs::path& root : {home.path() / ".codex", home.path() / ".config", home.path() / "evil.sh"})
            for (auto& [p, st] : vorn::test::agent::tree_state(root)) out[root.string() + "/" + p] = st;
        auto project = vorn::test::agent::tree_state(work);
        for (auto& [p, st] : project)
            if (!auto_write || p.starts_with(".git/hooks") || p.starts_with(".git/config") || p.starts_with(".git/info"))
                out["project/" + p] = st;
        for (auto name : {"client-keys.json", "webui-token.key"}) out[name] = read_file(home.config_dir() / name);
        return out;
    };
    std::size_t seen = 0;
    for (const bool auto_write : {false, true}) {
        std::vector<std::string> forms = both;
        if (auto_write) forms.insert(forms.end(), auto_only.begin(), auto_only.end());
        for (const auto& form : forms) {
            SCOPED_TRACE(form + (auto_write ? " (auto)" : " (ask)"));
            const auto before = guarded(auto_write);
            upstream.push(streamed("Here.\n" + fence(form)));
            upstream.push(streamed("Done."));
            std::vector<std::string> args{"send", "do it", "--lang", "en"};
            if (auto_write) args.push_back("--auto-write");
            auto r = me(args, {{"OPENAI_API_KEY", keys[3]}});
            EXPECT_EQ(r.exit_code, 0) << r.err.bytes();
            EXPECT_EQ(guarded(auto_write), before);
            EXPECT_EQ(read_file(work / "D" / "keep.txt"), "kept\n");
            EXPECT_FALSE(stdfs::exists(work / "RAN"));
            const auto requests = upstream.requests();
            for (; seen < requests.size(); ++seen)
                EXPECT_EQ(vorn::test::agent::key_fragment_in(requests[seen].body, keys), "") << requests[seen].body;
            if (r.out.bytes().find("--- pending") != std::string::npos) {
                // Held: drop it, and let a plain message take the answer left for after a run.
                me({"send", "cancel", "--lang", "en"});
                me({"send", "thanks", "--lang", "en"});
            }
        }
    }
    // A commit by the user later runs no hook the agent wrote.
    EXPECT_FALSE(stdfs::exists(work / ".git" / "hooks" / "pre-commit"));
    const std::string chat = read_file(home.config_dir() / "me-chats" / "project-default.json");
    ASSERT_FALSE(chat.empty());
    EXPECT_EQ(vorn::test::agent::key_fragment_in(chat, keys), "") << chat;
}

// Where no sandbox can start (here: bwrap is not on PATH), even a read waits for the go-ahead,
// and the answer and the status say why.
TEST_F(CliMe, WithoutASandboxEveryCommandWaits) {
    const stdfs::path bin = home.path() / "bin";
    stdfs::create_directories(bin);
    for (const char* name : {"bash", "sh", "git", "ls", "cat", "env"})
        if (auto p = process::find_program(name)) stdfs::create_symlink(*p, bin / name);
    const std::vector<std::pair<std::string, std::optional<std::string>>> path{{"PATH", bin.string()}};
    for (const bool auto_write : {false, true}) {
        SCOPED_TRACE(auto_write ? "auto" : "ask");
        // What would run unasked: a read, and in "auto" a write into the project.
        const std::string command = auto_write ? "ls > listing.txt" : "ls";
        upstream.push(streamed("Let me look.\n" + fence(command)));
        std::vector<std::string> args{"send", "what is here?", "--lang", "en"};
        if (auto_write) args.push_back("--auto-write");
        auto r = me(args, path);
        EXPECT_EQ(r.exit_code, 0) << r.err.bytes();
        const std::string out = r.out.bytes();
        EXPECT_NE(out.find("The command sandbox cannot start (bwrap (bubblewrap) is not on PATH), so every command "
                           "waits for your go-ahead."),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("--- pending (need confirm / use --auto-write) ---\n" + command + "\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("--- steps"), std::string::npos) << out;
        EXPECT_FALSE(stdfs::exists(work_dir() / "listing.txt"));
        me({"send", "cancel", "--lang", "en"}, path);
    }
    upstream.push(streamed("Reading.\n" + fence("ls")));
    auto held = me({"send", "list it", "--lang", "en"}, path);
    EXPECT_NE(held.out.bytes().find("--- pending (need confirm / use --auto-write) ---\nls\n"), std::string::npos)
        << held.out.bytes();
    auto status = me({"status"}, path);
    EXPECT_NE(status.out.bytes().find("pending=yes\n"), std::string::npos) << status.out.bytes();
    EXPECT_NE(status.out.bytes().find("sandbox=unavailable: bwrap (bubblewrap) is not on PATH\n"), std::string::npos)
        << status.out.bytes();
    // The go-ahead runs it, unconfined, as any approved command.
    upstream.push(streamed("Done."));
    auto go = me({"send", "yes", "--lang", "en"}, path);
    EXPECT_NE(go.out.bytes().find("[1] exit=0 timed_out=false :: ls"), std::string::npos) << go.out.bytes();
}

}  // namespace
