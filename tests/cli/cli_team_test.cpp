// `team setup` and `team service` from outside. Setup and the gateway it prepares run inside a
// fresh user and network namespace (only loopback, and for one case a veth pair whose
// addresses are only printed), so a gateway open to the network is reachable from nowhere.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_serve_support.hpp"
#include "core/text/text.hpp"
#include "routing/stores/client_key_store.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test {
namespace {

namespace stdfs = std::filesystem;
using Lines = std::vector<std::string>;

// The layout of the namespace this process runs in, when it runs in one.
const char* namespace_layout() { return std::getenv("VORN_TEAM_NETNS"); }

// Runs the test case `name` of this binary again inside `unshare --user --map-root-user --net`
// with loopback up and, for "veth", a veth pair holding 10.9.0.2 and 10.9.0.1.
void rerun_in_namespace(const std::string& name, const std::string& layout) {
    // Resolved to a real path here, because the link /proc/self/exe would name the shell once sh
    // followed it.
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    // A fresh network namespace starts with loopback down. The steps are joined by && so that a
    // failing ip command stops the script before the test binary starts, and its exit code reaches
    // the check below.
    std::string setup = "ip link set lo up && ";
    // The higher address goes on the first interface, so the order of the addresses differs from
    // the order in which the interfaces are made.
    if (layout == "veth")
        setup +=
            "ip link add v0 type veth peer name v1 && ip addr add 10.9.0.2/24 dev v0 && "
            "ip addr add 10.9.0.1/24 dev v1 && ip link set v0 up && ip link set v1 up && ";
    core::process::RunOptions options;
    // This variable makes namespace_layout() non-null in the child, so IN_PRIVATE_NETWORK runs the
    // body there instead of starting yet another copy.
    options.env = {{"VORN_TEAM_NETNS", layout}};
    options.timeout = std::chrono::seconds(120);
    // The argument after the script becomes $0, so the binary's path needs no quoting inside the
    // script text. The sbin folders are added because ip may live there, outside an ordinary
    // user's PATH. With exec the shell is replaced, so the exit code is that of the test binary.
    auto r = core::process::run({"unshare", "--user", "--map-root-user", "--net", "sh", "-c",
                                 "PATH=\"$PATH:/usr/sbin:/sbin\"; " + setup + "exec \"$0\" --gtest_filter=" + name +
                                     " --gtest_brief=1",
                                 self},
                                options);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->exit_code, 0) << r->out.bytes() << r->err.bytes();
    // A filter that matches no case also exits with 0 by default, so the exit code alone would let
    // a misspelt name pass. The summary line proves that exactly one case ran and passed.
    EXPECT_NE(r->out.bytes().find("[  PASSED  ] 1 test."), std::string::npos) << "the case did not run: " << name;
}

// Runs the body only inside the namespace; outside, starts this case there.
#define IN_PRIVATE_NETWORK(layout)                                                                        \
    if (!namespace_layout()) {                                                                            \
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();                     \
        rerun_in_namespace(std::string(info->test_suite_name()) + "." + info->name(), layout);           \
        return;                                                                                           \
    }

// The block of one address, as the guide prints it.
Lines address_block(const std::string& url) {
    return {"",
            "# 内网地址 " + url + " \u2014 Claude Code",
            "export ANTHROPIC_BASE_URL=" + url,
            "export ANTHROPIC_AUTH_TOKEN=<KEY>",
            "# 内网地址 " + url + "/v1 \u2014 Codex / OpenAI 兼容",
            "export OPENAI_BASE_URL=" + url + "/v1",
            "export OPENAI_API_KEY=<KEY>"};
}

