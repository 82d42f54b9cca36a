#pragma once
// Testing the free routes: the test of one route (a chat probe and, when that answers, a
// tool-call probe), the ping that only tells whether a route answers, and the test of a set
// of catalogue routes that reuses fresh cached verdicts, probes the rest at most four at a
// time under an optional overall budget, and stores the new verdicts in the probe cache file.
// Nothing here fails: failures become rows.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "core/time/clock.hpp"
#include "routing/probe/provider_probe.hpp"
#include "routing/records/free_route.hpp"
#include "routing/records/provider.hpp"

namespace vorn::routing::probe {

namespace asio = boost::asio;

inline constexpr std::size_t free_test_parallel_routes = 4;

// What the tool-call probe found.
enum class ToolProbeAnswer {
    CallsTools = 0,  // the model called the offered tool
    ChatOnly = 1,    // it answers but does not call tools
    Failed = 2,      // the probe itself failed
};

// One chat request that offers the ping_probe tool (time limit from `options`, 25 s by
// default) and tells whether the model called it.
asio::awaitable<ToolProbeAnswer> free_route_tool_probe(core::http::Client& client, ProviderConfig provider,
                                                       ProbeOptions options = ProbeOptions{tool_probe_time_limit, nullptr, std::nullopt});

// The test of one route through its throw-away probe provider. `options` bounds the chat
// probe; the tool probe has its own 25 s and the same clock and deadline.
asio::awaitable<FreeRouteRow> free_route_probe(core::http::Client& client, std::string base_url, std::string model,
                                               std::size_t route_id, ProbeOptions options = {});

// A minimal chat request (18 s): ok with category ok on a 2xx status, else not ok with
// category transient. No latency, no speed; the body is not read.
asio::awaitable<FreeRouteRow> free_route_ping(core::http::Client& client, std::string base_url, std::string model);

struct FreeTestOptions {
    std::optional<std::string> model_filter;  // trimmed; blank means none
    bool force = false;                       // probe even routes with a fresh verdict
    std::optional<std::chrono::milliseconds> budget;  // for the new probes of the run
};

struct FreeTestTools {
    core::Runtime& runtime;      // runs the route jobs and the file work
    core::http::Client& client;  // sends every request of the run
    const core::time::Clock* clock = nullptr;  // the system clock when null
};

// Tests the selected catalogue routes and returns one row per route that has one, sorted by
// route position. Routes cut off by the budget without a fresh verdict are missing. The cache
// file in `config_dir` is read once at the start and written once at the end.
asio::awaitable<std::vector<FreeRouteRow>> free_models_test(FreeTestTools tools, std::filesystem::path config_dir,
                                                            FreeTestOptions options = {});

// The settings side's name for the same test.
inline asio::awaitable<std::vector<FreeRouteRow>> test_free_routes(FreeTestTools tools,
                                                                   std::filesystem::path config_dir,
                                                                   FreeTestOptions options = {}) {
    return free_models_test(tools, std::move(config_dir), std::move(options));
}

}  // namespace vorn::routing::probe
