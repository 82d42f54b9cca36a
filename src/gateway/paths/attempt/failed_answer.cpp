#include "gateway/paths/attempt/failed_answer.hpp"

#include "core/text/utf8.hpp"

namespace vorn::gateway {

asio::awaitable<std::string> read_failed_body(core::http::ResponseStream& answer, std::size_t limit) {
    auto body = co_await answer.read_all(limit);
    if (!body) co_return std::string{};
    co_return core::text::decode_lossy(*body);
}

asio::awaitable<FailedAnswer> read_failed_answer(core::http::ResponseStream& response, std::size_t limit) {
    FailedAnswer out;
    out.status = static_cast<std::uint16_t>(response.status());
    if (auto v = response.headers().get("retry-after")) out.retry_after = std::string(*v);
    out.body = co_await read_failed_body(response, limit);
    co_return out;
}

FailureClass classify_failed_answer(const FailedAnswer& answer, bool has_key, bool is_free_route,
                                    const ProxyTiming& timing) {
    std::optional<std::string_view> header;
    if (answer.retry_after) header = std::string_view(*answer.retry_after);
    return classify_upstream_failure(answer.status, answer.body, usable_retry_after(header), has_key, is_free_route,
                                     timing.now());
}

}  // namespace vorn::gateway
