// The settings page's switches, the web interface settings and the maintenance commands as the
// desktop windows call them.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "commands/command_fixture.hpp"
#include "app/maintenance.hpp"
#include "core/fs/files.hpp"
#include "core/log/capture.hpp"
#include "core/process/env.hpp"
#include "routing/stores/model_registry_store.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::test {
namespace {

namespace stdfs = std::filesystem;

// ConfigAndShareInfo stores this in a provider and then searches the get_config answer for it, so
// it must be a text that nothing else in the answer contains.
constexpr std::string_view provider_key = "sk-desktop-settings-provider-0123456789";

// Loads the settings from the config folder and not from the config held by f.app, so a check
// through it shows what a command saved, not just what it changed in memory.
routing::AppConfig on_disk(CommandFixture& f) {
    return routing::settings::load_or_create_config(vorn::core::os::config_paths_in(f.app.config_dir))->config;
}

// Parent folders are made first because ofstream does not create them. The exact size matters to
// ClearCache, which adds the bytes up.
void write_bytes(const stdfs::path& p, std::size_t n) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(DesktopSettings, MaintenanceRetentionIsCappedAt90) {
    CommandFixture f;
    // 4294967295 is the largest unsigned 32-bit number; it is lowered to 90, not refused, while 0
    // is kept as it is. The -1 further down is a different case, refused as an invalid parameter.
    const std::pair<std::string, std::string> table[] = {
        {"0", "0"}, {"90", "90"}, {"91", "90"}, {"4294967295", "90"}};
    for (const auto& [given, stored] : table) {
        // The command answers with the value it stored, not the one it was given: 91 answers 90.
        EXPECT_EQ(f.answer("set_maintenance_settings", R"({"input":{"log_retention_days":)" + given + "}}"), stored);
        EXPECT_EQ(std::to_string(on_disk(f).log_retention_days), stored);
    }
    // The last row left 90 behind. The input key is in snake case, the answer's key in camel case.
    EXPECT_EQ(f.answer("get_maintenance_settings"), R"({"logRetentionDays":90})");
    EXPECT_EQ(f.answer("set_maintenance_settings", R"({"input":{"log_retention_days":-1}})").rfind(
                  "error: 命令 set_maintenance_settings 的参数 input 无效：", 0),
              0u);
}

TEST(DesktopSettings, SwitchesAndTheirRefusals) {
    CommandFixture f;
    // The capital S alone makes the value invalid, and the stored behaviour must still be StopAll
    // after the refusal.
    auto bad = f.answer("set_quit_behavior", R"({"behavior":"Stop_all"})");
    EXPECT_EQ(bad.rfind("error: 命令 set_quit_behavior 的参数 behavior 无效：", 0), 0u) << bad;
    EXPECT_EQ(on_disk(f).quit_behavior, routing::QuitBehavior::StopAll);
    // A parameter left out gets a message of its own, different from that for an invalid value.
    EXPECT_EQ(f.answer("set_close_to_tray", "{}"), "error: 命令 set_close_to_tray 缺少参数 enabled");

    EXPECT_EQ(f.answer("set_quit_behavior", R"({"behavior":"exit_only"})"), "null");
    EXPECT_EQ(f.answer("set_close_to_tray", R"({"enabled":false})"), "null");
    EXPECT_EQ(f.answer("set_autostart_gateway", R"({"enabled":true})"), "null");
    // The file is read once after all three calls, which also shows that a later save does not
    // undo an earlier one.
    auto saved = on_disk(f);
    EXPECT_EQ(saved.quit_behavior, routing::QuitBehavior::ExitOnly);
    EXPECT_FALSE(saved.close_to_tray);
    EXPECT_TRUE(saved.autostart_gateway);
}

TEST(DesktopSettings, ConfigAndShareInfo) {
    CommandFixture f([](routing::AppConfig& c) {
        routing::ProviderConfig p;
        p.id = "p1";
        p.name = "One";
        p.base_url = "http://127.0.0.1:1/v1";
        p.api_key = std::string(provider_key);
        p.model_name = "m";
        // The spaces are there to be trimmed: the share info must give "alias-one", and give it in
        // place of the model name "m".
        p.model_alias = "  alias-one ";
        p.enabled = true;
        c.providers.push_back(p);
        c.active_provider_id = "p1";
        c.allow_lan_access = false;
        c.port = 43123;
    });
    auto config = core::json::parse(f.answer("get_config"));
    ASSERT_TRUE(config && config->is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : config->as_object()) keys.push_back(k);
    const std::vector<std::string> expected = {
        "host", "port", "failover_enabled", "active_provider_id", "providers", "autostart", "autostart_gateway",
        "quit_behavior", "close_to_tray", "port_fallback_enabled", "port_fallback_ports", "gateway_watchdog_enabled",
        "allow_lan_access", "gateway_client_api_key", "codex_takeover_enabled", "claude_takeover_enabled",
        "auto_takeover_enabled", "active_takeover_ids", "experimental_zen_dismissed", "anthropic_access_mode",
        "overlay", "workspace_rules", "log_retention_days", "webui_enabled", "webui_port",
        "free_models_fetch_and_test", "custom_models_fetch_and_test", "experimental_free_disclaimer_accepted",
        "experimental_free_idle_probe_enabled", "experimental_free_idle_probe_interval_secs",
        "experimental_free_auto_rotate"};
    // The expected list is not sorted, so this fixes the order of the keys as well as their set; a
    // key added to the answer needs its place here.
    EXPECT_EQ(keys, expected);
    // The search runs over the raw answer, so the key is found however deep it is nested.
    EXPECT_EQ(f.answer("get_config").find(provider_key), std::string::npos);

    auto share = core::json::parse(f.answer("get_lan_share_info"));
    ASSERT_TRUE(share);
    // With LAN access off the hosts, the bases and the text to copy are empty, yet the port, the
    // model id and the key are still filled in.
    EXPECT_EQ(core::json::write(*share->find("enabled")), "false");
    EXPECT_EQ(core::json::write(*share->find("hosts")), "[]");
    EXPECT_EQ(core::json::write(*share->find("openai_bases")), "[]");
    EXPECT_EQ(core::json::write(*share->find("copy_text")), "\"\"");
    EXPECT_EQ(core::json::write(*share->find("port")), "43123");
    EXPECT_EQ(core::json::write(*share->find("model_id")), "\"alias-one\"");
    EXPECT_FALSE(share->find("api_key")->as_string().empty());
}

TEST(DesktopSettings, ReadLogsTail) {
    CommandFixture f;
    const stdfs::path log = f.app.log_file;
    stdfs::create_directories(log.parent_path());
    {
        // The inner block closes the stream, so the bytes are in the file before the command reads
        // it.
        std::ofstream out(log, std::ios::binary);
        out << "one\ntwo\nthree";
    }
    // The last line has no newline and still counts; asking for more lines than there are gives
    // those there are.
    EXPECT_EQ(f.answer("read_logs", R"({"lines":200})"), R"(["one","two","three"])");

    {
        std::ofstream out(log, std::ios::binary);
        // Long lines: the last 64 KiB hold fewer than 500 of them.
        for (int i = 0; i < 2000; ++i) out << "line " << i << ' ' << std::string(300, 'a') << '\n';
    }
    auto many = core::json::parse(f.answer("read_logs", R"({"lines":10000})"));
    ASSERT_TRUE(many && many->is_array());
    ASSERT_EQ(many->as_array().size(), 500u);
    EXPECT_EQ(many->as_array().front().as_string().rfind("line 1500 ", 0), 0u);
    // The file ends in a newline, and that must not add an empty last entry.
    EXPECT_EQ(many->as_array().back().as_string().rfind("line 1999 ", 0), 0u);
}

// Which file the log viewer reads: regular files whose names begin with the log's name (case
// counts), the greatest name first; folders and links are passed over.
TEST(DesktopSettings, ReadLogsPicksTheNewestLogFile) {
    CommandFixture f;
    const stdfs::path folder = f.app.log_file.parent_path();
    const std::string name = f.app.log_file.filename().string();
    // The names below are written out in full and compete with the log only if it has this name.
    ASSERT_EQ(name, "vorn.log");
    stdfs::create_directories(folder);
    std::ofstream(folder / "vorn.log", std::ios::binary) << "plain\n";
    std::ofstream(folder / "vorn.log.2026-01-01", std::ios::binary) << "dated\n";
    // Each of these would sort after the dated file.
    stdfs::create_directories(folder / "vorn.log.d");
    std::ofstream(folder / "vorn.log.d" / "inside", std::ios::binary) << "in a folder\n";
    std::ofstream(folder / "Vorn.log", std::ios::binary) << "other case\n";
    const stdfs::path target = f.home.path() / "elsewhere.txt";
    std::ofstream(target, std::ios::binary) << "linked\n";
    // The link points to a regular file, so a check that followed it would accept it and answer
    // "linked".
    stdfs::create_symlink(target, folder / "vorn.log.zz");

    // The dated name is the greater one because it is "vorn.log" with more after it. The winners
    // are then removed one by one, until only entries that must be passed over remain and the
    // answer is an empty list, not an error.
    EXPECT_EQ(f.answer("read_logs", R"({"lines":10})"), R"(["dated"])");
    stdfs::remove(folder / "vorn.log.2026-01-01");
    EXPECT_EQ(f.answer("read_logs", R"({"lines":10})"), R"(["plain"])");
    stdfs::remove(folder / "vorn.log");
    EXPECT_EQ(f.answer("read_logs", R"({"lines":10})"), "[]");
}

// Switched on with no gateway running: one is started and a new login shell gets its base;
// switched off: the three switches are off and the shell gets nothing.
TEST(DesktopSettings, AutoTakeoverReachesANewLoginShell) {
    const std::uint16_t port = free_port();
    CommandFixture f([&](routing::AppConfig& c) { c.port = port; });
    skeleton_rc_files(f.home.path());
    // Without this the checks below could pass on a gateway that was already running.
    ASSERT_FALSE(commands::gateway_running(f.app));

    auto on = f.invoke("set_auto_takeover", R"({"enabled":true})");
    ASSERT_TRUE(on.has_value()) << on.error();
    EXPECT_TRUE(commands::gateway_running(f.app));
    EXPECT_EQ(member(*on, "gateway_reachable"), "true");
    // The value is read in a new shell because that is where the change has to arrive. The newline
    // is echo's own, so an unset variable gives a newline alone, as at the end of the test.
    EXPECT_EQ(login_shell_echo("ANTHROPIC_BASE_URL"), "http://127.0.0.1:" + std::to_string(port) + "\n");
    auto saved = on_disk(f);
    EXPECT_TRUE(saved.auto_takeover_enabled);
    EXPECT_TRUE(saved.claude_takeover_enabled);

    // This switch is put on by hand so that finding it off below shows that switching off clears
    // it too.
    f.app.config->update([](routing::AppConfig& c) { c.codex_takeover_enabled = true; });
    auto off = f.invoke("set_auto_takeover", R"({"enabled":false})");
    ASSERT_TRUE(off.has_value()) << off.error();
    saved = on_disk(f);
    EXPECT_FALSE(saved.auto_takeover_enabled);
    EXPECT_FALSE(saved.claude_takeover_enabled);
    EXPECT_FALSE(saved.codex_takeover_enabled);
    EXPECT_EQ(login_shell_echo("ANTHROPIC_BASE_URL"), "\n");
    // The overlay does not belong to the fixture, so it is cleared here to keep it from reaching
    // later tests in the same process.
    core::process::test_hooks::clear_process_env_overlay();
}

TEST(DesktopSettings, ClearCache) {
    CommandFixture f;
    const stdfs::path cache = f.app.config_dir / "store" / "cache";

    // No cache folder and no probe results: nothing created, the registry untouched.
    EXPECT_EQ(f.answer("clear_cache"), R"({"items":0,"bytes":0})");
    EXPECT_FALSE(stdfs::exists(cache));

    routing::ModelRegistryFile registry;
    // Only entries 0 and 1 get a probe result, so there are two to forget.
    for (int i = 0; i < 3; ++i) {
        routing::ModelEntry e;
        e.provider_id = "p";
        e.model_name = "m" + std::to_string(i);
        if (i < 2) e.last_probe = routing::ModelProbe{};
        registry.entries.push_back(e);
    }
    ASSERT_TRUE(routing::save_model_registry(f.app.config_dir, registry));

    write_bytes(cache / "file", 10);
    write_bytes(cache / "folder" / "a", 5);
    write_bytes(cache / "folder" / "b", 5);
    const stdfs::path outside = f.home.path() / "outside.txt";
    write_bytes(outside, 7);
    // This link leads back above the cache: following it would loop while counting and delete the
    // store folder while removing.
    stdfs::create_directory_symlink(cache.parent_path(), cache / "to-parent");
    stdfs::create_symlink(outside, cache / "to-outside");
    // The bytes are 10 + 5 + 5 for the files and 7 for the outside file behind its link; the
    // folder link adds none. Six items agrees with the four entries directly in the cache, the
    // folder counting once, plus the two probe results.
    EXPECT_EQ(f.answer("clear_cache"), R"({"items":6,"bytes":27})");
    EXPECT_TRUE(stdfs::is_directory(cache));
    // The cache folder itself stays and is only emptied; what the links point to is left alone.
    EXPECT_TRUE(stdfs::is_empty(cache));
    EXPECT_TRUE(stdfs::exists(outside));
    EXPECT_TRUE(stdfs::is_directory(cache.parent_path()));
    for (const auto& e : routing::load_model_registry(f.app.config_dir).entries) EXPECT_FALSE(e.last_probe);

    // Nothing to forget: the registry file is not written again.
    const auto written = stdfs::last_write_time(f.app.config_dir / "model-registry.json");
    EXPECT_EQ(f.answer("clear_cache"), R"({"items":0,"bytes":0})");
    EXPECT_EQ(stdfs::last_write_time(f.app.config_dir / "model-registry.json"), written);

    // A removal that fails: warned, its bytes still counted.
    write_bytes(cache / "stuck", 4);
    // The sink is set up before the failing call so that it is there to catch the warning.
    core::log::CaptureSink logs;
    core::fs::test_hooks::fail_removal_of(cache / "stuck");
    EXPECT_EQ(f.answer("clear_cache"), R"({"items":0,"bytes":4})");
    // The hook is not tied to the fixture; left set, it would outlast this test.
    core::fs::test_hooks::fail_removal_of(std::nullopt);
    auto warned = logs.find(core::log::Level::Warn, "删除缓存条目失败");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, app::maintenance_log_target);
    EXPECT_TRUE(stdfs::exists(cache / "stuck"));
}

