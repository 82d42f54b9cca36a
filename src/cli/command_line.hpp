#pragma once
// The command line of vorn-cli: nine commands, their nested actions and options, and the
// parsed form every command takes its inputs from.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::cli {

// The program's name, version and about line as the help and version output show them.
inline constexpr std::string_view program_name = "vorn-cli";
inline constexpr std::string_view program_version = "1.2.4";
inline constexpr std::string_view program_about = "VORN vo gateway CLI";

namespace webui_action {
struct On {
    std::optional<std::uint16_t> port;
    bool operator==(const On&) const = default;
};
struct Off {
    bool operator==(const Off&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
}  // namespace webui_action
using WebuiAction = std::variant<webui_action::On, webui_action::Off, webui_action::Status>;

namespace me_action {
struct Status {
    bool operator==(const Status&) const = default;
};
struct Send {
    std::string message;
    bool auto_write = false;
    std::string lang = "zh";
    std::optional<std::string> project;
    bool operator==(const Send&) const = default;
};
struct Run {
    std::string command;
    std::optional<std::string> project;
    std::optional<std::string> open;
    bool operator==(const Run&) const = default;
};
}  // namespace me_action
using MeAction = std::variant<me_action::Status, me_action::Send, me_action::Run>;

namespace env_action {
struct Status {
    bool operator==(const Status&) const = default;
};
struct Install {
    bool start_gateway = false;
    bool operator==(const Install&) const = default;
};
struct Repair {
    bool start_gateway = false;
    bool operator==(const Repair&) const = default;
};
struct Uninstall {
    bool operator==(const Uninstall&) const = default;
};
struct Print {
    bool operator==(const Print&) const = default;
};
struct Profiles {
    bool operator==(const Profiles&) const = default;
};
struct Apply {
    std::string profile;
    bool start_gateway = false;
    bool operator==(const Apply&) const = default;
};
}  // namespace env_action
using EnvAction = std::variant<env_action::Status, env_action::Install, env_action::Repair, env_action::Uninstall,
                               env_action::Print, env_action::Profiles, env_action::Apply>;

namespace skill_action {
struct Search {
    std::string keyword;
    bool operator==(const Search&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Info {
    std::string skill_id;
    bool operator==(const Info&) const = default;
};
struct Install {
    std::string skill_id;
    bool operator==(const Install&) const = default;
};
struct Uninstall {
    std::string skill_id;
    bool operator==(const Uninstall&) const = default;
};
struct Mount {
    std::string skill_id;
    std::string target = "both";
    bool operator==(const Mount&) const = default;
};
struct Suggest {
    bool operator==(const Suggest&) const = default;
};
}  // namespace skill_action
using SkillAction = std::variant<skill_action::Search, skill_action::List, skill_action::Info, skill_action::Install,
                                 skill_action::Uninstall, skill_action::Mount, skill_action::Suggest>;

namespace team_action {
struct Setup {
    std::optional<std::uint16_t> port;
    bool operator==(const Setup&) const = default;
};
struct Service {
    bool operator==(const Service&) const = default;
};
}  // namespace team_action
using TeamAction = std::variant<team_action::Setup, team_action::Service>;

namespace command {
struct Init {
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    bool operator==(const Init&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Serve {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool lan = false;
    bool webui = false;
    std::optional<std::uint16_t> webui_port;
    bool operator==(const Serve&) const = default;
};
struct Webui {
    WebuiAction action;
    bool operator==(const Webui&) const = default;
};
struct Test {
    bool operator==(const Test&) const = default;
};
struct Me {
    MeAction action;
    bool operator==(const Me&) const = default;
};
struct Env {
    EnvAction action;
    bool operator==(const Env&) const = default;
};
struct Skill {
    SkillAction action;
    bool operator==(const Skill&) const = default;
};
struct Team {
    TeamAction action;
    bool operator==(const Team&) const = default;
};
}  // namespace command

// In the order of the help listing.
using CliCommand = std::variant<command::Init, command::Status, command::Serve, command::Webui, command::Test,
                                command::Me, command::Env, command::Skill, command::Team>;

struct Cli {
    CliCommand subcommand;
    bool operator==(const Cli&) const = default;
};

// The parser answered by itself (help, version, or a rejected command line) and printed its
// output; the process ends with this status (0 for help and version, 2 otherwise).
struct ParseExit {
    int status = 0;
};

// Parses the arguments (without the program path). Help and the version go to `out`; usage
// errors, and the help of a command that needs a nested command but was given nothing more,
// go to `err`.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                std::ostream& err);

}  // namespace vorn::cli
