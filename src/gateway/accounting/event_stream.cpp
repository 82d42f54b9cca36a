#include "gateway/accounting/event_stream.hpp"

#include <memory>
#include <optional>
#include <string>

#include "core/http/sse.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/log_target.hpp"

namespace vorn::gateway {

namespace http = core::http;

ProxyAnswer event_stream_response(BodyPtr producer) {
    ProxyAnswer answer;
    answer.status = 200;
    answer.headers.add("content-type", core::http::event_stream_content_type);
    answer.headers.add("cache-control", "no-cache");
    answer.headers.add("connection", "keep-alive");
    answer.body = std::move(producer);
    return answer;
}

asio::awaitable<void> forward_body(http::BodyWriter& writer, BodyPtr body, std::string_view request_id,
                                   ActiveRequest* active) {
    std::optional<BodyItem> pending;
    for (;;) {
        if (!pending) pending.emplace(co_await body->next());
        BodyItem item = std::move(*pending);
        pending.reset();
        if (!item) {
            if (item.error().cancelled) {  // the client went away
                writer.abort();
                co_return;
            }
            core::log::debug(log_target, "answer body failed mid-forward; response aborted",
                             {{"request_id", request_id}, {"error", item.error().message}});
            writer.abort();
            co_return;
        }
        if (!*item) co_return;
        if (body->at_end()) {
            // The last chunk: the body's end is taken first (it finishes the body's accounting
            // without waiting), then the chunk and the end go out in one write.
            BodyItem after = co_await body->next();
            if (after && !*after) {
                if (active) active->release();
                co_await writer.write_end(**item);
                co_return;
            }
            pending = std::move(after);
        }
        if (!co_await writer.write(**item)) co_return;  // the client went away
    }
}

namespace {

asio::awaitable<void> forward_once(http::BodyWriter& writer, std::shared_ptr<BodyPtr> body) {
    BodyPtr taken = std::move(*body);
    if (taken) co_await forward_body(writer, std::move(taken), "-");
}

}  // namespace

http::Response direct_response(ProxyAnswer answer) {
    // The producer is shared so that the response stays copyable; it runs once.
    auto body = std::make_shared<BodyPtr>(std::move(answer.body));
    return http::Response::streaming(answer.status, std::move(answer.headers),
                                     [body](http::BodyWriter& writer) { return forward_once(writer, body); });
}

}  // namespace vorn::gateway