TEST(DesktopSettings, OpenConfigDirAndDrag) {
    CommandFixture f;
    const stdfs::path bin = f.home.path() / "bin";
    stdfs::create_directories(bin);
    const stdfs::path record = f.home.path() / "opened.txt";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
    }
    stdfs::permissions(bin / "xdg-open", stdfs::perms::owner_all);
    // Copied into a string because the pointer from getenv may no longer hold after setenv.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    EXPECT_EQ(f.answer("open_config_dir"), "null");
    ::setenv("PATH", old_path.c_str(), 1);
    // The command's answer does not show that the script has finished. The size is checked too,
    // since the shell creates the file empty before printf fills it.
    ASSERT_TRUE(eventually([&] { return stdfs::exists(record) && stdfs::file_size(record) > 0; }));
    std::ifstream in(record);
    std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(opened, stdfs::absolute(f.app.config_dir).string());

    // Without a host there is no overlay window to drag; the same call succeeds once a host is
    // passed.
    EXPECT_EQ(f.answer("overlay_start_drag"), "error: 悬浮窗不存在");
    EXPECT_EQ(f.answer("overlay_start_drag", "{}", std::make_shared<RecordingHost>(f.app)), "null");
}

TEST(DesktopSettings, Autostart) {
    CommandFixture f;
    auto host = std::make_shared<RecordingHost>(f.app);
    ::setenv("XDG_CONFIG_HOME", (f.home.path() / ".config").c_str(), 1);
    // XDG_CONFIG_HOME now points into the fixture's home, which keeps the entry out of the real
    // user's autostart folder.
    const stdfs::path entry = f.home.path() / ".config" / "autostart" / "vorn.desktop";
    EXPECT_EQ(f.answer("set_autostart", R"({"enabled":true})", host), "null");
    ASSERT_TRUE(stdfs::exists(entry));
    // The validator catches an entry that exists but is malformed. The tool has to be installed
    // for this test to pass.
    auto validated = core::process::run({"desktop-file-validate", entry.string()});
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->exit_code, 0) << validated->out.head << validated->err.head;
    EXPECT_TRUE(on_disk(f).autostart);
    // Asserted, not just expected, because the next line indexes the first event.
    ASSERT_EQ(host->events.size(), 1u);
    EXPECT_EQ(host->events[0], std::make_pair(std::string("vorn://status-changed"), std::string("null")));
    EXPECT_EQ(f.answer("set_autostart", R"({"enabled":false})", host), "null");
    EXPECT_FALSE(stdfs::exists(entry));
    EXPECT_FALSE(on_disk(f).autostart);
    ::unsetenv("XDG_CONFIG_HOME");
}

