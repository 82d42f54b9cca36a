#include "commands/model_commands.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/provider_keys.hpp"
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "commands/request_id.hpp"
#include "commands/time_limit.hpp"
#include "core/log/log.hpp"
#include "routing/stores/store_file.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/time/clock.hpp"
#include "gateway/server/state.hpp"
#include "gateway/services/model_discovery.hpp"
#include "routing/probe/bounded_run.hpp"
#include "routing/probe/free_route_probe.hpp"
#include "routing/probe/provider_probe.hpp"
#include "routing/records/command_inputs.hpp"
#include "routing/settings/base_url.hpp"
#include "routing/settings/free_routes.hpp"
#include "routing/settings/vendors.hpp"
#include "routing/stores/model_registry_store.hpp"
#include "routing/records/model_registry_schema.hpp"

namespace vorn::commands {

namespace {

namespace text = core::text;
using routing::ModelEntry;
using routing::ProviderConfig;

constexpr std::size_t probe_models_in_flight = 3;
constexpr std::size_t test_models_in_flight = 4;

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::optional<ProviderConfig> stored_provider(const AppRuntime& rt, std::string_view id) {
    return rt.config->with_read([&](const AppConfig& cfg) -> std::optional<ProviderConfig> {
        for (const auto& p : cfg.providers)
            if (p.id == id) return p;
        return std::nullopt;
    });
}

// Where a model list is asked for: a known vendor's OpenAI-compatible base in place of the
// typed one; a vendor without a public list is refused before any request.
core::Result<std::string> model_list_base(const AppRuntime& rt, std::string base_url,
                                          const std::optional<std::string>& vendor_id) {
    if (!vendor_id) return base_url;
    const auto* vendor = routing::settings::vendor_by_id(*vendor_id);
    if (!vendor) return base_url;
    if (vendor->model_list_unavailable) return core::fail("该服务商需手动填写 Model Name，暂无公开模型列表接口");
    std::optional<std::string> base;
    if (rt.shared->commands.vendor_base_url) base = rt.shared->commands.vendor_base_url(*vendor_id);
    return base ? *base : std::string(vendor->openai_base_url);
}

asio::awaitable<core::Result<std::vector<std::string>>> discover_upstream_models(AppRuntime rt, std::string base_url,
                                                                                 std::string api_key,
                                                                                 std::optional<std::string> vendor_id) {
    auto list_base = model_list_base(rt, std::move(base_url), vendor_id);
    if (!list_base) co_return core::fail(std::move(list_base.error()));
    base_url = std::move(*list_base);
    auto client = rt.gateway->upstream.http_client;
    auto listed = co_await gateway::list_openai_models(*client, std::move(base_url), std::move(api_key));
    co_return listed;
}

asio::awaitable<core::Result<std::vector<std::string>>> list_provider_models(CommandCall call,
                                                                             routing::ListModelsInput in) {
    AppRuntime& rt = call.runtime;
    if (text::trim(in.api_key).empty()) co_return core::fail("请先填写 API Key");
    if (text::trim(in.base_url).empty()) co_return core::fail("请先填写 Base URL");
    std::string resolved = routing::settings::normalize_base_url(in.base_url, in.protocol, in.auto_adapt_base_url);
    std::string base(text::trim(resolved));
    // A masked key is judged by where the list is asked for (a vendor's base included).
    auto destination = model_list_base(rt, base, in.vendor_id);
    auto key = form_key(rt, in, destination ? *destination : base);
    if (!key) co_return core::fail(key.error());
    core::log::info(commands_log_target, "list_provider_models",
                    {{"raw", std::string(text::trim(in.base_url))},
                     {"resolved", resolved},
                     {"auto_adapt", in.auto_adapt_base_url}});
    auto listed = co_await discover_upstream_models(rt, std::move(base), std::move(*key), in.vendor_id);
    co_return listed;
}

// A stored provider's model ids: the free channel's from its route table, any other's from
// its upstream (never through a vendor's base).
asio::awaitable<core::Result<std::vector<std::string>>> fetch_provider_models(AppRuntime rt, std::string provider_id,
                                                                              std::string request_id,
                                                                              std::chrono::steady_clock::time_point start) {
    auto provider = stored_provider(rt, provider_id);
    if (!provider) {
        std::string error = "未找到服务商: " + provider_id;
        core::log::warn(commands_log_target, "fetch upstream model list: provider not found",
                        {{"request_id", request_id}, {"action", "fetch_models"}, {"provider_id", provider_id}, {"error", error}});
        co_return core::fail(std::move(error));
    }
    if (routing::is_free_channel(*provider)) co_return routing::settings::free_model_ids();
    std::string resolved =
        routing::settings::normalize_base_url(provider->base_url, provider->protocol, provider->auto_adapt_base_url);
    std::string base(text::trim(resolved));
    std::string key(text::trim(provider->api_key));
    auto listed = co_await discover_upstream_models(rt, base, std::move(key), std::nullopt);
    if (!listed) {
        core::log::warn(commands_log_target, "fetch upstream model list failed",
                        {{"request_id", request_id},
                         {"action", "fetch_models"},
                         {"provider_id", provider_id},
                         {"base_url", base},
                         {"error", listed.error().message},
                         {"elapsed_ms", ms_since(start)}});
    }
    co_return listed;
}

// Steps of the registry listing after the start event (under the caller's time limit).
asio::awaitable<core::Result<std::vector<ModelEntry>>> registry_listing(AppRuntime rt, std::string provider_id,
                                                                       std::string request_id,
                                                                       std::chrono::steady_clock::time_point start) {
    auto ids = co_await fetch_provider_models(rt, provider_id, request_id, start);
    if (!ids) co_return core::fail(ids.error());
    auto stored = co_await rt.runtime().run_blocking([&]() -> core::Result<std::vector<ModelEntry>> {
        std::lock_guard lock(rt.shared->list_locks.model_registry);
        const auto shared_lock = routing::lock_store_file(rt.config_dir, routing::model_registry_store);
        routing::ModelRegistryFile file = routing::load_model_registry(rt.config_dir);
        file.entries = routing::merge_listed_models(file.entries, provider_id, *ids);
        if (auto saved = routing::save_model_registry(rt.config_dir, file); !saved) return core::fail(saved.error());
        return std::move(file.entries);
    });
    if (!stored) co_return core::fail(stored.error().message);
    std::vector<ModelEntry> answer = routing::registry_entries_for(*stored, provider_id, *ids);
    const auto enabled = static_cast<std::uint64_t>(
        std::count_if(answer.begin(), answer.end(), [](const ModelEntry& e) { return e.enabled; }));
    core::log::info(commands_log_target, "fetch upstream model list finished",
                    {{"request_id", request_id},
                     {"action", "fetch_models"},
                     {"channel", "upstream"},
                     {"stage", "done"},
                     {"provider_id", provider_id},
                     {"upstream_count", static_cast<std::uint64_t>(ids->size())},
                     {"enabled_count", enabled},
                     {"elapsed_ms", ms_since(start)}});
    co_return answer;
}

asio::awaitable<core::Result<std::vector<ModelEntry>>> list_model_registry(CommandCall call,
                                                                          routing::ListModelRegistryInput in) {
    AppRuntime& rt = call.runtime;
    const std::string request_id = next_request_id();
    const auto start = std::chrono::steady_clock::now();
    core::log::info(commands_log_target, "fetch upstream model list started",
                    {{"request_id", request_id},
                     {"action", "fetch_models"},
                     {"channel", "upstream"},
                     {"stage", "start"},
                     {"provider_id", in.provider_id}});
    auto step = registry_listing(rt, in.provider_id, request_id, start);
    auto done = co_await within_limit(rt.runtime(), rt.shared->commands.registry_limit, std::move(step));
    if (!done) {
        core::log::warn(commands_log_target, "fetch upstream model list timed out",
                        {{"request_id", request_id},
                         {"action", "fetch_models"},
                         {"provider_id", in.provider_id},
                         {"elapsed_ms", ms_since(start)}});
        co_return core::fail("获取模型列表超时（25 秒），请检查网络或稍后重试");
    }
    co_return std::move(*done);
}

asio::awaitable<core::Status> set_model_enabled(CommandCall call, routing::SetModelEnabledInput in) {
    AppRuntime& rt = call.runtime;
    co_return co_await rt.runtime().run_blocking([&]() -> core::Status {
        std::lock_guard lock(rt.shared->list_locks.model_registry);
        const auto shared_lock = routing::lock_store_file(rt.config_dir, routing::model_registry_store);
        routing::ModelRegistryFile file = routing::load_model_registry(rt.config_dir);
        routing::set_registry_model_enabled(file.entries, in.provider_id, in.model_name, in.enabled);
        if (auto saved = routing::save_model_registry(rt.config_dir, file); !saved) return core::fail(saved.error());
        gateway::replace_model_registry(rt.gateway, std::move(file.entries));
        return core::ok();
    });
}

// The provider as it would call `model`; for the free channel that is the model's own route.
ProviderConfig model_copy(const ProviderConfig& p, const std::string& model) {
    ProviderConfig copy = p;
    copy.model_name = model;
    routing::settings::apply_free_route(copy);
    return copy;
}

asio::awaitable<core::Result<std::vector<ModelEntry>>> probe_models(CommandCall call, routing::ProbeModelsInput in) {
    AppRuntime& rt = call.runtime;
    if (in.model_names.empty()) co_return std::vector<ModelEntry>{};
    auto provider = stored_provider(rt, in.provider_id);
    if (!provider) co_return core::fail("未找到服务商: " + in.provider_id);
    const bool free = routing::is_free_channel(*provider);

    struct Finished {
        std::string model;
        routing::ModelProbe probe;
    };
    std::mutex m;
    std::vector<Finished> finished;
    auto client = rt.gateway->upstream.http_client;
    routing::probe::BoundedJob job = [&](std::size_t i) -> asio::awaitable<void> {
        const std::string& model = in.model_names[i];
        auto report = co_await routing::probe::probe_provider(*client, model_copy(*provider, model));
        bool chat_only = false;
        if (report.ok && free) {
            auto tools = co_await routing::probe::free_route_tool_probe(*client, model_copy(*provider, model));
            chat_only = tools == routing::probe::ToolProbeAnswer::ChatOnly;
        }
        routing::ModelProbe probe;
        probe.ok = report.ok;
        probe.latency_ms = report.latency_ms;
        probe.tokens_per_sec = routing::finite_speed(report.tokens_per_sec);
        probe.completion_tokens = report.completion_tokens;
        probe.estimated = report.estimated;
        probe.probed_at = core::time::system_clock().now();
        probe.error = report.error;
        probe.chat_only = chat_only;
        std::lock_guard lock(m);
        finished.push_back({model, std::move(probe)});
    };
    co_await routing::probe::run_bounded(rt.runtime(), in.model_names.size(), probe_models_in_flight, job);

    // The registry lock is also the probe lock: concurrent probe runs never lose results.
    auto stored = co_await rt.runtime().run_blocking([&]() -> core::Result<std::vector<ModelEntry>> {
        std::lock_guard lock(rt.shared->list_locks.model_registry);
        const auto shared_lock = routing::lock_store_file(rt.config_dir, routing::model_registry_store);
        routing::ModelRegistryFile file = routing::load_model_registry(rt.config_dir);
        for (auto& f : finished) routing::record_model_probe(file.entries, provider->id, f.model, f.probe);
        if (auto saved = routing::save_model_registry(rt.config_dir, file); !saved) return core::fail(saved.error());
        gateway::replace_model_registry(rt.gateway, file.entries);
        return std::move(file.entries);
    });
    if (!stored) co_return core::fail(stored.error().message);
    co_return routing::registry_entries_for(*stored, provider->id, in.model_names);
}

asio::awaitable<core::Result<std::vector<ModelTestResult>>> test_provider_models(CommandCall call, std::string id) {
    AppRuntime& rt = call.runtime;
    const std::string request_id = next_request_id();
    const auto start = std::chrono::steady_clock::now();
    core::log::info(commands_log_target, "test provider models started",
                    {{"request_id", request_id},
                     {"action", "fetch_models"},
                     {"channel", "custom"},
                     {"stage", "start"},
                     {"provider_id", id}});
    auto provider = stored_provider(rt, id);
    if (!provider) co_return core::fail("模型配置不存在");
    if (routing::is_free_channel_id(id)) co_return core::fail("实验免费通道请使用 probe_experimental_free_models");

    std::vector<std::string> models = co_await rt.runtime().run_blocking([&] {
        std::vector<std::string> out;
        for (const auto& e : routing::load_model_registry(rt.config_dir).entries)
            if (e.provider_id == provider->id && e.enabled) out.push_back(e.model_name);
        return out;
    });

    std::mutex m;
    std::vector<ModelTestResult> results;
    auto client = rt.gateway->upstream.http_client;
    routing::probe::BoundedJob job = [&](std::size_t i) -> asio::awaitable<void> {
        auto report = co_await routing::probe::probe_provider(*client, model_copy(*provider, models[i]));
        ModelTestResult r{models[i], report.ok, report.latency_ms,
                          report.ok ? std::optional<double>(report.tokens_per_sec) : std::nullopt};
        std::lock_guard lock(m);
        results.push_back(std::move(r));
    };
    co_await routing::probe::run_bounded(rt.runtime(), models.size(), test_models_in_flight, job);

    const auto available = static_cast<std::uint64_t>(
        std::count_if(results.begin(), results.end(), [](const ModelTestResult& r) { return r.available; }));
    core::log::info(commands_log_target, "test provider models finished",
                    {{"request_id", request_id},
                     {"action", "fetch_models"},
                     {"channel", "custom"},
                     {"stage", "done"},
                     {"provider_id", id},
                     {"model_count", static_cast<std::uint64_t>(results.size())},
                     {"available", available},
                     {"elapsed_ms", ms_since(start)}});
    co_return results;
}

}  // namespace

void register_model_commands(CommandRegistry& registry) {
    registry.add("list_provider_models", &list_provider_models, arg<routing::ListModelsInput>("input")).web({web::input<routing::ListModelsInput>()}).desktop_own();
    registry.add("list_model_registry", &list_model_registry, arg<routing::ListModelRegistryInput>("input")).web({web::input<routing::ListModelRegistryInput>()}).desktop_own();
    registry.add("set_model_enabled", &set_model_enabled, arg<routing::SetModelEnabledInput>("input")).web({web::input<routing::SetModelEnabledInput>()}).desktop_own();
    registry.add("probe_models", &probe_models, arg<routing::ProbeModelsInput>("input")).web({web::input<routing::ProbeModelsInput>()}).desktop_own();
    registry.add("test_provider_models", &test_provider_models, arg<std::string>("id")).web({web::W(web::Type::Text, "id")}).desktop_own();
}

}  // namespace vorn::commands
