#pragma once
// One connection of the HTTP client (not for use outside core/http): connecting (TLS too),
// writing a request and reading its answer's head, reading the body piece by piece, each under
// a deadline.
//
// Its parts: the exchange and the body reads (client_connection.cpp), the deadline watch
// (deadline_watch.cpp) and the lead read (lead_read.cpp).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client_common.hpp"
#include "core/http/client_target.hpp"
#include "core/http/deadline_steps.hpp"
#include "core/http/fields_parser.hpp"
#include "core/http/lead_steps.hpp"
#include "core/http/quiet_read.hpp"

namespace vorn::core::http {

struct Connection : std::enable_shared_from_this<Connection> {
    using Fields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;
    using Parser = FieldsParser<false, bhttp::buffer_body, std::pmr::polymorphic_allocator<char>>;

    explicit Connection(asio::io_context& io) : home(io), exec(io.get_executor()), quiet(io), timer(exec), resolver(exec) {
        buffer.reserve(connection_read_room);
    }

    // The worker the connection belongs to; its operations and its time-out run there.
    asio::io_context& home;
    Executor exec;
    // The lead read is a quiet read (core/http/quiet_read.hpp): after an answer that emptied the
    // socket, the next request's lead read waits for the socket's readiness without first trying.
    QuietReads quiet;
    asio::steady_timer timer;
    tcp::resolver resolver;
    std::unique_ptr<Socket> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;
    std::string read_buffer;
    // The request head being sent, written anew into the same room for every request.
    std::string head_out;
    // The parsed response head's fields live in this room, given back whole before each head.
    std::array<std::byte, 4096> head_room;
    std::pmr::monotonic_buffer_resource head_arena{head_room.data(), head_room.size(), std::pmr::new_delete_resource()};
    std::optional<Parser> parser;
    // The fields of the response head being read, handed over with the head.
    Headers head_headers;
    std::string origin;
    std::string where;  // "host:port" for messages
    Clock::time_point idle_since{};
    // The deadline watch (core/http/deadline_steps.hpp). The timer's pending wait stays pending
    // while the connection sits in the pool and serves its next request: only its handler and
    // the connection's own operations touch the watch, all on the connection's worker.
    DeadlineState deadline = DeadlineState::Idle;
    Clock::time_point watch_deadline{};
    bool host_mismatch = false;
    // What the armed deadline stands for; its text is made only when it passes.
    enum class Limit { Connect, Head, Total, Body };
    Limit limit_kind = Limit::Body;
    std::chrono::milliseconds limit_value{};
    // The lead read of a plain connection (core/http/lead_steps.hpp): its result once ended (its
    // bytes are in `buffer`), the exchange waiting for its end and that exchange's cancellation
    // slot while it waits.
    class LeadDone;
    LeadState lead = LeadState::None;
    // The last exchange's request failed at its first write, before any of it went out.
    bool request_refused = false;
    ErrorCode lead_ec;
    asio::any_completion_handler<void()> lead_waiter;
    asio::cancellation_slot lead_slot;

    Socket* raw() {
        if (tls) return &tls->next_layer();
        return plain.get();
    }

    // Closes the socket when `deadline` passes before disarm(); the operation then fails and
    // timed_out() tells why.
    void arm(Clock::time_point deadline, Limit kind, std::chrono::milliseconds limit);
    void disarm() { deadline_event(DeadlineEvent::Disarm); }
    [[nodiscard]] bool timed_out() const { return deadline == DeadlineState::Passed; }
    void deadline_event(DeadlineEvent event);
    void start_wait();

    void close();

    // A pooled connection is usable when nothing is waiting to be read on it: a closed
    // connection (or stray bytes) shows as readable.
    bool alive() { return looks_usable() && nothing_to_read(); }
    // What can be told without a system call: open, and no bytes held that nobody asked for.
    bool looks_usable() {
        auto* s = raw();
        if (!s || !s->is_open() || buffer.size() != 0) return false;
        return !tls || SSL_pending(tls->native_handle()) == 0;
    }
    bool nothing_to_read();

    void start_lead_read();
    void lead_event(LeadEvent event);
    asio::awaitable<bool> reclaim();
    asio::awaitable<void> lead_read();

    asio::awaitable<ClientResult<void>> connect(Target t, ssl::context* ctx, std::mutex* ctx_mutex,
                                                 Clock::time_point deadline, std::chrono::milliseconds limit);

    asio::awaitable<ErrorCode> write_request(std::string_view body);
    bool write_plain_now(std::string_view body, ErrorCode& ec, std::size_t& sent);
    asio::awaitable<ErrorCode> write_plain_rest(std::string_view body, std::size_t sent);
    void new_parser(bool head_request);
    template <class Stream>
    asio::awaitable<ErrorCode> read_header_on(Stream& s);
    template <class Stream>
    asio::awaitable<ErrorCode> read_some_on(Stream& s);
    bool parse_buffered_head(ErrorCode& ec);

    asio::awaitable<ClientResult<ResponseHead>> exchange(std::string_view body, bool head_request, Clock::time_point deadline,
                                                         Limit kind, std::chrono::milliseconds limit);

    std::string timeout_text() const;
    std::string idle_timeout_text(std::chrono::milliseconds idle) const;
    std::string total_timeout_text(std::chrono::milliseconds total) const;

    void parse_received(ErrorCode& ec);
    std::unexpected<ClientError> body_failure(const ErrorCode& ec, bool total_first, std::chrono::milliseconds idle,
                                              std::chrono::milliseconds total) const;
    std::string& piece_room();
    std::optional<ClientResult<std::optional<std::string>>> buffered_chunk(std::chrono::milliseconds idle,
                                                                           std::chrono::milliseconds total);
    asio::awaitable<ClientResult<std::optional<std::string>>> read_chunk(Clock::time_point total_deadline,
                                                                          std::chrono::milliseconds idle,
                                                                          std::chrono::milliseconds total);

    static std::string bracket(const std::string& host) {
        return host.find(':') != std::string::npos ? "[" + host + "]" : host;
    }
};

}  // namespace vorn::core::http
