#include "cli/command_line.hpp"

#include "routing/settings/provider_checks.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <memory>
#include <ostream>
#include <utility>

namespace vorn::cli {

namespace {

// Ports are decimal only: digits, no sign, no leading zero (so "0x50" and "0100" are refused),
// from 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string check_base_url_text(const std::string& text) {
    auto problem = routing::settings::check_base_url(text);
    return problem ? *problem : std::string();
}

std::string check_port(const std::string& text) {
    if (parse_port(text)) return {};
    return "Value " + text + " is not a port number (a decimal number from 0 to 65535)";
}

// One option's text and whether it was given (an option with a default always has a value).
struct Text {
    std::string value;
    CLI::Option* option = nullptr;
    bool defaulted = false;

    std::optional<std::string> get() const {
        if (option == nullptr || (option->count() == 0 && !defaulted)) return std::nullopt;
        return value;
    }
};

struct Port {
    std::string value;
    CLI::Option* option = nullptr;

    std::optional<std::uint16_t> get() const {
        if (option == nullptr || option->count() == 0) return std::nullopt;
        return parse_port(value);
    }
};

// Everything the parser fills in, one member per argument id of each command.
struct Matches {
    Text init_base_url, init_api_key, init_model;
    Text serve_host;
    Port serve_port, serve_webui_port;
    bool serve_lan = false, serve_webui = false;
    Port webui_on_port;
    Text me_send_message, me_send_lang, me_send_project;
    bool me_send_auto_write = false;
    Text me_run_command, me_run_project, me_run_open;
    bool env_install_start_gateway = false, env_repair_start_gateway = false, env_apply_start_gateway = false;
    Text env_apply_profile;
    Text skill_search_keyword, skill_info_id, skill_install_id, skill_uninstall_id, skill_mount_id, skill_mount_target;
    Port team_setup_port;
};

void text_option(CLI::App& app, std::string_view flag, std::string_view value_name, Text& slot,
                 std::string_view help = {}) {
    slot.option = app.add_option(std::string(flag), slot.value, std::string(help));
    slot.option->type_name(std::string(value_name));
}

void text_option_with_default(CLI::App& app, std::string_view flag, std::string_view value_name, Text& slot,
                              std::string_view default_value, std::string_view help = {}) {
    slot.value = std::string(default_value);
    slot.defaulted = true;
    text_option(app, flag, value_name, slot, help);
    slot.option->default_str(std::string(default_value));
}

// A positional argument shows as its value name (the id names only the field it fills).
void positional(CLI::App& app, std::string_view value_name, Text& slot, std::string_view help = {}) {
    slot.option = app.add_option(std::string(value_name), slot.value, std::string(help));
    slot.option->type_name("");
    slot.option->required();
}

void port_option(CLI::App& app, std::string_view flag, std::string_view value_name, Port& slot,
                 std::string_view help = {}) {
    slot.option = app.add_option(std::string(flag), slot.value, std::string(help));
    slot.option->type_name(std::string(value_name));
    slot.option->check(CLI::Validator(check_port, ""));
}

void flag(CLI::App& app, std::string_view name, bool& slot, std::string_view help = {}) {
    app.add_flag(std::string(name), slot, std::string(help))->disable_flag_override();
}

CLI::App& command(CLI::App& parent, std::string_view name, std::string_view help = {}) {
    return *parent.add_subcommand(std::string(name), std::string(help));
}

// A command that only groups nested commands: exactly one of them is required.
CLI::App& group(CLI::App& parent, std::string_view name, std::string_view help = {}) {
    CLI::App& g = command(parent, name, help);
    g.require_subcommand(1);
    return g;
}

void add_subcommands(CLI::App& root, Matches& m) {
    {
        CLI::App& init = command(root, "init", "添加一个 OpenAI 兼容的模型配置并设为当前使用（三个选项都必填）");
        text_option(init, "--base-url", "BASE_URL", m.init_base_url,
                    "上游地址，以 http:// 或 https:// 开头并带主机名，如 https://api.example.com/v1");
        m.init_base_url.option->required()->check(CLI::Validator(check_base_url_text, ""));
        text_option(init, "--api-key", "API_KEY", m.init_api_key, "上游 API Key（无需密钥的本地服务可写 \"\"）");
        m.init_api_key.option->required();
        text_option(init, "--model", "MODEL", m.init_model, "上游模型名");
        m.init_model.option->required();
    }
    command(root, "status", "查看配置文件、监听地址与各模型配置（密钥已打码）");
    {
        CLI::App& serve = command(root, "serve", "在前台运行网关，Ctrl+C 停止");
        text_option(serve, "--host", "HOST", m.serve_host, "监听地址（写入配置；默认取配置 host，初始 127.0.0.1）");
        port_option(serve, "--port", "PORT", m.serve_port, "网关端口（写入配置；默认取配置 port，初始 8787）");
        flag(serve, "--lan", m.serve_lan, "绑定 0.0.0.0，允许局域网访问；非回环绑定时强制要求客户端 API Key");
        flag(serve, "--webui", m.serve_webui, "启动局域网 WebUI（仅本次运行生效，不写入配置）");
        port_option(serve, "--webui-port", "WEBUI_PORT", m.serve_webui_port,
                    "WebUI 监听端口（仅本次运行生效；默认取配置 webui_port，初始 8788）");
    }
    {
        CLI::App& webui = group(root, "webui", "管理 WebUI 配置开关（持久化；GUI 启动按此自动监听）");
        CLI::App& on = command(webui, "on", "启用 WebUI（写入配置；GUI 下次启动自动监听）");
        port_option(on, "--port", "PORT", m.webui_on_port, "WebUI 监听端口（默认沿用配置）");
        command(webui, "off", "关闭 WebUI（写入配置）");
        command(webui, "status", "查看当前 WebUI 开关、端口与访问地址");
    }
    command(root, "test", "向每个模型配置发一条小请求，逐个打印是否可用及原因");
    {
        CLI::App& me = group(root, "me", "小vo / SOUL：无界面发消息（自动检测本机 OS）");
        command(me, "status", "查看当前工作目录与是否有待确认写入");
        CLI::App& send = command(me, "send", "发一条消息给小vo（走模型；长写入请用 run）");
        positional(send, "MESSAGE", m.me_send_message, "用户消息");
        flag(send, "--auto-write", m.me_send_auto_write, "自动同意会改文件的命令（等同 UI「自动同意」）");
        text_option_with_default(send, "--lang", "LANG", m.me_send_lang, "zh", "语言：zh / en（默认 zh）");
        text_option(send, "--project", "PROJECT", m.me_send_project, "切换到指定项目后再发");
        CLI::App& run = command(me, "run", "在小vo 当前工作目录直接跑 shell（不经模型；Win/macOS/Linux 用本机 shell）");
        positional(run, "COMMAND", m.me_run_command,
                   "shell 命令（macOS/Linux 为 bash；Windows 优先 Git Bash，否则 PowerShell）");
        text_option(run, "--project", "PROJECT", m.me_run_project, "切换到指定项目后再跑");
        text_option(run, "--open", "OPEN", m.me_run_open, "跑完后用系统默认应用打开该相对/绝对路径（跨平台）");
    }
    {
        CLI::App& env = group(root, "env", "让 Claude Code / Codex 等客户端走本网关，或恢复原样");
        command(env, "status", "查看各客户端当前的接管状态与环境变量");
        flag(command(env, "install", "接管 Claude Code：写入 env.sh 并在 shell 启动文件中引用"), "--start-gateway",
             m.env_install_start_gateway, "网关未运行时自动在后台启动 vorn-cli serve");
        flag(command(env, "repair", "按当前配置重写接管（端口或密钥变更后）"), "--start-gateway",
             m.env_repair_start_gateway, "网关未运行时自动在后台启动 vorn-cli serve");
        command(env, "uninstall", "撤销全部接管，客户端文件恢复原样");
        command(env, "print", "打印供当前 shell 使用的环境变量（eval \"$(vorn-cli env print)\"）");
        command(env, "profiles", "列出可用的接管配置");
        CLI::App& apply = command(env, "apply", "应用一个接管配置（如 codex）");
        positional(apply, "PROFILE", m.env_apply_profile, "接管配置 ID（见 env profiles）");
        flag(apply, "--start-gateway", m.env_apply_start_gateway, "网关未运行时自动在后台启动 vorn-cli serve");
    }
    {
        CLI::App& skill = group(root, "skill", "技能仓：搜索、安装、挂载技能到 Claude Code / Codex");
        positional(command(skill, "search", "搜索 VORN 技能仓中的技能"), "KEYWORD", m.skill_search_keyword,
                   "关键词（匹配 ID、名称与描述，不区分大小写）");
        command(skill, "list", "列出本地已安装的技能");
        positional(command(skill, "info", "查看技能详情"), "SKILL_ID", m.skill_info_id, "技能 ID（见 skill search）");
        positional(command(skill, "install", "安装技能"), "SKILL_ID", m.skill_install_id, "技能 ID（见 skill search）");
        positional(command(skill, "uninstall", "卸载技能"), "SKILL_ID", m.skill_uninstall_id, "技能 ID（见 skill list）");
        CLI::App& mount = command(skill, "mount", "挂载技能到 Agent");
        positional(mount, "SKILL_ID", m.skill_mount_id, "已安装的技能 ID（见 skill list）");
        text_option_with_default(mount, "--target", "TARGET", m.skill_mount_target, "both",
                                 "挂载到 claude、codex 或 both（默认 both）");
        command(skill, "suggest", "基于项目上下文推荐技能");
    }
    {
        CLI::App& team = group(root, "team", "企业 / 团队内网部署：生成强密钥 + 开启局域网 + 打印员工接入片段");
        CLI::App& setup = command(team, "setup", "配置内网共享网关并打印员工端接入命令");
        port_option(setup, "--port", "PORT", m.team_setup_port, "指定内网监听端口（默认沿用配置端口）");
        command(team, "service", "仅打印 Linux systemd 服务单元（用于服务器常驻）");
    }
}

std::unique_ptr<CLI::App> build_cli_command(Matches& m) {
    auto root = std::make_unique<CLI::App>(std::string(program_about), std::string(program_name));
    // Set before the subcommands are added: each of them takes over the help flag's description.
    root->set_help_flag("-h,--help", "显示帮助并退出");
    root->set_version_flag("-V,--version", std::string(program_name) + " " + std::string(program_version),
                           "显示版本并退出");
    root->require_subcommand(1);
    add_subcommands(*root, m);
    return root;
}

// A conversion that the parser's own checks should have made impossible.
struct ConversionError {
    std::string text;
};

const CLI::App* selected(const CLI::App& app) {
    auto subs = app.get_subcommands();
    return subs.empty() ? nullptr : subs.front();
}

const CLI::App& nested(const CLI::App& app) {
    const CLI::App* sub = selected(app);
    if (sub == nullptr) throw ConversionError{"a subcommand is required but one was not provided"};
    return *sub;
}

[[noreturn]] void unknown(const CLI::App& app) {
    throw ConversionError{"the subcommand '" + app.get_name() + "' wasn't recognized"};
}

std::string required(const Text& t, std::string_view id) {
    auto v = t.get();
    if (!v) throw ConversionError{"the following required argument was not provided: " + std::string(id)};
    return *v;
}

WebuiAction convert_webui(const CLI::App& app, const Matches& m) {
    const std::string& name = app.get_name();
    if (name == "on") return webui_action::On{m.webui_on_port.get()};
    if (name == "off") return webui_action::Off{};
    if (name == "status") return webui_action::Status{};
    unknown(app);
}

MeAction convert_me(const CLI::App& app, const Matches& m) {
    const std::string& name = app.get_name();
    if (name == "status") return me_action::Status{};
    if (name == "send")
        return me_action::Send{required(m.me_send_message, "message"), m.me_send_auto_write,
                               required(m.me_send_lang, "lang"), m.me_send_project.get()};
    if (name == "run")
        return me_action::Run{required(m.me_run_command, "command"), m.me_run_project.get(), m.me_run_open.get()};
    unknown(app);
}

EnvAction convert_env(const CLI::App& app, const Matches& m) {
    const std::string& name = app.get_name();
    if (name == "status") return env_action::Status{};
    if (name == "install") return env_action::Install{m.env_install_start_gateway};
    if (name == "repair") return env_action::Repair{m.env_repair_start_gateway};
    if (name == "uninstall") return env_action::Uninstall{};
    if (name == "print") return env_action::Print{};
    if (name == "profiles") return env_action::Profiles{};
    if (name == "apply") return env_action::Apply{required(m.env_apply_profile, "profile"), m.env_apply_start_gateway};
    unknown(app);
}

SkillAction convert_skill(const CLI::App& app, const Matches& m) {
    const std::string& name = app.get_name();
    if (name == "search") return skill_action::Search{required(m.skill_search_keyword, "keyword")};
    if (name == "list") return skill_action::List{};
    if (name == "info") return skill_action::Info{required(m.skill_info_id, "skill_id")};
    if (name == "install") return skill_action::Install{required(m.skill_install_id, "skill_id")};
    if (name == "uninstall") return skill_action::Uninstall{required(m.skill_uninstall_id, "skill_id")};
    if (name == "mount")
        return skill_action::Mount{required(m.skill_mount_id, "skill_id"), required(m.skill_mount_target, "target")};
    if (name == "suggest") return skill_action::Suggest{};
    unknown(app);
}

TeamAction convert_team(const CLI::App& app, const Matches& m) {
    const std::string& name = app.get_name();
    if (name == "setup") return team_action::Setup{m.team_setup_port.get()};
    if (name == "service") return team_action::Service{};
    unknown(app);
}

Cli convert(const CLI::App& root, const Matches& m) {
    const CLI::App& sub = nested(root);
    const std::string& name = sub.get_name();
    if (name == "init") return Cli{command::Init{m.init_base_url.get(), m.init_api_key.get(), m.init_model.get()}};
    if (name == "status") return Cli{command::Status{}};
    if (name == "serve")
        return Cli{command::Serve{m.serve_host.get(), m.serve_port.get(), m.serve_lan, m.serve_webui,
                                  m.serve_webui_port.get()}};
    if (name == "webui") return Cli{command::Webui{convert_webui(nested(sub), m)}};
    if (name == "test") return Cli{command::Test{}};
    if (name == "me") return Cli{command::Me{convert_me(nested(sub), m)}};
    if (name == "env") return Cli{command::Env{convert_env(nested(sub), m)}};
    if (name == "skill") return Cli{command::Skill{convert_skill(nested(sub), m)}};
    if (name == "team") return Cli{command::Team{convert_team(nested(sub), m)}};
    unknown(sub);
}

// The chain of commands the parser selected, from the root down.
std::vector<const CLI::App*> selected_chain(const CLI::App& root) {
    std::vector<const CLI::App*> chain{&root};
    while (const CLI::App* sub = selected(*chain.back())) chain.push_back(sub);
    return chain;
}

std::string chain_name(const std::vector<const CLI::App*>& chain) {
    std::string name;
    for (const CLI::App* app : chain) {
        if (!name.empty()) name += ' ';
        name += app->get_name();
    }
    return name;
}

void usage_error(std::ostream& err, const std::vector<const CLI::App*>& chain, std::string_view what) {
    const CLI::App& app = *chain.back();
    err << "error: " << what << "\n\n"
        << CLI::Formatter().make_usage(&app, chain_name(chain)) << "\nFor more information, try --help\n";
    err.flush();
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                std::ostream& err) {
    Matches m;
    std::unique_ptr<CLI::App> root = build_cli_command(m);
    // CLI11 takes the arguments last-first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        root->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << root->help();
        out.flush();
        return ParseExit{0};
    } catch (const CLI::CallForAllHelp&) {
        out << root->help("", CLI::AppFormatMode::All);
        out.flush();
        return ParseExit{0};
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        out.flush();
        return ParseExit{0};
    } catch (const CLI::ParseError& e) {
        auto chain = selected_chain(*root);
        const CLI::App& last = *chain.back();
        // A command that needs a nested command, given nothing more, shows its help instead.
        bool bare = args.size() + 1 == chain.size();
        if (bare && last.get_require_subcommand_min() > 0) {
            err << root->help();
            err.flush();
            return ParseExit{2};
        }
        // Words nothing matched are the clearer report (the parser checks for a missing
        // nested command first).
        std::vector<std::string> extras = last.remaining();
        if (!extras.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            std::string what = extras.size() == 1 ? "The following argument was not expected:"
                                                  : "The following arguments were not expected:";
            for (const std::string& x : extras) what += " " + x;
            usage_error(err, chain, what);
            return ParseExit{2};
        }
        usage_error(err, chain, e.what());
        return ParseExit{2};
    }
    try {
        return convert(*root, m);
    } catch (const ConversionError& e) {
        Matches fresh;
        std::unique_ptr<CLI::App> again = build_cli_command(fresh);
        usage_error(err, {again.get()}, e.text);
        return ParseExit{2};
    }
}

}  // namespace vorn::cli
