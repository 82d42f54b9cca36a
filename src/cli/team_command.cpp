// `team`: this machine as the gateway of a team on the local network (`team setup`), and the
// systemd unit that keeps it running (`team service`). Neither starts anything.

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "core/fs/files.hpp"
#include "core/process/pid.hpp"
#include "core/text/text.hpp"
#include "gateway/server/lan_addresses.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/settings/config_update.hpp"
#include "routing/settings/lan_key.hpp"
#include "routing/stores/client_key_store.hpp"

namespace vorn::cli {

namespace {

namespace stdfs = std::filesystem;

// The lines of one address's block: Claude Code, then Codex and other OpenAI-style clients.
void print_address_block(const std::string& url) {
    print_line("");
    print_line("# 内网地址 " + url + " \u2014 Claude Code");
    print_line("export ANTHROPIC_BASE_URL=" + url);
    print_line("export ANTHROPIC_AUTH_TOKEN=<KEY>");
    print_line("# 内网地址 " + url + "/v1 \u2014 Codex / OpenAI 兼容");
    print_line("export OPENAI_BASE_URL=" + url + "/v1");
    print_line("export OPENAI_API_KEY=<KEY>");
}

core::Status run_setup(const team_action::Setup& options, const CommandContext& context) {
    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));
    routing::AppConfig& cfg = loaded->config;
    const routing::AppConfig read = cfg;
    const core::os::ConfigPaths& paths = loaded->paths;

    if (options.port) cfg.port = *options.port;
    cfg.allow_lan_access = true;
    // Other machines will reach this gateway: it never keeps an empty or the built-in key.
    const std::optional<std::string> generated = routing::settings::strengthen_gateway_key(cfg);
    // Only the fields changed here go onto the file as it is now.
    auto saved = routing::settings::save_config_change(paths, read, cfg);
    if (!saved) return core::fail(std::move(saved.error()));
    cfg = std::move(*saved);
    // A primary client key still holding the built-in key follows the gateway key.
    routing::ClientKeysFile keys = routing::load_client_keys(paths.config_dir);
    if (routing::settings::rekey_builtin_primary(keys.keys, cfg.gateway_client_api_key)) {
        if (auto saved = routing::save_client_keys(paths.config_dir, keys); !saved) return saved;
    }

    std::vector<std::string> addresses = gateway::list_lan_addresses();
    addresses.emplace_back("127.0.0.1");

    print_line("=== VORN 企业内网部署 ===");
    print_line("配置文件: " + core::fs::display(paths.config_file));
    if (generated) {
        print_line("已自动生成强客户端密钥（请妥善保存，分发给内网员工）：");
        print_line("  gateway_client_api_key = " + *generated);
    } else {
        print_line("复用已有客户端密钥: " + core::text::mask_api_key(cfg.gateway_client_api_key));
    }
    print_line("");
    print_line("员工端接入（内网每台机器执行，把 <KEY> 换成上面的 gateway_client_api_key）：");
    for (const std::string& address : addresses)
        print_address_block("http://" + address + ":" + std::to_string(cfg.port));
    print_line("");
    print_line("启动网关（本机）：vorn-cli serve --lan");
    print_line("或安装为系统服务常驻：vorn-cli team service");
    return core::ok();
}

// A value as systemd reads it: every "%" doubled, since it expands "%" specifiers.
std::string systemd_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// A double-quoted systemd word: '"' and '\' escaped with a backslash, "%" doubled.
std::string systemd_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// The program path of ExecStart: quoted when it holds white space, a quote or a backslash.
std::string systemd_program(std::string_view path) {
    for (char c : path)
        if (c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '\\') return systemd_quoted(path);
    return systemd_escaped(path);
}

// The user this program runs as: its name, else the numeric id.
std::string running_user() {
    const uid_t uid = ::geteuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

core::Status run_service(const CommandContext& context) {
    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));

    auto self = core::process::exe_path(core::process::current_pid());
    const std::string program = self ? core::fs::display(*self) : std::string("vorn-cli");
    std::error_code ec;
    // systemd takes only absolute folders.
    const stdfs::path folder = stdfs::absolute(loaded->paths.config_dir, ec);
    const std::string folder_text = ec ? std::string("$HOME/.vorn") : core::fs::display(folder);

    print_line("# 保存为 /etc/systemd/system/vorn-gateway.service，然后执行：");
    print_line("#   sudo systemctl daemon-reload && sudo systemctl enable --now vorn-gateway");
    print_line("[Unit]");
    print_line("Description=VORN 内网 AI 网关");
    print_line("After=network.target");
    print_line("");
    print_line("[Service]");
    print_line("Type=simple");
    // The gateway runs as the user who prepared it, with the configuration `team setup` wrote.
    print_line("User=" + systemd_escaped(running_user()));
    print_line("ExecStart=" + systemd_program(program) + " serve --lan");
    print_line("WorkingDirectory=" + systemd_escaped(folder_text));
    print_line("Environment=" + systemd_quoted("VORN_CONFIG_DIR=" + folder_text));
    print_line("Restart=on-failure");
    print_line("RestartSec=5");
    print_line("");
    print_line("[Install]");
    print_line("WantedBy=multi-user.target");
    return core::ok();
}

}  // namespace

core::Status run_team(const command::Team& options, const CommandContext& context) {
    if (const auto* setup = std::get_if<team_action::Setup>(&options.action)) return run_setup(*setup, context);
    return run_service(context);
}

}  // namespace vorn::cli
