// config.toml in a temporary configuration folder: first start, loading with repairs, refusals,
// and safe saving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/log/capture.hpp"
#include "routing/settings/config_file.hpp"
#include "core/os/config_paths.hpp"
#include "settings_env.hpp"

namespace fs = std::filesystem;
using namespace vorn::routing;
using namespace vorn::routing::settings;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr const char* minimal =
    "host = \"127.0.0.1\"\nport = 8787\nfailover_enabled = true\nproviders = []\nautostart = false\n";

class ConfigFile : public vorn::test::SettingsHome {
protected:
    fs::path file() const { return config_dir_ / "config.toml"; }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    void write(std::string_view text) {
        fs::create_directories(config_dir_);
        std::ofstream(file(), std::ios::binary) << text;
    }

    std::vector<std::string> folder_names() const {
        std::vector<std::string> names;
        // The writers' lock file stays, as every lock file does; everything else is counted.
        for (const auto& e : fs::directory_iterator(config_dir_))
            if (e.path().filename() != "config.toml.lock") names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ConfigFile, Paths) {
    auto p = vorn::core::os::config_paths();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config_file, config_dir_ / "config.toml");
    EXPECT_EQ(p->log_file, config_dir_ / "vorn.log");

    ::setenv("VORN_CONFIG_DIR", "", 1);
    p = vorn::core::os::config_paths();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config_file, fs::path("config.toml"));
    EXPECT_EQ(p->log_file, fs::path("vorn.log"));

    ::unsetenv("VORN_CONFIG_DIR");
    p = vorn::core::os::config_paths();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config_dir, home_ / ".vorn");
}

TEST_F(ConfigFile, EmptyFolderVariableMeansTheCurrentFolder) {
    fs::path before = fs::current_path();
    fs::current_path(home_);
    ::setenv("VORN_CONFIG_DIR", "", 1);
    auto loaded = load_or_create_config();
    fs::current_path(before);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_TRUE(fs::is_regular_file(home_ / "config.toml"));
    EXPECT_FALSE(fs::exists(config_dir_));
}

TEST_F(ConfigFile, FirstStartWritesTheDefaults) {
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded) << loaded.error().report();
    std::string text = read(file());
    EXPECT_THAT(text, StartsWith("host = \"127.0.0.1\"\nport = 8787\nfailover_enabled = true\n"
                                 "active_provider_id = \"vorn-free\"\nautostart = false\n"));
    EXPECT_THAT(text, HasSubstr("gateway_client_api_key = \"mint-proxy-tok\"\n"));
    EXPECT_THAT(text, HasSubstr("port_fallback_ports = [9878, 18887, 28887]\n"));
    EXPECT_THAT(text, HasSubstr("experimental_free_disclaimer_accepted = true\n"));
    EXPECT_THAT(text, HasSubstr("\n[[providers]]\nid = \"vorn-free\"\nname = \"实验·免费通道\"\n"));
    EXPECT_LT(text.find("experimental_free_auto_rotate"), text.find("[[providers]]"));
    EXPECT_LT(text.find("[[providers]]"), text.find("[overlay]"));
    EXPECT_LT(text.find("[overlay]"), text.find("[workspace_rules]"));

    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"config.toml"});

    const AppConfig& cfg = loaded->config;
    ASSERT_EQ(cfg.providers.size(), 1u);
    EXPECT_EQ(cfg.providers[0].id, "vorn-free");
    EXPECT_EQ(cfg.providers[0].base_url, "http://127.0.0.1:9/api/gateway");
    EXPECT_EQ(cfg.active_provider_id, "vorn-free");

    auto again = load_or_create_config();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->config, cfg);
    EXPECT_EQ(read(file()), text);
}

TEST_F(ConfigFile, FirstStartWithTheDefaultProviderVariables) {
    ::setenv("VORN_DEFAULT_BASE_URL", "https://api.example.com/v1//", 1);
    ::setenv("VORN_DEFAULT_API_KEY", "sk-test", 1);
    ::setenv("VORN_DEFAULT_MODEL", "m1", 1);
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded) << loaded.error().report();
    const auto& cfg = loaded->config;
    ASSERT_EQ(cfg.providers.size(), 2u);
    EXPECT_EQ(cfg.providers[0].id, "vorn-free");
    EXPECT_EQ(cfg.providers[1].name, "默认模型");
    EXPECT_EQ(cfg.providers[1].provider, "OpenAI Compatible");
    EXPECT_EQ(cfg.providers[1].base_url, "https://api.example.com/v1");
    EXPECT_EQ(cfg.active_provider_id, cfg.providers[1].id);
}

