#pragma once
// The candidate port of the settings on which a gateway answers its health route.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "gateway/services/health_probe.hpp"

namespace vorn::gateway {

// Probes every candidate port of the settings at once (on the probe host) and, when all have
// finished, gives the first answering one in candidate order.
asio::awaitable<std::optional<std::uint16_t>> find_running_port(core::Runtime& runtime,
                                                                std::shared_ptr<core::http::Client> client,
                                                                routing::AppConfig settings);

// The same search with the given check.
asio::awaitable<std::optional<std::uint16_t>> find_running_port(core::Runtime& runtime, HealthCheck check,
                                                                routing::AppConfig settings);

}  // namespace vorn::gateway
