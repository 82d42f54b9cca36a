#pragma once
// The provider probe: one small, non-streamed chat request to a provider (or an unsaved draft)
// in its own format, reporting whether a readable answer came back, how long the exchange
// took and how fast the model answered. It never fails: every outcome is a ProbeReport. It
// holds no lock and shares only the caller's HTTP client.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "core/http/client.hpp"
#include "core/time/clock.hpp"
#include "routing/probe/probe_report.hpp"
#include "routing/probe/probe_request.hpp"
#include "routing/records/provider.hpp"

namespace vorn::routing::probe {

namespace asio = boost::asio;

inline constexpr std::string_view anthropic_404_advice =
    "上游无 Anthropic /v1/messages（404），但 OpenAI chat 可用。请将协议改为 OpenAI Compatible";

struct ProbeOptions {
    // Limit of one request: connection, sending and reading the whole answer.
    std::chrono::milliseconds time_limit = probe_time_limit;
    // Measures the latency and the time left before `deadline` (the system clock when null).
    const core::time::Clock* clock = nullptr;
    // When set, no request runs past it: each request's limit is cut to the time left.
    std::optional<core::time::Instant> deadline;
};

// `limit`, cut to the time left before the options' deadline (at least 1 ms).
std::chrono::milliseconds request_limit(std::chrono::milliseconds limit, const ProbeOptions& options);

// The Anthropic probe for an Anthropic provider, else the OpenAI probe.
asio::awaitable<ProbeReport> probe_provider(core::http::Client& client, ProviderConfig provider,
                                            ProbeOptions options = {});

// The chat-completions probe. A free-channel provider is first re-targeted at the route of its
// model (on the probe's own copy).
asio::awaitable<ProbeReport> probe_openai(core::http::Client& client, ProviderConfig provider,
                                          ProbeOptions options = {});

// The messages probe; a 404 is checked against the chat-completions format once, to tell the
// user that the protocol setting is wrong.
asio::awaitable<ProbeReport> probe_anthropic(core::http::Client& client, ProviderConfig provider,
                                             ProbeOptions options = {});

// What one sent request gave, with its latency; the shared step of the probes.
struct ProbeExchange {
    std::uint64_t latency_ms = 0;
    std::optional<core::http::ClientError> error;  // nothing arrived
    int status = 0;
    std::string body;  // decoded as UTF-8 (invalid sequences replaced); "" when unreadable
};

// Sends `request` and reads the whole answer; a body that cannot be read counts as empty.
asio::awaitable<ProbeExchange> run_probe_exchange(core::http::Client& client, core::http::ClientRequest request,
                                                  const core::time::Clock& clock);

// Milliseconds between two monotonic instants, rounded down (0 when `to` is before `from`).
std::uint64_t elapsed_ms(core::time::Instant from, core::time::Instant to);

}  // namespace vorn::routing::probe