// The whole guide for the key lines given and the address URLs in order.
Lines guide(const std::string& config_file, const Lines& key_lines, const Lines& urls) {
    // Callers compare the result with the whole output, so an extra line, a missing one or a
    // changed order fails. Two lines precede the key lines, which puts the second key line at
    // index 3.
    Lines out{"=== VORN 企业内网部署 ===", "配置文件: " + config_file};
    out.insert(out.end(), key_lines.begin(), key_lines.end());
    out.push_back("");
    out.push_back("员工端接入（内网每台机器执行，把 <KEY> 换成上面的 gateway_client_api_key）：");
    for (const auto& url : urls) {
        Lines block = address_block(url);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.push_back("");
    out.push_back("启动网关（本机）：vorn-cli serve --lan");
    out.push_back("或安装为系统服务常驻：vorn-cli team service");
    return out;
}

// The effective user decides, as its name or, when the user database has no entry, as the bare
// number.
std::string user_name() {
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
    return std::to_string(::geteuid());
}

// Reads back what a command saved through the routing loaders, so the cases can compare the stored
// state with the printed text.
class CliTeam : public CliServeTest {
protected:
    routing::AppConfig stored() const {
        auto loaded = routing::settings::load_config(config_file());
        // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
        // After a failed load the caller goes on with a default configuration and the case is
        // already marked as failed.
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().chain());
        return loaded ? loaded->config : routing::AppConfig{};
    }
    // Without a primary key the result is a readable text that no expected key equals, so the
    // comparison fails and says why.
    std::string primary_client_key() const {
        for (const auto& k : routing::load_client_keys(config_dir()).keys)
            if (k.primary) return k.key;
        return "<no primary key>";
    }
    // The built-in key stored as the gateway key and as the primary client key.
    void store_builtin_keys() {
        edit_config([](routing::AppConfig& cfg) {
            // LAN access is off and the key is the built-in one, so the values checked after setup
            // can only come from setup itself.
            cfg.gateway_client_api_key = std::string(routing::default_gateway_client_api_key);
            cfg.allow_lan_access = false;
        });
        routing::ClientKeysFile keys;
        routing::ensure_primary_client_key(keys.keys, routing::default_gateway_client_api_key);
        ASSERT_TRUE(routing::save_client_keys(config_dir(), keys));
    }
};

