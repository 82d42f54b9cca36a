#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "core/fs/files.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/settings/config_update.hpp"

namespace vorn::cli {

core::Status run_init(const command::Init& options, const CommandContext& context) {
    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));
    routing::AppConfig& cfg = loaded->config;
    const routing::AppConfig read = cfg;

    // A provider is added only when all three values are given; otherwise they are ignored.
    if (options.base_url && options.api_key && options.model) {
        routing::ProviderConfig provider = routing::new_provider_record(
            "CLI 初始化模型", "OpenAI Compatible", *options.base_url, *options.api_key, *options.model);
        cfg.active_provider_id = provider.id;
        cfg.providers.push_back(std::move(provider));
        if (auto saved = routing::settings::save_config_change(loaded->paths, read, cfg); !saved)
            return core::fail(std::move(saved.error()));
    }

    print_line("config_dir=" + core::fs::display(loaded->paths.config_dir));
    print_line("config_file=" + core::fs::display(loaded->paths.config_file));
    return core::ok();
}

}  // namespace vorn::cli
