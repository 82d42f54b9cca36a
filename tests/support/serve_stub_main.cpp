// A stand-in for `vorn-cli serve` in the background-gateway tests: the same library calls
// (load the configuration of VORN_CONFIG_DIR, start the gateway server with its usage
// persistence), then wait for SIGTERM or SIGINT, stop the gateway and flush usage. It takes the
// folder's gateway lock when it is free, as serve does (it is then the folder's gateway, with
// the lock's record and proof); when another holds it, it runs without it, as a stray gateway
// of the folder that older builds could leave.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "commands/runtime.hpp"
#include "commands/runtime/gateway_steps.hpp"
#include "core/runtime.hpp"
#include "gateway/server/server.hpp"
#include "routing/settings/config_file.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "serve") != 0) {
        std::fprintf(stderr, "usage: %s serve\n", argv[0]);
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts
    std::signal(SIGPIPE, SIG_IGN);

    auto loaded = vorn::routing::settings::load_or_create_config();
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().report().c_str());
        return 1;
    }
    // Its streams are /dev/null when it runs detached: failures also go to a file beside the
    // configuration, for the tests to show.
    auto report = [&](const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::ofstream(loaded->paths.config_dir / "serve-stub.log", std::ios::app) << text << "\n";
    };
    int status = 0;
    {
        vorn::core::Runtime runtime;
        runtime.start();
        // The command runtime builds the gateway, as `serve` has it built.
        auto app = vorn::commands::init_app_runtime_at(runtime, loaded->paths);
        if (!app) {
            report(app.error().report());
            status = 1;
        } else {
            // The folder's gateway when its lock is free; else a stray one without it: the
            // tests run several of these on one folder.
            const bool free = vorn::commands::gateway_folder_free(app->config_dir).has_value();
            auto started = free ? runtime.block_on(vorn::commands::start_embedded_gateway(*app))
                                : runtime.block_on(vorn::gateway::start_gateway_server(app->gateway));
            if (started && !free) vorn::commands::spawn_usage_persistence(*app);
            if (started) {
                int sig = 0;
                sigwait(&stop_signals, &sig);
            } else {
                report(started.error().report());
                status = 1;
            }
            runtime.block_on(vorn::commands::stop_embedded_gateway(*app));
            vorn::commands::shutdown_app_runtime(*app);
            *app = vorn::commands::AppRuntime{};
        }
        runtime.stop();
        runtime.join();
    }
    return status;
}