// Three setups run on one folder, each starting from what the previous step stored: the built-in
// key is replaced, the generated key is reused, and a short key of the user's own is kept.
TEST_F(CliTeam, SetupStoresTheLanSettingsAndPrintsTheGuide) {
    IN_PRIVATE_NETWORK("lo");
    store_builtin_keys();
    CliRun first = run_cli({"team", "setup", "--port", "18455"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    Lines lines = lines_of(first.out);
    // Fatal on purpose, because lines[3] is read next.
    ASSERT_GE(lines.size(), 4u) << first.out;
    const std::string prefix = "  gateway_client_api_key = ";
    ASSERT_TRUE(lines[3].starts_with(prefix + "vorn-")) << lines[3];
    const std::string key = lines[3].substr(prefix.size());
    // "vorn-" has 5 characters and 32 hex digits follow, 37 in all. The search on the next line
    // starts at index 5 to skip the prefix, whose letters are not hex digits.
    EXPECT_EQ(key.size(), 37u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 5), std::string::npos) << key;
    EXPECT_EQ(lines, guide(config_file().string(), {"已自动生成强客户端密钥（请妥善保存，分发给内网员工）：", prefix + key},
                           {"http://127.0.0.1:18455"}));
    // The search starts just behind the first printed key, so a hit would be a second copy of it.
    EXPECT_EQ(first.out.find(key, first.out.find(prefix) + prefix.size() + key.size()), std::string::npos)
        << "the key is printed once, never inside a shell line";

    routing::AppConfig cfg = stored();
    EXPECT_TRUE(cfg.allow_lan_access);
    EXPECT_EQ(cfg.port, 18455);
    EXPECT_EQ(cfg.gateway_client_api_key, key);
    // The built-in key was stored in two places, the configuration and the client key store. Both
    // must now hold the same new key.
    EXPECT_EQ(primary_client_key(), key);
    const std::string text = config_text();
    EXPECT_NE(text.find("allow_lan_access = true"), std::string::npos);
    EXPECT_NE(text.find("port = 18455"), std::string::npos);

    // Again without --port: the key is reused and shown masked, the stored port kept.
    CliRun second = run_cli({"team", "setup"});
    ASSERT_EQ(second.status, 0) << second.err;
    // The mask shows the first four characters, four stars and the last four: of 37 characters,
    // substr(33) leaves indexes 33 to 36.
    EXPECT_EQ(lines_of(second.out),
              guide(config_file().string(), {"复用已有客户端密钥: " + key.substr(0, 4) + "****" + key.substr(33)},
                    {"http://127.0.0.1:18455"}));
    EXPECT_EQ(stored().gateway_client_api_key, key);
    EXPECT_EQ(stored().port, 18455);

    // A short own key is kept and shown as stars; LAN access is turned on, never off.
    edit_config([](routing::AppConfig& cfg) {
        // Eight characters are the edge of the mask: the first four and the last four together
        // would be the whole key, so eight stars are expected instead.
        cfg.gateway_client_api_key = "abcd1234";
        cfg.allow_lan_access = false;
        // Differs from the port of the earlier runs, so the printed address shows that the stored
        // port was read again.
        cfg.port = 18000;
    });
    CliRun own = run_cli({"team", "setup"});
    ASSERT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(lines_of(own.out),
              guide(config_file().string(), {"复用已有客户端密钥: ********"}, {"http://127.0.0.1:18000"}));
    EXPECT_TRUE(stored().allow_lan_access);
    EXPECT_EQ(stored().gateway_client_api_key, "abcd1234");
}

TEST_F(CliTeam, EveryLanAddressGetsABlockBeforeLoopback) {
    IN_PRIVATE_NETWORK("veth");
    CliRun r = run_cli({"team", "setup", "--port", "18455"});
    ASSERT_EQ(r.status, 0) << r.err;
    Lines headings;
    // Every address has two headings, one per client kind. Keeping only the Claude Code one counts
    // each address once.
    for (const auto& line : lines_of(r.out))
        if (line.starts_with("# 内网地址 ") && line.ends_with("Claude Code")) headings.push_back(line);
    EXPECT_EQ(headings, (Lines{"# 内网地址 http://10.9.0.1:18455 \u2014 Claude Code",
                               "# 内网地址 http://10.9.0.2:18455 \u2014 Claude Code",
                               "# 内网地址 http://127.0.0.1:18455 \u2014 Claude Code"}));
}

// Follows the guide as an employee would: the exported values are taken from the printed text and
// used against a gateway started from the stored settings.
TEST_F(CliTeam, TheGatewayAnswersTheClientsSetUpAsPrinted) {
    IN_PRIVATE_NETWORK("lo");
    FakeUpstream upstream(runtime_);
    init_provider_on(upstream);
    // A fatal failure inside a helper returns only from that helper, so the case has to stop here
    // itself.
    if (HasFatalFailure()) return;
    store_builtin_keys();
    CliRun setup = run_cli({"team", "setup", "--port", "18455"});
    ASSERT_EQ(setup.status, 0) << setup.err;
    const std::string key = stored().gateway_client_api_key;

    // The values of the 127.0.0.1 block, with <KEY> replaced as the guide says.
    std::map<std::string, std::string> values;
    // "export " takes 7 characters, so the name runs from index 7 to the equals sign: in "export
    // OPENAI_API_KEY=<KEY>" that sign is at 21 and the name is 14 long. With the "lo" layout there
    // is one address block, so no value overwrites another.
    for (const auto& line : lines_of(setup.out)) {
        if (!line.starts_with("export ")) continue;
        auto eq = line.find('=');
        std::string value = line.substr(eq + 1);
        if (value == "<KEY>") value = key;
        values[line.substr(7, eq - 7)] = value;
    }
    ASSERT_EQ(values["ANTHROPIC_BASE_URL"], "http://127.0.0.1:18455");

    // No port is passed, so the gateway has to take 18455 from what setup stored.
    ServeProcess serve({"--lan"});
    ASSERT_TRUE(wait_healthy(values["ANTHROPIC_BASE_URL"]));
    const std::string message = R"({"model":"orvel","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
    const std::string chat = R"({"model":"orvel","messages":[{"role":"user","content":"hi"}]})";
    struct Call {
        std::string url, body, token;
        int status;
    };
    const std::string messages_url = values["ANTHROPIC_BASE_URL"] + "/v1/messages";
    const std::string chat_url = values["OPENAI_BASE_URL"] + "/chat/completions";
    // Both protocols are tried with the key from the guide, with none, and with the built-in key,
    // which setup has replaced and which must no longer open the gateway.
    const Call calls[] = {
        {messages_url, message, values["ANTHROPIC_AUTH_TOKEN"], 200},
        {chat_url, chat, values["OPENAI_API_KEY"], 200},
        {messages_url, message, "", 401},
        {chat_url, chat, "", 401},
        {messages_url, message, std::string(routing::default_gateway_client_api_key), 401},
        {chat_url, chat, std::string(routing::default_gateway_client_api_key), 401},
    };
    for (const auto& c : calls) {
        std::vector<std::pair<std::string, std::string>> headers;
        // For an empty token the header is left out altogether, rather than sent as a bare "Bearer
        // ".
        if (!c.token.empty()) headers.emplace_back("authorization", "Bearer " + c.token);
        auto answer = fetch("POST", c.url, c.body, headers);
        ASSERT_TRUE(answer) << c.url;
        EXPECT_EQ(answer->status(), c.status) << c.url << " " << c.token << "\n" << answer->body;
    }
    serve.signal(SIGTERM);
    CliRun r = serve.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    // The upstream gets the provider's key and not the client's, so the gateway swaps the
    // authorization header on the way.
    EXPECT_EQ(upstream.last_request()->headers.get_or("authorization", ""), "Bearer sk-upstream");
}

TEST_F(CliTeam, TheServiceUnitRunsTheGatewayAsThisUserWithThisConfiguration) {
    struct Case {
        std::string what;
        stdfs::path program;
        stdfs::path folder;
    };
    const stdfs::path tools = home() / "my tools %h";
    stdfs::create_directories(tools);
    stdfs::copy_file(cli_binary(), tools / "vorn-cli");
    const Case cases[] = {
        {"the built program", stdfs::canonical(cli_binary()), config_dir()},
        {"a folder with a space and %h", tools / "vorn-cli", home() / "my config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EnvChanges env{{"VORN_CONFIG_DIR", c.folder.string()}};
        CliRun r = run_cli({"team", "service"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        Lines lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 17u) << r.out;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string()), 2);
        EXPECT_EQ(lines[0], "# 保存为 /etc/systemd/system/vorn-gateway.service，然后执行：");
        EXPECT_EQ(lines[8], "User=" + user_name());
        EXPECT_TRUE(lines[9].starts_with("ExecStart=")) << lines[9];
        EXPECT_TRUE(lines[9].ends_with(" serve --lan")) << lines[9];
        EXPECT_EQ(lines[16], "WantedBy=multi-user.target");
        // The exact text is compared for this case only. The folder with a space is left to the
        // general checks above and to systemd-analyze below.
        if (c.what == "the built program") {
            EXPECT_EQ(lines[9], "ExecStart=" + c.program.string() + " serve --lan");
            EXPECT_EQ(lines[10], "WorkingDirectory=" + c.folder.string());
            EXPECT_EQ(lines[11], "Environment=\"VORN_CONFIG_DIR=" + c.folder.string() + "\"");
        }

        // edit_config works on the fixture's own folder, so only the round using that folder can
        // show that the unit does not depend on the stored port and key.
        if (c.folder == config_dir()) {
            // The stored port and key change nothing.
            edit_config([](routing::AppConfig& cfg) {
                cfg.port = 18777;
                cfg.gateway_client_api_key = "another-key-entirely";
            });
            CliRun again = run_cli({"team", "service"}, env);
            EXPECT_EQ(again.out, r.out);
        }

        // systemd reads it as written: the program and the folder as they are.
        const stdfs::path unit = home() / "vorn-gateway.service";
        {
            // The temporary stream is closed at the end of the statement, so the file is complete
            // before systemd-analyze reads it.
            std::ofstream(unit, std::ios::binary) << r.out;
        }
        auto verified = core::process::run({"systemd-analyze", "verify", unit.string()});
        ASSERT_TRUE(verified) << verified.error().chain();
        EXPECT_EQ(verified->exit_code, 0) << verified->err.bytes();
        // The verifier can warn and still exit with 0, so its error output must be empty as well.
        EXPECT_EQ(verified->err.bytes(), "");
    }
}

TEST_F(CliTeam, AConfigurationFolderBelowAFileFailsBeforeAnythingIsPrinted) {
    // Creating a folder below a regular file fails for every user, root included, which a folder
    // without write permission would not guarantee.
    std::ofstream(home() / "a-file") << "x";
    const EnvChanges env{{"VORN_CONFIG_DIR", (home() / "a-file" / "cfg").string()}};
    for (const Lines& args : {Lines{"team", "setup"}, Lines{"team", "service"}}) {
        SCOPED_TRACE(args[1]);
        CliRun r = run_cli(args, env);
        EXPECT_EQ(r.status, 1);
        // Nothing on standard output means that no part of a guide or unit was printed before the
        // error.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace vorn::test
