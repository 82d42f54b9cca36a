#pragma once
// A temp home for takeover tests: Debian's skeleton shell files, the client files the test
// puts there, shells that read them, and a configuration pointing at a loopback port. The
// process overlay of our environment is emptied after each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs/atomic.hpp"
#include "core/process/env.hpp"
#include "core/process/run.hpp"
#include "routing/records/settings.hpp"
#include "support/temp_home.hpp"

namespace vorn::test {

inline std::optional<std::string> slurp(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void put(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline const std::vector<std::string> login_bash{"bash", "-lc"};
inline const std::vector<std::string> interactive_bash{"bash", "-ic"};
inline const std::vector<std::string> interactive_zsh{"zsh", "-ic"};

class TakeoverHome : public TempHomeTest {
protected:
    static constexpr std::uint16_t port = 47321;

    void TearDown() override {
        core::process::test_hooks::clear_process_env_overlay();
        core::fs::test_hooks::fail_at(std::nullopt);
    }

    // The gateway on loopback `port`, the default client key, nothing active.
    static routing::AppConfig config() {
        routing::AppConfig cfg = routing::AppConfig::defaults();
        cfg.host = "127.0.0.1";
        cfg.port = port;
        cfg.allow_lan_access = false;
        return cfg;
    }
    static std::string base() { return "http://127.0.0.1:" + std::to_string(port); }

    // The skeleton .profile and .bashrc, each ending in the user's own `line`.
    void skeleton_rc_files(const std::string& line) {
        for (auto name : {".profile", ".bashrc"})
            put(home() / name, *slurp(std::filesystem::path("/etc/skel") / name) + line + "\n");
    }

    // What a new shell prints for `name`: only its rc files can give it a value (the name is
    // removed from what it inherits). "<unset>" when it has none.
    std::string shell_value(const std::vector<std::string>& shell, const std::string& name) const {
        core::process::RunOptions o;
        o.env = {{name, std::nullopt}};
        o.timeout = std::chrono::seconds(20);
        o.new_session = true;
        std::vector<std::string> argv = shell;
        argv.push_back("printf '%s' \"${" + name + "-<unset>}\"");
        auto r = core::process::run(argv, o);
        EXPECT_TRUE(r) << (r ? "" : r.error().chain());
        return r ? r->out.bytes() : std::string("<failed>");
    }

    std::filesystem::path env_file() const { return config_dir() / "env.sh"; }
};

}  // namespace vorn::test