// True when something accepts a TCP connection on the loopback address; no HTTP is spoken, so it
// shows a listener and nothing about its replies.
bool answers(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TEST(DesktopSettings, WebUiSettings) {
    const std::uint16_t gateway_port = free_port();
    CommandFixture f([&](routing::AppConfig& c) {
        c.port = gateway_port;
        c.allow_lan_access = false;
    });
    auto host = std::make_shared<RecordingHost>(f.app);
    const std::uint16_t a = free_port();
    auto settings = [&](bool on, std::uint16_t port) {
        return f.answer("set_webui_settings",
                        std::string(R"({"input":{"enabled":)") + (on ? "true" : "false") + R"(,"port":)" +
                            std::to_string(port) + "}}",
                        host);
    };
    EXPECT_EQ(settings(true, 0), "error: WebUI 端口不能为 0");
    // Port 0 is refused even when the interface is being switched off.
    EXPECT_EQ(settings(false, 0), "error: WebUI 端口不能为 0");

    core::log::CaptureSink logs;
    // LAN access is off, so the loopback address is the only one listed.
    EXPECT_EQ(settings(true, a), R"({"enabled":true,"port":)" + std::to_string(a) + R"(,"lan_addresses":["http://127.0.0.1:)" +
                                     std::to_string(a) + R"("]})");
    EXPECT_TRUE(answers(a));
    // A refused port must leave the running server alone, which the next check confirms.
    EXPECT_EQ(settings(true, gateway_port),
              "error: WebUI 端口 " + std::to_string(gateway_port) + " 与网关端口冲突，请更换");
    EXPECT_TRUE(answers(a));
    // The same port again: the old server's listener is closed before the new one binds.
    EXPECT_EQ(settings(true, a).rfind(R"({"enabled":true)", 0), 0u);
    // One record is from the first start and one from the restart on the same port; the refused
    // clash adds none.
    EXPECT_EQ(logs.find(core::log::Level::Info, "WebUI 已即时启用").size(), 2u);

    // A to a held B: A comes back, the file still says A.
    PortHolder held;
    // Another socket holds this port, so the new server cannot start and the old one has to be put
    // back. Only the start of the message is compared.
    auto failed = settings(true, held.port());
    EXPECT_EQ(failed.rfind("error: WebUI 启动失败：", 0), 0u) << failed;
    EXPECT_TRUE(answers(a));
    EXPECT_EQ(on_disk(f).webui_port, a);
    EXPECT_TRUE(on_disk(f).webui_enabled);

    // The port is kept in the answer while the address list empties.
    EXPECT_EQ(settings(false, a), R"({"enabled":false,"port":)" + std::to_string(a) + R"(,"lan_addresses":[]})");
    EXPECT_FALSE(answers(a));
    EXPECT_FALSE(on_disk(f).webui_enabled);
    EXPECT_FALSE(commands::web_ui_address(f.app));

    // The same failure while it was off: nothing listens.
    EXPECT_EQ(settings(true, held.port()).rfind("error: WebUI 启动失败：", 0), 0u);
    // Here there was no running server to put back, so the failed start must not bring up the old
    // port.
    EXPECT_FALSE(answers(a));
    EXPECT_FALSE(commands::web_ui_address(f.app));
}

}  // namespace
}  // namespace vorn::test
