#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/settings/config_update.hpp"

namespace vorn::cli {

core::Status run_init(const command::Init& options, const CommandContext& context) {
    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));
    routing::AppConfig& cfg = loaded->config;
    const routing::AppConfig read = cfg;

    // The command line requires all three values and has checked the base URL.
    if (!options.base_url || !options.api_key || !options.model)
        return core::fail("init 需要 --base-url、--api-key 与 --model");
    routing::ProviderConfig provider = routing::new_provider_record(
        "CLI 初始化模型", "OpenAI Compatible", *options.base_url, *options.api_key, *options.model);
    cfg.active_provider_id = provider.id;
    cfg.providers.push_back(provider);
    // Only the fields changed here go onto the file as it is now.
    if (auto saved = routing::settings::save_config_change(loaded->paths, read, cfg); !saved)
        return core::fail(std::move(saved.error()));

    print_line("已添加模型配置：" + provider.name + " [" + provider.provider + "] " + provider.model_name + " -> " +
               provider.base_url + " (" + core::text::mask_api_key(provider.api_key) + ")");
    print_line("已设为当前使用的模型配置（id " + provider.id + "）");
    print_line("config_dir=" + core::fs::display(loaded->paths.config_dir));
    print_line("config_file=" + core::fs::display(loaded->paths.config_file));
    return core::ok();
}

}  // namespace vorn::cli
