#include "routing/probe/free_route_probe.hpp"

#include <algorithm>
#include <mutex>

#include "core/http/explain.hpp"
#include "core/json/parse.hpp"
#include "core/log/log.hpp"
#include "core/record/record.hpp"
#include "core/text/text.hpp"
#include "routing/probe/bounded_run.hpp"
#include "routing/probe/free_route_catalogue.hpp"
#include "routing/probe/free_route_merge.hpp"
#include "routing/probe/probe_cache.hpp"
#include "routing/probe/probe_request.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::routing::probe {

namespace http = core::http;
namespace log = core::log;
namespace text = core::text;

namespace {

constexpr std::string_view log_target = "vorn_lib::experimental_free";
constexpr std::string_view probe_provider_id = "free-route-probe";

const core::time::Clock& clock_or_system(const core::time::Clock* clock) {
    return clock ? *clock : core::time::system_clock();
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string_view category_log_form(FreeProbeCategory category) {
    switch (category) {
        case FreeProbeCategory::Ok: return "Ok";
        case FreeProbeCategory::ChatOnly: return "ChatOnly";
        case FreeProbeCategory::Transient: return "Transient";
        case FreeProbeCategory::Reject: break;
    }
    return "Reject";
}

bool mentions_tools(std::string_view body) {
    std::string lower = text::to_lower(body);
    for (std::string_view word : {"tool", "function", "not support", "unsupported"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// A job's share of the run's budget.
struct Budget {
    std::optional<core::time::Instant> deadline;
    const core::time::Clock* clock = nullptr;

    [[nodiscard]] bool passed() const { return deadline && clock->steady_now() >= *deadline; }
};

// The route test of one job; nothing when the budget cut it off.
asio::awaitable<std::optional<FreeRouteRow>> budgeted_route_probe(http::Client& client, const FreeRouteTarget& target,
                                                                  const Budget& budget) {
    if (budget.passed()) co_return std::nullopt;
    ProbeOptions options{probe_time_limit, budget.clock, budget.deadline};
    FreeRouteRow row = co_await free_route_probe(client, target.base_url, target.model, target.route_id, options);
    if (budget.passed()) co_return std::nullopt;
    co_return row;
}

void log_skipped(const FreeRouteTarget& target) {
    log::warn(log_target, "free route probe skipped by total budget",
              {{"action", "free_route_probe"},
               {"model", target.model},
               {"route_id", target.route_id},
               {"status", "budget_exceeded"}});
}

}  // namespace

asio::awaitable<ToolProbeAnswer> free_route_tool_probe(http::Client& client, ProviderConfig provider,
                                                       ProbeOptions options) {
    auto request = tool_probe_request(provider, request_limit(options.time_limit, options));
    auto exchange = co_await run_probe_exchange(client, std::move(request), clock_or_system(options.clock));
    if (exchange.error) co_return ToolProbeAnswer::Failed;
    if (!is_success(exchange.status)) {
        if (mentions_tools(exchange.body) || exchange.status == 400) co_return ToolProbeAnswer::ChatOnly;
        co_return ToolProbeAnswer::Failed;
    }
    auto answer = core::json::parse(exchange.body);
    if (!answer) co_return ToolProbeAnswer::Failed;
    const auto* calls = answer->pointer("/choices/0/message/tool_calls");
    if (calls && calls->is_array() && !calls->as_array().empty()) co_return ToolProbeAnswer::CallsTools;
    co_return ToolProbeAnswer::ChatOnly;
}

asio::awaitable<FreeRouteRow> free_route_probe(http::Client& client, std::string base_url, std::string model,
                                               std::size_t route_id, ProbeOptions options) {
    ProviderConfig provider = settings::free_route_probe_provider(base_url, model);
    ProbeReport report = co_await probe_provider(client, provider, options);
    std::string masked_key = text::mask_api_key(provider.api_key);

    FreeRouteRow row;
    row.model = model;
    row.latency_ms = report.latency_ms;
    if (report.ok) {
        ProbeOptions tool_options{tool_probe_time_limit, options.clock, options.deadline};
        ToolProbeAnswer tools = co_await free_route_tool_probe(client, provider, tool_options);
        row.ok = true;
        row.chat_only = tools == ToolProbeAnswer::ChatOnly;
        row.tokens_per_sec = report.tokens_per_sec;
        row.category = row.chat_only ? FreeProbeCategory::ChatOnly : FreeProbeCategory::Ok;
        log::info(log_target, "free route probe succeeded",
                  {{"action", "free_route_probe"},
                   {"provider", probe_provider_id},
                   {"model", model},
                   {"route_id", route_id},
                   {"status", "ok"},
                   {"chat_only", row.chat_only},
                   {"category", category_log_form(*row.category)},
                   {"latency_ms", report.latency_ms},
                   {"tokens_per_sec", report.tokens_per_sec},
                   {"api_key", masked_key}});
        co_return row;
    }
    std::string error = report.error.value_or(std::string());
    row.category = http::classify_probe_error(error) == http::ProbeErrorCategory::Transient
                       ? FreeProbeCategory::Transient
                       : FreeProbeCategory::Reject;
    log::warn(log_target, "free route probe failed",
              {{"action", "free_route_probe"},
               {"provider", probe_provider_id},
               {"model", model},
               {"route_id", route_id},
               {"status", "fail"},
               {"category", category_log_form(*row.category)},
               {"latency_ms", report.latency_ms},
               {"api_key", masked_key},
               {"error", error}});
    co_return row;
}

asio::awaitable<FreeRouteRow> free_route_ping(http::Client& client, std::string base_url, std::string model) {
    FreeRouteRow row;
    row.model = model;
    auto ping = ping_request(base_url, model, ping_time_limit);
    auto sent = co_await client.send(std::move(ping));
    if (!sent) {
        log::warn(log_target, "free route ping probe failed",
                  {{"action", "free_route_ping"}, {"model", model}, {"error", sent.error().message}});
        row.category = FreeProbeCategory::Transient;
        co_return row;
    }
    if (!is_success(sent->status())) {
        log::warn(log_target, "free route ping probe returned non-success",
                  {{"action", "free_route_ping"}, {"model", model}, {"status", sent->status()}});
        row.category = FreeProbeCategory::Transient;
        co_return row;
    }
    row.ok = true;
    row.category = FreeProbeCategory::Ok;
    co_return row;
}

asio::awaitable<std::vector<FreeRouteRow>> free_models_test(FreeTestTools tools, std::filesystem::path config_dir,
                                                            FreeTestOptions options) {
    const core::time::Clock& clock = clock_or_system(tools.clock);
    const auto cache_file = probe_cache_path(config_dir);
    FreeProbeCache cache = co_await tools.runtime.run_blocking([&] { return load_probe_cache(cache_file); });
    probe_cache_retain(cache, settings::free_model_ids());

    std::optional<std::string> filter;
    if (options.model_filter) {
        std::string_view trimmed = text::trim(*options.model_filter);
        if (!trimmed.empty()) filter = std::string(trimmed);
    }

    std::vector<FreeRouteRow> rows;
    std::vector<FreeRouteTarget> to_probe;
    for (auto& target : free_route_targets()) {
        if (filter && !text::ascii_iequals(target.model, *filter)) continue;
        if (!options.force) {
            if (auto cached = cached_route_result(cache, target.base_url, target.model, clock)) {
                rows.push_back(std::move(*cached));
                continue;
            }
        }
        to_probe.push_back(std::move(target));
    }

    const auto start = clock.steady_now();
    Budget budget{std::nullopt, &clock};
    if (options.budget) budget.deadline = start + *options.budget;
    log::info(log_target, "free model test started",
              {{"action", "free_models_test"},
               {"force", options.force},
               {"routes", rows.size() + to_probe.size()},
               {"to_probe", to_probe.size()},
               {"budget_ms", options.budget ? static_cast<std::uint64_t>(options.budget->count()) : 0u}});

    std::mutex outputs_mutex;
    std::vector<FreeRouteJobOutput> outputs;  // in completion order
    BoundedJob job = [&](std::size_t index) -> asio::awaitable<void> {
        const FreeRouteTarget& target = to_probe[index];
        auto row = co_await budgeted_route_probe(tools.client, target, budget);
        if (!row) log_skipped(target);
        std::lock_guard lock(outputs_mutex);
        outputs.push_back(FreeRouteJobOutput{target.model, std::move(row)});
    };
    co_await run_bounded(tools.runtime, to_probe.size(), free_test_parallel_routes, std::move(job));

    FreeMergeResult merged = merge_probe_outputs(outputs, cache, clock);
    std::size_t probed = 0;
    for (const auto& row : merged.rows) {
        if (row.from_cache) continue;
        ++probed;
        if (auto target = find_free_route_target(row.model))
            probe_cache_insert(cache, target->model, route_fingerprint(target->base_url, target->model), row, clock);
    }
    co_await tools.runtime.run_blocking([&] { save_probe_cache(cache_file, cache); });

    rows.insert(rows.end(), std::make_move_iterator(merged.rows.begin()), std::make_move_iterator(merged.rows.end()));
    log::info(log_target, "free model test finished",
              {{"action", "free_models_test"},
               {"probed", probed},
               {"from_cache", merged.from_cache},
               {"unanswered", merged.unanswered},
               {"elapsed_ms", elapsed_ms(start, clock.steady_now())}});

    sort_by_free_model_rank(rows, [](const FreeRouteRow& r) -> std::string_view { return r.model; });
    co_return rows;
}

}  // namespace vorn::routing::probe
