#pragma once
// A command step under a time limit: the step runs as its own task, and the caller stops
// waiting when the limit comes first (the step is abandoned and ends by its own limits).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace vorn::commands {

namespace asio = boost::asio;

// The step's result, or nothing when `limit` passed first. A step that throws is a failure
// with the exception's text.
template <class T>
asio::awaitable<std::optional<core::Result<T>>> within_limit(core::Runtime& runtime, std::chrono::milliseconds limit,
                                                              asio::awaitable<core::Result<T>> step) {
    using namespace asio::experimental::awaitable_operators;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, core::Result<T>)>;
    auto channel = std::make_shared<Channel>(runtime.io(), 1);
    auto body = [channel](asio::awaitable<core::Result<T>> task) -> asio::awaitable<void> {
        core::Result<T> result = core::fail("");
        try {
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            result = core::fail(e.what());
        }
        channel->try_send(boost::system::error_code{}, std::move(result));
    };
    asio::co_spawn(runtime.io(), body(std::move(step)), asio::detached);
    auto receive = channel->async_receive(asio::use_awaitable);
    auto timer = core::sleep_for(limit);
    auto race = std::move(receive) || std::move(timer);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0) co_return std::optional<core::Result<T>>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
}

}  // namespace vorn::commands
