#pragma once
// The HTTP/1.1 client: http and https (peer verified against the system store, SNI, host-name
// check), time-outs per phase, streamed bodies read chunk by chunk, ordered headers, one
// keep-alive pool per origin, no automatic retries. Every failure carries an ErrorKind and a
// message. A caller's coroutine that is cancelled cancels its request: the awaited call then
// throws boost::system::system_error with operation_aborted, as Asio operations do, unless the
// caller has turned that off (`co_await asio::this_coro::throw_if_cancelled(false)`); it then
// gets a ClientError marked `cancelled`, and a request started after the cancellation fails
// at once with it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/body_limit.hpp"
#include "core/http/headers.hpp"
#include "core/http/timeouts.hpp"
#include "core/result.hpp"

namespace vorn::core {
class Runtime;
}

namespace vorn::core::http {

namespace asio = boost::asio;

enum class ErrorKind {
    Timeout,  // a time-out of any phase
    Connect,  // name resolution failed, connection refused or unreachable
    Tls,      // handshake failed, certificate not trusted or not for this host
    Body,     // reading or decoding the response body failed (cut off, bad chunking, too long)
    Other,    // a bad URL, sending the request, reading the response head, ...
};
std::string_view error_kind_name(ErrorKind kind);  // "timeout", "connect", "tls", "body", "other"

struct ClientError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    // The caller's coroutine was cancelled (the client went away, say): not a failure of the
    // upstream, and nothing to report.
    bool cancelled = false;
    [[nodiscard]] Error to_error() const { return Error(message); }
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

struct ClientRequest {
    std::string method = "GET";
    std::string url;       // "http://host:port/path?query", "https://[::1]/..."
    Headers headers;       // sent in this order after Host; content-length is set by the client
    std::string body;
    Timeouts timeouts;
};

struct ResponseHead {
    int status = 0;
    std::string reason;
    int version = 11;
    Headers headers;  // in received order, repeats kept
};

// A response whose head has arrived; the body is read with next_chunk(). Dropping it before
// the body ended closes the connection; after the end the connection goes back to the pool
// when both sides allow keep-alive.
class ResponseStream {
public:
    ResponseStream();
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    [[nodiscard]] const ResponseHead& head() const;
    [[nodiscard]] int status() const { return head().status; }
    [[nodiscard]] const Headers& headers() const { return head().headers; }
    // Hands the head's headers over (headers() is empty after).
    Headers take_headers();

    // The next piece of the body as it arrived (de-chunked), or nullopt at its end.
    asio::awaitable<ClientResult<std::optional<std::string>>> next_chunk();
    // The rest of the body; a body longer than `limit` fails (ErrorKind::Body).
    asio::awaitable<ClientResult<std::string>> read_all(std::size_t limit);
    [[nodiscard]] bool done() const;
    // The whole body has been read: the next next_chunk() gives the end without reading.
    [[nodiscard]] bool at_end() const;
    // Holds the rest of the body to a whole-answer deadline of `total` from the request's start
    // (for an answer whose kind shows only in its head); a sooner deadline in force stays.
    void limit_whole(std::chrono::milliseconds total);

    struct Impl;
    explicit ResponseStream(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

struct ClientResponse {
    ResponseHead head;
    std::string body;
    [[nodiscard]] int status() const { return head.status; }
};

struct ClientOptions {
    // Extra certificate authorities (PEM), trusted beside the system store.
    std::vector<std::string> extra_ca_pem;
    std::size_t max_idle_per_origin = 8;
    std::chrono::milliseconds pool_idle{90'000};  // an idle pooled connection is dropped after this
};

class Client {
public:
    // Must be destroyed before the runtime; responses still streaming keep what they need.
    explicit Client(Runtime& runtime, ClientOptions options = {});
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Sends the request and waits for the response head.
    asio::awaitable<ClientResult<ResponseStream>> send(ClientRequest request);
    // Sends the request and reads the whole body (at most body_limit bytes).
    asio::awaitable<ClientResult<ClientResponse>> fetch(ClientRequest request, std::size_t body_limit = max_body_bytes);

    // Trusts one more certificate authority (PEM) for connections made from now on.
    Status add_ca_pem(std::string_view pem);

    // Idle pooled connections (all origins), for tests and diagnostics.
    [[nodiscard]] std::size_t idle_connections() const;
    // Connections opened so far.
    [[nodiscard]] std::size_t connections_opened() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vorn::core::http
