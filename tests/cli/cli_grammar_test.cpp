// The command line converted in process: what each accepted line becomes, and which lines
// the parser answers by itself with which status and on which stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/command_line.hpp"

namespace vorn::cli {
namespace {

struct Parsed {
    std::optional<Cli> cli;
    int status = -1;
    std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
    std::ostringstream out, err;
    auto r = parse_command_line(args, out, err);
    Parsed p;
    p.out = out.str();
    p.err = err.str();
    if (auto* c = std::get_if<Cli>(&r)) p.cli = *c;
    else p.status = std::get<ParseExit>(r).status;
    return p;
}

command::Serve serve_on_port(std::uint16_t port) {
    command::Serve s;
    s.port = port;
    return s;
}

struct Accepted {
    std::vector<std::string> args;
    Cli expected;
};

TEST(CliGrammar, AcceptedLinesBecomeTheirCommand) {
    const std::vector<Accepted> cases = {
        {{"init", "--base-url", "https://h/v1/", "--api-key", "", "--model", "m"},
         {command::Init{"https://h/v1/", "", "m"}}},
        {{"init", "--base-url", "http://user@[::1]:8080", "--api-key", "k", "--model", " m "},
         {command::Init{"http://user@[::1]:8080", "k", " m "}}},
        {{"status"}, {command::Status{}}},
        {{"serve"}, {command::Serve{}}},
        {{"serve", "--port", "0"}, {serve_on_port(0)}},
        {{"serve", "--port", "65535", "--host", " ::1", "--lan", "--webui", "--webui-port", "9000"},
         {command::Serve{" ::1", 65535, true, true, 9000}}},
        {{"serve", "--port=8080"}, {serve_on_port(8080)}},
        {{"webui", "on"}, {command::Webui{webui_action::On{}}}},
        {{"webui", "on", "--port", "9000"}, {command::Webui{webui_action::On{9000}}}},
        {{"webui", "off"}, {command::Webui{webui_action::Off{}}}},
        {{"webui", "status"}, {command::Webui{webui_action::Status{}}}},
        {{"test"}, {command::Test{}}},
        {{"me", "status"}, {command::Me{me_action::Status{}}}},
        {{"me", "send", "hello"}, {command::Me{me_action::Send{"hello", false, "zh", std::nullopt}}}},
        {{"me", "send", "hello", "--lang", "fr", "--auto-write", "--project", "p"},
         {command::Me{me_action::Send{"hello", true, "fr", "p"}}}},
        {{"me", "run", "git status", "--open", "out.txt"},
         {command::Me{me_action::Run{"git status", std::nullopt, "out.txt"}}}},
        {{"env", "status"}, {command::Env{env_action::Status{}}}},
        {{"env", "install", "--start-gateway"}, {command::Env{env_action::Install{true}}}},
        {{"env", "repair", "--start-gateway"}, {command::Env{env_action::Repair{true}}}},
        {{"env", "uninstall"}, {command::Env{env_action::Uninstall{}}}},
        {{"env", "print"}, {command::Env{env_action::Print{}}}},
        {{"env", "profiles"}, {command::Env{env_action::Profiles{}}}},
        {{"env", "apply", "claude-code"}, {command::Env{env_action::Apply{"claude-code", false}}}},
        {{"skill", "search", "git"}, {command::Skill{skill_action::Search{"git"}}}},
        {{"skill", "list"}, {command::Skill{skill_action::List{}}}},
        {{"skill", "info", "a__b"}, {command::Skill{skill_action::Info{"a__b"}}}},
        {{"skill", "install", "a__b"}, {command::Skill{skill_action::Install{"a__b"}}}},
        {{"skill", "uninstall", "a__b"}, {command::Skill{skill_action::Uninstall{"a__b"}}}},
        {{"skill", "mount", "a__b"}, {command::Skill{skill_action::Mount{"a__b", "both"}}}},
        {{"skill", "mount", "a__b", "--target", "Whatever"}, {command::Skill{skill_action::Mount{"a__b", "Whatever"}}}},
        {{"skill", "suggest"}, {command::Skill{skill_action::Suggest{}}}},
        {{"team", "setup"}, {command::Team{team_action::Setup{}}}},
        {{"team", "setup", "--port", "18000"}, {command::Team{team_action::Setup{18000}}}},
        {{"team", "service"}, {command::Team{team_action::Service{}}}},
    };
    for (const Accepted& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += "[" + a + "]";
        Parsed p = parse(c.args);
        ASSERT_TRUE(p.cli) << line << "\n" << p.err;
        EXPECT_EQ(*p.cli, c.expected) << line;
        EXPECT_EQ(p.out, "") << line;
        EXPECT_EQ(p.err, "") << line;
    }
}

TEST(CliGrammar, RejectedLinesExitTwoWithTheErrorOnStandardError) {
    const std::vector<std::vector<std::string>> cases = {
        {"serve", "--port", "65536"}, {"serve", "--port", "-1"},   {"serve", "--port", "0x50"},
        {"serve", "--port", "0100"},  {"serve", "--port", "+80"},  {"serve", "--port", "eighty"},
        {"serve", "--port", ""},      {"serve", "--port"},         {"serve", "--lan", "x"},
        {"serve", "--lan=false"},     {"serve", "--webui-port", "70000"}, {"webui", "on", "--port", "0x10"},
        {"team", "setup", "--port", "99999"}, {"me", "run", "git", "status"}, {"me", "send"},
        {"me", "send", "--lang"},     {"env", "apply"},            {"skill", "info"},
        {"frobnicate"},               {"status", "extra"},         {"init", "--bogus"},
        {"webui", "x"},               {"status", "init"},          {"serve", "--port", "1", "--port", "2"},
        {"init"},                     {"init", "--base-url", "https://h", "--api-key", "k"},
        {"init", "--base-url", "h.test/v1", "--api-key", "k", "--model", "m"},
        {"init", "--base-url", " https://h", "--api-key", "k", "--model", "m"},
        {"init", "--base-url", "https://", "--api-key", "k", "--model", "m"},
        {"init", "--base-url", "https://:8080/v1", "--api-key", "k", "--model", "m"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += "[" + a + "]";
        Parsed p = parse(args);
        EXPECT_FALSE(p.cli) << line;
        EXPECT_EQ(p.status, 2) << line;
        EXPECT_EQ(p.out, "") << line;
        EXPECT_NE(p.err.find("Usage: vorn-cli"), std::string::npos) << line << "\n" << p.err;
    }
}

TEST(CliGrammar, BareGroupsShowTheirHelpOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {{}, "Usage: vorn-cli [OPTIONS] SUBCOMMAND", "team"},
        {{"webui"}, "Usage: vorn-cli webui [OPTIONS] SUBCOMMAND", "查看当前 WebUI 开关、端口与访问地址"},
        {{"me"}, "Usage: vorn-cli me [OPTIONS] SUBCOMMAND", "发一条消息给小vo（走模型；长写入请用 run）"},
        {{"env"}, "Usage: vorn-cli env [OPTIONS] SUBCOMMAND", "profiles"},
        {{"skill"}, "Usage: vorn-cli skill [OPTIONS] SUBCOMMAND", "基于项目上下文推荐技能"},
        {{"team"}, "Usage: vorn-cli team [OPTIONS] SUBCOMMAND", "仅打印 Linux systemd 服务单元（用于服务器常驻）"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, 2) << c.usage;
        EXPECT_EQ(p.out, "");
        EXPECT_NE(p.err.find(c.usage), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(c.listed), std::string::npos) << p.err;
        EXPECT_EQ(p.err.find("error:"), std::string::npos) << p.err;
    }
}

TEST(CliGrammar, RootHelpListsTheNineCommandsInOrder) {
    Parsed p = parse({"--help"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_NE(p.out.find("VORN vo gateway CLI"), std::string::npos);
    std::size_t at = p.out.find("Subcommands:");
    ASSERT_NE(at, std::string::npos);
    for (const char* name : {"init", "status", "serve", "webui", "test", "me", "env", "skill", "team"}) {
        std::size_t found = p.out.find(std::string("\n  ") + name + " ", at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found + 1;
    }
}

// Every entry a help screen lists (an option, a positional argument, a subcommand) and the
// description beside it or on the next line; CLI11 puts it there when the entry is long.
std::vector<std::pair<std::string, std::string>> help_entries(const std::string& help) {
    std::vector<std::string> lines;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::pair<std::string, std::string>> entries;
    bool listing = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!line.empty() && line[0] != ' ') {
            listing = line == "Options:" || line == "Positionals:" || line == "Subcommands:";
            continue;
        }
        if (!listing || line.size() < 3 || line[2] == ' ') continue;
        const auto gap = line.find("  ", 2);
        std::string description = gap == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', gap));
        if (description.empty() && i + 1 < lines.size() && lines[i + 1].starts_with("        "))
            description = lines[i + 1].substr(lines[i + 1].find_first_not_of(' '));
        entries.emplace_back(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2), description);
    }
    return entries;
}

TEST(CliGrammar, EveryCommandAndOptionHasADescriptionInTheProgramsLanguage) {
    const std::vector<std::vector<std::string>> commands = {
        {},
        {"init"}, {"status"}, {"serve"}, {"test"},
        {"webui"}, {"webui", "on"}, {"webui", "off"}, {"webui", "status"},
        {"me"}, {"me", "status"}, {"me", "send"}, {"me", "run"},
        {"env"}, {"env", "status"}, {"env", "install"}, {"env", "repair"}, {"env", "uninstall"},
        {"env", "print"}, {"env", "profiles"}, {"env", "apply"},
        {"skill"}, {"skill", "search"}, {"skill", "list"}, {"skill", "info"}, {"skill", "install"},
        {"skill", "uninstall"}, {"skill", "mount"}, {"skill", "suggest"},
        {"team"}, {"team", "setup"}, {"team", "service"},
    };
    for (auto args : commands) {
        std::string name = "vorn-cli";
        for (const auto& a : args) name += " " + a;
        args.push_back("--help");
        Parsed p = parse(args);
        ASSERT_EQ(p.status, 0) << name;
        const auto entries = help_entries(p.out);
        EXPECT_FALSE(entries.empty()) << name << "\n" << p.out;
        for (const auto& [entry, description] : entries) {
            // Chinese, as the rest of the program's texts: at least one character beyond ASCII.
            const bool own_language = std::any_of(description.begin(), description.end(),
                                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
            EXPECT_TRUE(own_language) << name << ": " << entry << " has no description (\"" << description << "\")\n"
                                      << p.out;
        }
    }
}

TEST(CliGrammar, HelpAndVersionGoToStandardOutputWithStatusZero) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--version"}, "vorn-cli 1.2.4\n"},
        {{"-V"}, "vorn-cli 1.2.4\n"},
    };
    for (const auto& [args, expected] : cases) {
        Parsed p = parse(args);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out, expected);
        EXPECT_EQ(p.err, "");
    }
    const std::vector<std::pair<std::vector<std::string>, std::string>> helps = {
        {{"-h"}, "Usage: vorn-cli [OPTIONS] SUBCOMMAND"},
        {{"me", "--help"}, "Usage: vorn-cli me [OPTIONS] SUBCOMMAND"},
        {{"me", "send", "--help"}, "Usage: vorn-cli me send [OPTIONS] MESSAGE"},
        {{"serve", "-h"}, "--webui-port WEBUI_PORT"},
        {{"skill", "mount", "--help"}, "--target TARGET"},
        {{"env", "install", "--help"}, "网关未运行时自动在后台启动 vorn-cli serve"},
    };
    for (const auto& [args, expected] : helps) {
        Parsed p = parse(args);
        EXPECT_EQ(p.status, 0) << expected;
        EXPECT_NE(p.out.find(expected), std::string::npos) << p.out;
        EXPECT_EQ(p.err, "");
    }
}

}  // namespace
}  // namespace vorn::cli
