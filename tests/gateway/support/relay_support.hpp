#pragma once
// Shared pieces of the relay, usage, tool-check and keep-alive tests: scripted bodies, draining
// a body, a gateway state with one pool key and one client key, and waiting for the usage
// recording tasks.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/server/state.hpp"
#include "gateway/accounting/usage_tasks.hpp"

namespace vorn::test {

namespace gw = vorn::gateway;
namespace http = vorn::core::http;

// A body that yields scripted chunks and errors, then the end; counts how often it was read.
class ScriptedBody final : public gw::BodyStream {
public:
    using Step = std::variant<std::string, http::ClientError>;
    explicit ScriptedBody(std::vector<Step> steps, int* reads = nullptr) : steps_(std::move(steps)), reads_(reads) {}

    boost::asio::awaitable<gw::BodyItem> next() override {
        if (reads_) ++*reads_;
        if (index_ >= steps_.size()) co_return std::optional<std::string>{};
        Step& s = steps_[index_++];
        if (auto* e = std::get_if<http::ClientError>(&s)) co_return std::unexpected(*e);
        co_return std::optional<std::string>(std::get<std::string>(s));
    }

private:
    std::vector<Step> steps_;
    std::size_t index_ = 0;
    int* reads_;
};

inline gw::BodyPtr scripted(std::vector<ScriptedBody::Step> steps, int* reads = nullptr) {
    return std::make_unique<ScriptedBody>(std::move(steps), reads);
}

inline gw::BodyPtr chunked(std::vector<std::string> chunks) {
    std::vector<ScriptedBody::Step> steps(chunks.begin(), chunks.end());
    return scripted(std::move(steps));
}

struct Drained {
    std::vector<std::string> chunks;
    std::optional<http::ClientError> error;
    [[nodiscard]] std::string joined() const {
        std::string s;
        for (const auto& c : chunks) s += c;
        return s;
    }
};

inline boost::asio::awaitable<Drained> drain_async(gw::BodyStream& body) {
    Drained d;
    for (;;) {
        auto item = co_await body.next();
        if (!item) {
            d.error = item.error();
            co_return d;
        }
        if (!*item) co_return d;
        d.chunks.push_back(std::move(**item));
    }
}

inline Drained drain(core::Runtime& rt, gw::BodyStream& body) { return rt.block_on(drain_async(body)); }

// Usage is recorded inline, before the observing call returns: nothing is left to wait for.
inline bool wait_for_usage_tasks() { return true; }

// Polls `done` for at most `limit`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Provider "p1" with pool key "sk-pool-key-0001", client key "ck-client-0001".
inline constexpr std::string_view pool_provider = "p1";
inline constexpr std::string_view pool_key = "sk-pool-key-0001";
inline constexpr std::string_view client_key = "ck-client-0001";

gw::GatewayState usage_state(core::Runtime& rt);
std::uint64_t pool_tokens(const gw::GatewayState& state);
std::uint64_t pool_requests(const gw::GatewayState& state);
std::optional<std::string> pool_last_error(const gw::GatewayState& state);
std::uint64_t client_tokens(const gw::GatewayState& state);

}  // namespace vorn::test
