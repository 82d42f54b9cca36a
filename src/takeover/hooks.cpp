#include "takeover/hooks.hpp"

#include "core/log/log.hpp"
#include "takeover/codex/codex_config.hpp"
#include "takeover/legacy.hpp"

namespace vorn::takeover {

commands::RuntimeHooks runtime_hooks() {
    commands::RuntimeHooks hooks;
    hooks.write_codex_takeover = [](const std::filesystem::path&, const routing::AppConfig& cfg) -> core::Status {
        auto written = codex::apply_codex_config(cfg);
        if (!written) return core::fail(std::move(written.error()));
        return core::ok();
    };
    hooks.refresh_takeover = [](const std::filesystem::path& config_dir,
                                const routing::AppConfig& effective) -> core::Status {
        if (auto written = write_launcher_scripts(config_dir, effective); !written) return written;
        (void)reapply_takeovers(config_dir, effective);
        return core::ok();
    };
    hooks.clients_point_elsewhere = [](const std::filesystem::path& config_dir, const routing::AppConfig& effective) {
        return clients_point_elsewhere(config_dir, effective);
    };
    hooks.compute_clients_env = [](const std::filesystem::path&,
                                   const routing::AppConfig& cfg) -> core::Result<core::json::Value> {
        return core::record::to_value(clients_env_report(cfg));
    };
    return hooks;
}

}  // namespace vorn::takeover