TEST_F(ConfigFile, PartialDefaultProviderVariablesAddNothing) {
    ::setenv("VORN_DEFAULT_BASE_URL", "https://api.example.com", 1);
    ::setenv("VORN_DEFAULT_API_KEY", "", 1);
    AppConfig cfg = AppConfig::defaults();
    cfg.experimental_zen_dismissed = true;  // the free channel off: no provider at all
    auto paths = vorn::core::os::config_paths();
    ASSERT_TRUE(save_config(*paths, cfg));
    fs::remove(file());
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.providers.size(), 1u);  // only the free channel
}

TEST_F(ConfigFile, MinimalFileLoadsWithDefaultsAndIsNotRewritten) {
    std::string text = std::string(minimal) + "experimental_zen_dismissed = true\n";
    write(text);
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded) << loaded.error().report();
    AppConfig expected;
    expected.experimental_zen_dismissed = true;
    normalize_config(expected);
    EXPECT_EQ(loaded->config, expected);
    EXPECT_EQ(read(file()), text);
}

TEST_F(ConfigFile, RefusedFilesStayByteIdentical) {
    struct Case {
        std::string text;
        const char* cause;
    };
    const Case cases[] = {
        {"port = 8787\nfailover_enabled = true\nproviders = []\nautostart = false\n", "missing field `host`"},
        {"host = \"h\"\nport = 8787\nfailover_enabled = true\nproviders = []\n", "missing field `autostart`"},
        {"host = \"h\"\nport = \"x\"\nfailover_enabled = true\nproviders = []\nautostart = false\n",
         "TOML parse error at line 2, column 8"},
        {"host = \n", "TOML parse error at line 1"},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto loaded = load_or_create_config();
        ASSERT_FALSE(loaded) << c.text;
        // The message names the file that does not read.
        EXPECT_EQ(loaded.error().message, "配置文件格式错误：" + vorn::core::fs::display(file()));
        ASSERT_EQ(loaded.error().causes.size(), 1u);
        EXPECT_THAT(loaded.error().causes[0], HasSubstr(c.cause));
        EXPECT_EQ(read(file()), c.text);
        EXPECT_EQ(folder_names(), std::vector<std::string>{"config.toml"});
    }
}

TEST_F(ConfigFile, UnreadableFileIsReportedAndNeverReplaced) {
    fs::create_directories(file());  // a folder where the file should be
    auto loaded = load_or_create_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "无法读取配置文件 " + file().string());
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(ConfigFile, SavingOverABrokenFileKeepsItAside) {
    write("this is = = not toml");
    auto paths = vorn::core::os::config_paths();
    ASSERT_TRUE(save_config(*paths, AppConfig::defaults()));
    auto names = folder_names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "config.toml");
    EXPECT_THAT(names[1], StartsWith("config.toml.corrupt-"));
    EXPECT_EQ(read(config_dir_ / names[1]), "this is = = not toml");
    EXPECT_TRUE(read_app_config(read(file())));
}

TEST_F(ConfigFile, OverlayCorrectionRewritesAtLoadLegacyKeysWaitForTheNextSave) {
    std::string text = std::string(minimal) +
                       "experimental_zen_dismissed = true\n[overlay]\nwidth = 148.0\nheight = 198.0\n"
                       "[workspace_rules]\ndingtalk_enabled = true\nmap_doc_enabled = true\n";
    write(text);
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(loaded->config.overlay.width, 198.0);
    EXPECT_EQ(loaded->config.overlay.height, 198.0);
    EXPECT_TRUE(loaded->config.workspace_rules.notify_enabled);
    std::vector<std::string> habits;
    for (const auto& h : loaded->config.workspace_rules.doc_habits) habits.push_back(h.path);
    EXPECT_EQ(habits, (std::vector<std::string>{"AGENTS.md", "docs/MAP.md"}));
    std::string saved = read(file());
    EXPECT_THAT(saved, HasSubstr("[overlay]\nenabled = true\nopacity = 0.7\nedit = false\nx = -1\ny = -1\n"
                                 "width = 198.0\nheight = 198.0\n"));
    EXPECT_THAT(saved, HasSubstr("notify_enabled = true\n"));
    EXPECT_EQ(saved.find("dingtalk"), std::string::npos);
    EXPECT_EQ(saved.find("map_doc"), std::string::npos);

    // Legacy keys alone do not rewrite the file at load.
    std::string legacy = std::string(minimal) + "experimental_zen_dismissed = true\n"
                                                "[workspace_rules]\ndingtalk_webhook = \" https://hook \"\n";
    write(legacy);
    loaded = load_or_create_config();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.workspace_rules.notify_webhook, "https://hook");
    EXPECT_EQ(read(file()), legacy);
    ASSERT_TRUE(save_config(loaded->paths, loaded->config));
    saved = read(file());
    EXPECT_THAT(saved, HasSubstr("notify_webhook = \"https://hook\"\n"));
    EXPECT_EQ(saved.find("dingtalk"), std::string::npos);
}

