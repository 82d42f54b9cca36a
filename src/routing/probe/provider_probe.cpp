#include "routing/probe/provider_probe.hpp"
#include "core/http/body_limit.hpp"

#include <algorithm>

#include "core/http/explain.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::routing::probe {

namespace http = core::http;
namespace log = core::log;

namespace {

constexpr std::string_view log_target = "vorn_lib::probe";

const core::time::Clock& clock_of(const ProbeOptions& options) {
    return options.clock ? *options.clock : core::time::system_clock();
}

// The answer text as it may be logged: the provider's own key, should the upstream echo it,
// appears only masked.
std::string loggable_body(std::string body, std::string_view api_key) {
    return core::text::mask_key_in(std::move(body), api_key);
}

void log_status_failure(std::string_view message, const ProviderConfig& provider, const ProbeExchange& exchange) {
    log::warn(log_target, message,
              {{"provider", provider.name},
               {"status", exchange.status},
               {"body", loggable_body(exchange.body, provider.api_key)}});
}

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::chrono::milliseconds request_limit(std::chrono::milliseconds limit, const ProbeOptions& options) {
    if (!options.deadline) return limit;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - clock_of(options).steady_now());
    return std::max(std::chrono::milliseconds(1), std::min(limit, left));
}

std::uint64_t elapsed_ms(core::time::Instant from, core::time::Instant to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(to - from).count());
}

asio::awaitable<ProbeExchange> run_probe_exchange(http::Client& client, http::ClientRequest request,
                                                  const core::time::Clock& clock) {
    ProbeExchange out;
    const auto start = clock.steady_now();
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
        out.latency_ms = elapsed_ms(start, clock.steady_now());
        out.error = std::move(sent.error());
        co_return out;
    }
    out.status = sent->status();
    auto body = co_await sent->read_all(core::http::max_body_bytes);
    if (body) out.body = core::text::decode_lossy(*body);
    out.latency_ms = elapsed_ms(start, clock.steady_now());
    co_return out;
}

asio::awaitable<ProbeReport> probe_provider(http::Client& client, ProviderConfig provider, ProbeOptions options) {
    if (provider.protocol == ProviderProtocol::Anthropic) co_return co_await probe_anthropic(client, std::move(provider), options);
    co_return co_await probe_openai(client, std::move(provider), options);
}

asio::awaitable<ProbeReport> probe_openai(http::Client& client, ProviderConfig provider, ProbeOptions options) {
    settings::apply_free_route(provider);  // only changes a free-channel provider
    auto request = openai_probe_request(provider, request_limit(options.time_limit, options));
    auto exchange = co_await run_probe_exchange(client, std::move(request), clock_of(options));
    if (exchange.error) co_return probe_failure_report(exchange.latency_ms, http::explain_request_error(*exchange.error));
    if (is_success(exchange.status)) co_return parse_probe_answer(exchange.body, ReplyFormat::OpenAi, exchange.latency_ms);
    log_status_failure("probe_openai failed", provider, exchange);
    co_return probe_failure_report(exchange.latency_ms,
                                   http::explain_upstream_status(static_cast<std::uint16_t>(exchange.status), exchange.body));
}

asio::awaitable<ProbeReport> probe_anthropic(http::Client& client, ProviderConfig provider, ProbeOptions options) {
    auto request = anthropic_probe_request(provider, request_limit(options.time_limit, options));
    auto exchange = co_await run_probe_exchange(client, std::move(request), clock_of(options));
    if (exchange.error) co_return probe_failure_report(exchange.latency_ms, http::explain_request_error(*exchange.error));
    if (is_success(exchange.status))
        co_return parse_probe_answer(exchange.body, ReplyFormat::Anthropic, exchange.latency_ms);
    log_status_failure("probe_anthropic failed", provider, exchange);
    if (exchange.status == 404) {
        ProbeReport openai = co_await probe_openai(client, provider, options);
        if (openai.ok) co_return probe_failure_report(exchange.latency_ms, anthropic_404_advice);
    }
    co_return probe_failure_report(exchange.latency_ms,
                                   http::explain_upstream_status(static_cast<std::uint16_t>(exchange.status), exchange.body));
}

}  // namespace vorn::routing::probe
