#pragma once
// The event-stream answer of the gateway: a body of server-sent events relayed chunk by chunk
// as its producer yields them, never buffered. Its head is status 200 with
//   content-type: text/event-stream; charset=utf-8
//   cache-control: no-cache
//   connection: keep-alive
// in that order and no length (HTTP/1.1 sends it chunked). Behind a keep-alive answer only
// its body reaches the client; a route answering it directly sends the head as well.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/http/server.hpp"
#include "gateway/accounting/body.hpp"

namespace vorn::gateway {

class ActiveRequest;

// The answer around an event producer (the adapter's translated events, or the event
// sequence made from a whole answer).
ProxyAnswer event_stream_response(BodyPtr producer);

// Writes the body's chunks as they come until its end. A body that fails mid-way aborts the
// response (the client sees it cut short); a client that goes away ends the forwarding. When the
// last chunk goes out together with the end, `active` (if any) is released before that write, so
// that the request no longer counts once the client has the whole answer.
asio::awaitable<void> forward_body(core::http::BodyWriter& writer, BodyPtr body, std::string_view request_id,
                                   ActiveRequest* active = nullptr);

// A proxy answer as a response of its own: its status and headers, its body streamed.
core::http::Response direct_response(ProxyAnswer answer);

}  // namespace vorn::gateway