TEST_F(ConfigFile, FreeChannelUpkeepRewritesAtLoad) {
    write(minimal);
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.providers.at(0).id, "vorn-free");
    EXPECT_THAT(read(file()), HasSubstr("id = \"vorn-free\""));
}

TEST_F(ConfigFile, ProviderBaseUrlsAreNormalisedAtLoad) {
    write("host = \"127.0.0.1\"\nport = 8787\nfailover_enabled = true\nautostart = false\n"
          "[[providers]]\nid = \"z\"\nname = \"z\"\nprovider = \"zhipu\"\nbase_url = \"https://h/api/paas/v4/v1/\"\n"
          "api_key = \"k\"\nmodel_name = \"glm\"\nenabled = true\nstatus = \"Unknown\"\n");
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded) << loaded.error().report();
    ASSERT_EQ(loaded->config.providers.size(), 2u);
    EXPECT_EQ(loaded->config.providers[1].base_url, "https://h/api/paas/v4");
    EXPECT_EQ(loaded->config.active_provider_id, "z");
}

TEST_F(ConfigFile, SaveKeepsTheModeAndLeavesNoTemporaryFile) {
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded);
    ::chmod(file().c_str(), 0640);
    loaded->config.port = 9999;
    ASSERT_TRUE(save_config(loaded->paths, loaded->config));
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"config.toml"});
    auto back = load_config(file());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->config.port, 9999);
}

TEST_F(ConfigFile, SaveThatFailsHalfWayLeavesTheOldFile) {
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded);
    std::string before = read(file());
    loaded->config.workspace_rules.rules_text = std::string(1 << 16, 'x');

    // Writes stop after 4 KiB: the temporary file cannot be completed.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = save_config(loaded->paths, loaded->config);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message, StartsWith("无法写入临时文件 "));
    EXPECT_EQ(read(file()), before);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFile, SaveThatFailsAtAnyStepLeavesTheOldFile) {
    namespace hooks = vorn::core::fs::test_hooks;
    using Step = hooks::Step;
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded);
    std::string before = read(file());
    loaded->config.port = 1;
    struct Case {
        Step step;
        const char* message;
    };
    for (const Case& c : {Case{Step::CreateTemp, "无法写入临时文件 "}, Case{Step::WriteTemp, "无法写入临时文件 "},
                          Case{Step::SyncTemp, "无法写入临时文件 "}, Case{Step::Backup, "无法备份 "},
                          Case{Step::Rename, "无法重命名配置文件 "}}) {
        hooks::fail_at(c.step);
        auto saved = save_config(loaded->paths, loaded->config);
        hooks::fail_at(std::nullopt);
        ASSERT_FALSE(saved);
        EXPECT_THAT(saved.error().message, StartsWith(c.message));
        EXPECT_EQ(read(file()), before);
        EXPECT_EQ(folder_names(), std::vector<std::string>{"config.toml"});
    }
}

TEST_F(ConfigFile, MissingFileWithABackupLoadsTheBackup) {
    fs::create_directories(config_dir_);
    // A backup held by a live process (its save is under way).
    const std::string held = "config.toml.vorn-" + std::to_string(::getppid()) + ".backup";
    std::ofstream(config_dir_ / held, std::ios::binary)
        << "host = \"127.0.0.1\"\nport = 1234\nfailover_enabled = true\nproviders = []\nautostart = false\n";
    vorn::core::log::CaptureSink capture;
    auto loaded = load_or_create_config();
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(loaded->config.port, 1234);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"config.toml"});
    auto warned = capture.find(vorn::core::log::Level::Warn, "config.toml was missing; loaded from its backup");
    ASSERT_EQ(warned.size(), 1u);
    std::string fields;
    for (const auto& f : warned[0].fields)
        if (auto* v = std::get_if<std::string>(&f.value)) fields += f.name + "=" + *v + ";";
    EXPECT_THAT(fields, HasSubstr(held)) << "the warning names the backup";
    EXPECT_THAT(fields, HasSubstr("target=" + file().string())) << "and the file it stands for";
}

