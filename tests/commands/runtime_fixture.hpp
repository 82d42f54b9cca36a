#pragma once
// A command runtime in a temp home: the configuration written first (port 0 unless a test
// picks one, no port fallback), the runtime started, everything shut down in order.

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "commands/runtime.hpp"
#include "commands/runtime/gateway_steps.hpp"
#include "core/fs/files.hpp"
#include "core/runtime.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state_options.hpp"
#include "routing/settings/config_file.hpp"
#include "support/temp_home.hpp"

namespace vorn::test {

// The serve stand-in built beside the tests.
inline std::filesystem::path serve_stub_program() {
    const char* dir = std::getenv("VORN_TEST_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "vorn-serve-stub";
}

// Writes config.toml into `dir` from the defaults edited by `edit`.
inline void write_config(const std::filesystem::path& dir, const std::function<void(routing::AppConfig&)>& edit) {
    routing::AppConfig cfg = routing::AppConfig::defaults();
    cfg.port = 0;
    cfg.port_fallback_enabled = false;
    if (edit) edit(cfg);
    (void)core::fs::create_folders(dir);
    (void)routing::settings::save_config(vorn::core::os::config_paths_in(dir), cfg);
}

struct RuntimeFixture {
    explicit RuntimeFixture(const std::function<void(routing::AppConfig&)>& edit = {},
                            commands::RuntimeOptions options = {})
        : runtime(2) {
        runtime.start();
        write_config(home.config_dir(), edit);
        options.edit_gateway = [edit = std::move(options.edit_gateway)](gateway::GatewayOptions& g) {
            if (edit) edit(g);
            g.stop_grace = std::chrono::milliseconds(300);
        };
        if (!options.daemon.program) options.daemon.program = serve_stub_program();
        options.daemon.stop_grace = std::chrono::milliseconds(2000);
        auto rt = commands::init_app_runtime(runtime, std::move(options));
        if (!rt) throw std::runtime_error(rt.error().chain());
        app = std::move(*rt);
    }
    ~RuntimeFixture() {
        commands::shutdown_app_runtime(app);
        runtime.block_on(gateway::stop_gateway_server(app.gateway));
        runtime.block_on(commands::stop_background_gateway(app));
        app = commands::AppRuntime{};
        runtime.stop();
        runtime.join();
    }

    TempHome home;
    core::Runtime runtime;
    commands::AppRuntime app;
};

}  // namespace vorn::test