// A save killed (as kill -9 would) before each of its steps, in a child process: what it leaves
// is removed by the next save and by the next start, and a missing config.toml never comes
// back as the older file.
TEST_F(ConfigFile, ASaveKilledAtAnyStepNeverBringsBackAnOlderFile) {
    namespace hooks = vorn::core::fs::test_hooks;
    using Step = hooks::Step;
    auto with_providers = [](std::size_t n) {
        AppConfig cfg = AppConfig::defaults();
        for (std::size_t i = 0; i < n; ++i) {
            ProviderConfig p;
            p.id = "p" + std::to_string(i);
            p.name = p.id;
            p.base_url = "http://127.0.0.1:9/v1";
            p.model_name = "m";
            cfg.providers.push_back(std::move(p));
        }
        return cfg;
    };
    auto provider_count = [](const AppConfig& cfg) {
        std::size_t n = 0;
        for (const auto& p : cfg.providers) n += p.id.starts_with("p") ? 1 : 0;
        return n;
    };
    auto leftovers = [&] {
        std::vector<std::string> out;
        for (const auto& name : folder_names())
            if (name != "config.toml") out.push_back(name);
        return out;
    };
    enum class Then { Save, Start, Missing };
    for (Step step : {Step::CreateTemp, Step::WriteTemp, Step::SyncTemp, Step::Backup, Step::Rename, Step::SyncFolder,
                      Step::RemoveBackup}) {
        for (Then then : {Then::Save, Then::Start, Then::Missing}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(step)) + " then " + std::to_string(static_cast<int>(then)));
            fs::remove_all(config_dir_);
            auto paths = vorn::core::os::config_paths_in(config_dir_);
            ASSERT_TRUE(save_config(paths, with_providers(150)));
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                hooks::exit_at(step);
                (void)save_config(paths, with_providers(172));
                ::_exit(0);  // the step was not reached
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 137) << "the save was killed at its step";
            const bool replaced = step == Step::SyncFolder || step == Step::RemoveBackup;
            auto current = load_config(file());
            ASSERT_TRUE(current);
            EXPECT_EQ(provider_count(current->config), replaced ? 172u : 150u);

            if (then == Then::Save) {
                ASSERT_TRUE(save_config(paths, current->config));
            } else {
                if (then == Then::Missing) fs::remove(file());
                auto started = load_or_create_config(paths);
                ASSERT_TRUE(started) << started.error().report();
                const std::size_t expected = then == Then::Missing ? 0u : (replaced ? 172u : 150u);
                EXPECT_EQ(provider_count(started->config), expected) << "never the older list";
            }
            EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "no temp or backup is left";
        }
    }
}

}  // namespace

namespace {

// What became of the base URLs is logged once per load of the file: not again by the repairs
// after it, nor by the saves that follow.
TEST_F(ConfigFile, BaseUrlLinesComeOncePerLoad) {
    namespace log = vorn::core::log;
    const auto kept = [](const log::CaptureSink& sink) {
        return sink.find(log::Level::Info, "provider base_url kept as configured (auto_adapt disabled)").size();
    };
    // A fresh folder: the free channel (kept as configured) is made, saved and loaded.
    {
        log::CaptureSink sink;
        auto created = load_or_create_config();
        ASSERT_TRUE(created) << created.error().report();
        EXPECT_EQ(kept(sink), 0u) << "made, not loaded";
    }
    for (int load = 1; load <= 2; ++load) {
        log::CaptureSink sink;
        auto loaded = load_or_create_config();
        ASSERT_TRUE(loaded) << loaded.error().report();
        EXPECT_EQ(kept(sink), 1u) << "load " << load;
        ASSERT_TRUE(save_config(loaded->paths, loaded->config));
        EXPECT_EQ(kept(sink), 1u) << "a save adds none";
    }
}

}  // namespace
