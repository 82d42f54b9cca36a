// The Beast side of the HTTP client: connections, TLS, time-outs, the keep-alive pool.
//
// Every connection belongs to one worker of the runtime (an io_context run by one thread): the
// worker of the request that opened it. All its operations, and the watchdog timer that enforces
// the time-outs by closing its socket, run there; the keep-alive pool is kept per worker, so a
// request finds the connections of its own worker and drives them with no hand-over between
// threads. A caller that runs elsewhere (not on a worker) has its operations carried over to the
// connection's worker.

#include "core/http/client.hpp"
#include "core/http/fields_parser.hpp"
#include "core/http/url_origin.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstddef>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/runtime.hpp"
#include "core/thread_memo.hpp"

namespace vorn::core::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using TlsStream = ssl::stream<Socket>;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Timeout: return "timeout";
        case ErrorKind::Connect: return "connect";
        case ErrorKind::Tls: return "tls";
        case ErrorKind::Body: return "body";
        case ErrorKind::Other: break;
    }
    return "other";
}

namespace {

constexpr std::size_t chunk_capacity = 64 * 1024;

std::unexpected<ClientError> client_fail(ErrorKind kind, std::string message) {
    return std::unexpected(ClientError{kind, std::move(message)});
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

struct Target {
    bool https = false;
    std::string host;         // without brackets
    std::string port;
    std::string host_header;  // "[::1]:8080", "example.com"
    std::string path;         // path and query
    std::string origin;       // "https://example.com:443"
    bool host_is_ip = false;
};

ClientResult<Target> parse_target(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return client_fail(ErrorKind::Other, "invalid URL \"" + std::string(url) + "\": " + parsed.error().message());
    const auto& u = *parsed;
    Target t;
    std::string scheme(u.scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "https") t.https = true;
    else if (scheme != "http") return client_fail(ErrorKind::Other, "unsupported URL scheme \"" + scheme + "\" in \"" + std::string(url) + "\"");
    switch (u.host_type()) {
        case boost::urls::host_type::ipv6:
            t.host = u.host_ipv6_address().to_string();
            t.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv4:
            t.host = u.host_ipv4_address().to_string();
            t.host_is_ip = true;
            break;
        default:
            t.host = u.host();
            break;
    }
    if (t.host.empty()) return client_fail(ErrorKind::Other, "URL without a host: \"" + std::string(url) + "\"");
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.https ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    if (u.has_port() && u.port().empty() && !t.host_header.empty() && t.host_header.back() == ':') t.host_header.pop_back();
    t.path = std::string(u.encoded_target());
    if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
    t.origin = scheme + "://" + (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
    return t;
}

// The targets of the URLs this thread sent to last: a client sends to a few URLs over and over,
// and a hit spares parsing the URL and making the target's texts. Entries are shared, so one
// replaced while a request still uses it stays alive for that request.
std::shared_ptr<const Target> cached_target(std::string_view url, std::unexpected<ClientError>* failure) {
    struct Entry {
        std::string url;
        std::shared_ptr<const Target> target;
    };
    using Cache = ThreadMemo<Entry, 8>;
    if (const Entry* e = Cache::find([&](const Entry& e) { return e.target && e.url == url; })) return e->target;
    auto parsed = parse_target(url);
    if (!parsed) {
        *failure = std::unexpected(std::move(parsed.error()));
        return nullptr;
    }
    auto& slot = Cache::oldest();
    slot.url.assign(url);
    slot.target = std::make_shared<const Target>(std::move(*parsed));
    return slot.target;
}

Clock::time_point deadline_after(std::chrono::milliseconds d, Clock::time_point cap) {
    if (d.count() <= 0) return cap;
    auto t = Clock::now() + d;
    return t < cap ? t : cap;
}

// A header of the caller's that goes out: all but the length and transfer coding, which are the
// client's to set.
bool sendable(const HeaderView& h) {
    return !iequals(h.name, "content-length") && !iequals(h.name, "transfer-encoding");
}

// The parts of a request head decided before a connection is chosen. Throws for the heads no
// message may have (a name or value of 64 KiB or more, a TRACE with a body), before anything
// is sent; a head that would not read as the caller's (a method or header name that is no
// token, a value with a control byte) is noted in `refused` and never written.
struct HeadPlan {
    std::string_view refused;    // why the request is not sent; empty when it is
    bool own_host = false;       // the caller gave a Host of its own
    bool content_length = false;
    std::size_t bytes = 0;       // the head's size, near enough to reserve room
    // Which of the first 64 headers go out (the ones past those are looked at again).
    std::uint64_t sent = 0;
    // Two headers that go out share a name (in any letter case), or there are more than 64:
    // the head is then written with repeats joined.
    bool repeats = false;
    [[nodiscard]] bool goes_out(const Headers& headers, std::size_t i) const {
        return i < 64 ? (sent >> i & 1u) != 0 : sendable(headers.at(i));
    }
};

HeadPlan plan_head(const ClientRequest& request, const Target& t, bool has_body) {
    constexpr std::size_t longest = std::numeric_limits<std::uint16_t>::max();
    HeadPlan plan;
    if (!is_http_token(request.method)) {
        plan.refused = "invalid HTTP method";
        return plan;
    }
    plan.own_host = request.headers.contains("host");
    plan.bytes = request.method.size() + t.path.size() + 16;
    if (!plan.own_host) {
        if (t.host_header.size() + 2 > longest) throw std::length_error("field value too large");
        plan.bytes += t.host_header.size() + 8;
    }
    // The names that go out, to find a repeat without making their views again.
    std::array<std::string_view, 64> names;
    std::size_t named = 0;
    plan.repeats = request.headers.size() > names.size();
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
        const auto h = request.headers.at(i);
        if (!is_http_token(h.name)) {
            plan.refused = "invalid HTTP header name";
            return plan;
        }
        if (!is_http_field_value(h.value)) {
            plan.refused = "invalid HTTP header value";
            return plan;
        }
        if (!sendable(h)) continue;
        if (i < 64) plan.sent |= std::uint64_t{1} << i;
        if (!plan.repeats) {
            for (std::size_t k = 0; k < named && !plan.repeats; ++k)
                plan.repeats = names[k].size() == h.name.size() && iequals(names[k], h.name);
            names[named++] = h.name;
        }
        if (h.name.size() + 2 > longest) throw std::length_error("field name too large");
        if (h.value.size() + 2 > longest) throw std::length_error("field value too large");
        plan.bytes += h.name.size() + h.value.size() + 4;
    }
    if (has_body) {
        if (request.method == "TRACE" && !request.body.empty()) throw std::invalid_argument("invalid request body");
        plan.content_length = !request.body.empty() || request.method == "OPTIONS" || request.method == "PUT" || request.method == "POST";
        plan.bytes += 40;
    }
    return plan;
}

// The head of a request whose headers that go out all have names of their own: each in its
// place, sized first and written into room taken once.
void write_head_in_order(std::string& out, const ClientRequest& request, const Target& t, const HeadPlan& plan) {
    using namespace std::string_view_literals;
    const auto& headers = request.headers;
    const std::size_t n = headers.size();
    char digits[24];
    const std::string_view length(
        digits, plan.content_length
                    ? static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, request.body.size()).ptr - digits)
                    : 0);
    std::size_t size = request.method.size() + 1 + t.path.size() + " HTTP/1.1\r\n"sv.size() + 2;
    if (!plan.own_host) size += "Host: "sv.size() + t.host_header.size() + 2;
    for (std::size_t i = 0; i < n; ++i) {
        if (!plan.goes_out(headers, i)) continue;
        const auto h = headers.at(i);
        size += h.name.size() + 2 + trimmed_value(h.value).size() + 2;
    }
    if (plan.content_length) size += "Content-Length: "sv.size() + length.size() + 2;
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        const auto put = [&p](std::string_view s) {
            std::memcpy(p, s.data(), s.size());
            p += s.size();
        };
        put(request.method);
        put(" "sv);
        put(t.path);
        put(" HTTP/1.1\r\n"sv);
        if (!plan.own_host) {
            put("Host: "sv);
            put(t.host_header);
            put("\r\n"sv);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!plan.goes_out(headers, i)) continue;
            const auto h = headers.at(i);
            put(h.name);
            put(": "sv);
            put(trimmed_value(h.value));
            put("\r\n"sv);
        }
        if (plan.content_length) {
            put("Content-Length: "sv);
            put(length);
            put("\r\n"sv);
        }
        put("\r\n"sv);
        return size;
    });
}

// Writes the request head into `out`: the request line, Host (unless the caller gave one), the
// caller's headers in their order, except that a repeated name (in any letter case) joins the
// last header of that name, and Content-Length last.
void write_head(std::string& out, const ClientRequest& request, const Target& t, const HeadPlan& plan) {
    using namespace std::string_view_literals;
    if (!plan.repeats) {
        write_head_in_order(out, request, t, plan);
        return;
    }
    out.clear();
    out.reserve(plan.bytes);
    out.append(request.method).append(" "sv).append(t.path).append(" HTTP/1.1\r\n"sv);
    if (!plan.own_host) out.append("Host: "sv).append(t.host_header).append("\r\n"sv);
    const auto& headers = request.headers;
    const std::size_t n = headers.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!plan.goes_out(headers, i)) continue;
        const auto h = headers.at(i);
        bool seen = false;  // an earlier header of this name has written it with its group
        for (std::size_t k = 0; k < i && !seen; ++k) {
            const auto e = headers.at(k);
            seen = e.name.size() == h.name.size() && iequals(e.name, h.name) && plan.goes_out(headers, k);
        }
        if (seen) continue;
        for (std::size_t j = i; j < n; ++j) {
            const auto r = headers.at(j);
            if (j != i && (r.name.size() != h.name.size() || !iequals(r.name, h.name) || !plan.goes_out(headers, j))) continue;
            out.append(r.name).append(": "sv).append(trimmed_value(r.value)).append("\r\n"sv);
        }
    }
    if (plan.content_length) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request.body.size());
        (void)ec;
        out.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
    }
    out.append("\r\n"sv);
}

}  // namespace

// ---- connection -----------------------------------------------------------------------

struct Connection : std::enable_shared_from_this<Connection> {
    using Fields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;
    using Parser = FieldsParser<false, bhttp::buffer_body, std::pmr::polymorphic_allocator<char>>;

    explicit Connection(asio::io_context& io) : home(io), exec(io.get_executor()), timer(exec), resolver(exec) {
        buffer.reserve(connection_read_room);
    }

    // The worker the connection belongs to; its operations and its time-out run there.
    asio::io_context& home;
    Executor exec;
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
    // The watchdog's pending wait stays pending while the connection sits in the pool and
    // serves its next request: only its handler and the connection's own operations touch it,
    // all on the connection's worker.
    std::atomic<std::uint64_t> watch_gen{0};
    Clock::time_point watch_deadline{};
    std::atomic<bool> armed{false};
    bool watching = false;
    bool timed_out = false;
    bool host_mismatch = false;
    // What the armed deadline stands for; its text is made only when it passes.
    enum class Limit { Connect, Head, Total, Body };
    Limit limit_kind = Limit::Body;
    std::chrono::milliseconds limit_value{};
    // The first read of an answer on a plain connection, started before its request is written
    // (see start_lead_read): started and not yet taken by exchange(); ended (its result in
    // `lead_ec`, its bytes in `buffer`); the coroutine waiting for its end, and that
    // coroutine's cancellation slot while it waits.
    class LeadDone;
    bool lead_started = false;
    bool lead_done = false;
    ErrorCode lead_ec;
    asio::any_completion_handler<void()> lead_waiter;
    asio::cancellation_slot lead_slot;

    Socket* raw() {
        if (tls) return &tls->next_layer();
        return plain.get();
    }

    // Closes the socket when `deadline` passes before disarm(); the operation then fails and
    // `timed_out` tells why. The timer is not cancelled and re-armed for every chunk (each
    // cancellation would post a handler and wake a thread): one wait stays pending, and when it
    // fires early it waits again for the current deadline.
    void arm(Clock::time_point deadline, Limit kind, std::chrono::milliseconds limit) {
        timed_out = false;
        if (deadline == Clock::time_point::max()) {
            armed = false;
            return;
        }
        armed = true;
        watch_deadline = deadline;
        limit_kind = kind;
        limit_value = limit;
        if (watching && timer.expiry() <= deadline) return;  // that wait fires first and looks again
        timer.expires_at(deadline);
        start_wait();
    }
    void disarm() { armed = false; }

    void start_wait() {
        watching = true;
        const auto id = ++watch_gen;
        timer.async_wait([self = shared_from_this(), id](ErrorCode ec) {
            if (id != self->watch_gen) return;  // a later wait replaced this one
            self->watching = false;
            if (ec || !self->armed) return;
            if (Clock::now() < self->watch_deadline) {
                self->timer.expires_at(self->watch_deadline);
                self->start_wait();
                return;
            }
            self->timed_out = true;
            self->resolver.cancel();
            self->close();
        });
    }

    void close() {
        armed = false;
        timer.cancel();  // lets go of the pending wait (and its hold on this connection)
        if (auto* s = raw()) {
            ErrorCode ec;
            s->shutdown(tcp::socket::shutdown_both, ec);
            s->close(ec);
        }
    }

    // A pooled connection is usable when nothing is waiting to be read on it: a closed
    // connection (or stray bytes) shows as readable.
    bool alive() { return looks_usable() && nothing_to_read(); }
    // What can be told without a system call: open, and no bytes held that nobody asked for.
    bool looks_usable() {
        auto* s = raw();
        if (!s || !s->is_open() || buffer.size() != 0) return false;
        return !tls || SSL_pending(tls->native_handle()) == 0;
    }
    bool nothing_to_read() {
        char byte;
        ssize_t n = ::recv(raw()->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    void start_lead_read();
    asio::awaitable<bool> reclaim();
    asio::awaitable<void> lead_read();

    asio::awaitable<ClientResult<void>> connect(Target t, ssl::context* ctx, std::mutex* ctx_mutex,
                                                 Clock::time_point deadline, std::chrono::milliseconds limit) {
        where = bracket(t.host) + ":" + t.port;
        origin = t.origin;
        arm(deadline, Limit::Connect, limit);
        auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
        if (rec) {
            disarm();
            if (timed_out) co_return client_fail(ErrorKind::Timeout, timeout_text());
            if (rec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
            co_return client_fail(ErrorKind::Connect, "failed to resolve host \"" + t.host + "\": " + rec.message());
        }
        if (t.https) {
            std::lock_guard lock(*ctx_mutex);
            tls = std::make_unique<TlsStream>(exec, *ctx);
        } else {
            plain = std::make_unique<Socket>(exec);
        }
        if (timed_out) co_return client_fail(ErrorKind::Timeout, timeout_text());
        ErrorCode ec;
        co_await asio::async_connect(*raw(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            disarm();
            if (timed_out) co_return client_fail(ErrorKind::Timeout, timeout_text());
            if (ec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
            co_return client_fail(ErrorKind::Connect, "failed to connect to " + where + ": " + ec.message());
        }
        raw()->set_option(tcp::no_delay(true), ec);
        // A request is written on the spot as far as the socket takes it (see write_request).
        if (plain) plain->non_blocking(true, ec);
        if (tls) {
            if (!t.host_is_ip) SSL_set_tlsext_host_name(tls->native_handle(), t.host.c_str());
            tls->set_verify_mode(ssl::verify_peer);
            tls->set_verify_callback([this, host = t.host](bool preverified, ssl::verify_context& vctx) {
                bool ok = ssl::host_name_verification(host)(preverified, vctx);
                if (preverified && !ok) host_mismatch = true;
                return ok;
            });
            co_await tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                disarm();
                if (timed_out) co_return client_fail(ErrorKind::Timeout, timeout_text());
                if (ec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
                std::string why = ec.message();
                long verify = SSL_get_verify_result(tls->native_handle());
                if (host_mismatch)
                    why = "the certificate is not valid for \"" + t.host + "\"";
                else if (verify != X509_V_OK)
                    why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
                co_return client_fail(ErrorKind::Tls, "TLS handshake with " + where + " failed: " + why);
            }
        }
        disarm();
        co_return ClientResult<void>{};
    }

    // Sends head_out and the body with one write. A TLS stream writes piece by piece, so a
    // small body joins the head there; a large one is not copied.
    asio::awaitable<ErrorCode> write_request(std::string_view body) {
        constexpr std::size_t joined_body_bytes = 16 * 1024;
        ErrorCode ec;
        if (tls && body.size() <= joined_body_bytes) {
            head_out.append(body);
            co_await asio::async_write(*tls, asio::buffer(head_out), asio::redirect_error(asio::use_awaitable, ec));
            co_return ec;
        }
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_out), asio::buffer(body.data(), body.size())};
        if (tls) {
            co_await asio::async_write(*tls, pieces, asio::redirect_error(asio::use_awaitable, ec));
            co_return ec;
        }
        std::size_t sent = 0;
        if (write_plain_now(body, ec, sent)) co_return ec;
        co_return co_await write_plain_rest(body, sent);
    }
    // As much of a plain request as the socket takes at once goes out here, and only the rest is
    // waited for: a request that fits the send buffer costs no turn of the event loop and no
    // coroutine of its own. True when nothing is left to wait for (all sent, or `ec` failed).
    bool write_plain_now(std::string_view body, ErrorCode& ec, std::size_t& sent) {
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_out), asio::buffer(body.data(), body.size())};
        sent = plain->write_some(pieces, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            sent = 0;
        }
        return ec || sent == asio::buffer_size(pieces);
    }
    asio::awaitable<ErrorCode> write_plain_rest(std::string_view body, std::size_t sent) {
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_out), asio::buffer(body.data(), body.size())};
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
        rest.consume(sent);
        ErrorCode ec;
        co_await asio::async_write(*plain, rest, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    // A parser for the next response head, its fields in the head room.
    void new_parser(bool head_request) {
        parser.reset();
        head_arena.release();
        parser.emplace(Parser::value_type::header_type(Fields(std::pmr::polymorphic_allocator<char>(&head_arena))));
        head_headers.clear();
        parser->fields_into(head_headers);
        parser->header_limit(256 * 1024);
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (head_request) parser->skip(true);
    }
    template <class Stream>
    asio::awaitable<ErrorCode> read_header_on(Stream& s) {
        ErrorCode ec;
        co_await bhttp::async_read_header(s, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    template <class Stream>
    asio::awaitable<ErrorCode> read_some_on(Stream& s) {
        ErrorCode ec;
        co_await bhttp::async_read_some(s, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    // A head the buffer already holds whole (the lead read's bytes) is parsed where it lies, as
    // a read of the head would parse it. False when more bytes are needed (what is there stays
    // for the read).
    bool parse_buffered_head(ErrorCode& ec) {
        while (buffer.size() != 0 && !parser->is_header_done()) {
            const std::size_t used = parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == bhttp::error::need_more) {
                ec = {};
                return false;
            }
            if (ec) return true;
            if (used == 0) break;
        }
        return parser->is_header_done();
    }

    // Sends the request (its head already in head_out) and reads the response head.
    asio::awaitable<ClientResult<ResponseHead>> exchange(std::string_view body, bool head_request, Clock::time_point deadline,
                                                         Limit kind, std::chrono::milliseconds limit) {
        arm(deadline, kind, limit);
        if (plain && !lead_started) start_lead_read();
        ErrorCode ec;
        std::size_t sent = 0;
        if (!plain) ec = co_await write_request(body);
        else if (!write_plain_now(body, ec, sent)) ec = co_await write_plain_rest(body, sent);
        if (ec) {
            disarm();
            if (timed_out) co_return client_fail(ErrorKind::Timeout, timeout_text());
            if (ec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
            co_return client_fail(ErrorKind::Other, "failed to send the request to " + where + ": " + ec.message());
        }
        for (;;) {
            new_parser(head_request);
            if (lead_started) {
                // The answer's first bytes came with the lead read; a head they do not hold
                // whole is read on from there.
                if (!lead_done) co_await lead_read();
                lead_started = false;
                ec = lead_ec;
                if (!ec && !parse_buffered_head(ec)) ec = co_await read_header_on(*plain);
            } else if (tls) {
                ec = co_await read_header_on(*tls);
            } else {
                ec = co_await read_header_on(*plain);
            }
            // An interim answer (100 Continue, 103 Early Hints) is skipped: the real head follows.
            const unsigned status = ec ? 0 : parser->get().result_int();
            if (status < 100 || status >= 200 || status == 101) break;
        }
        disarm();
        if (ec) {
            if (timed_out) co_return client_fail(ErrorKind::Timeout, timeout_text());
            if (ec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
            if (ec == bhttp::error::end_of_stream || ec == asio::error::eof)
                co_return client_fail(ErrorKind::Other, "the connection to " + where + " closed before the response head");
            co_return client_fail(ErrorKind::Other, "failed to read the response head from " + where + ": " + ec.message());
        }
        const auto& msg = parser->get();
        ResponseHead head;
        head.status = static_cast<int>(msg.result_int());
        head.reason = std::string(msg.reason());
        head.version = static_cast<int>(msg.version());
        head.headers = std::move(head_headers);
        co_return head;
    }

    // The texts of the time-outs, made only when one passes.
    std::string timeout_text() const {
        switch (limit_kind) {
            case Limit::Connect: return "timed out connecting to " + where + " (after " + duration_text(limit_value) + ")";
            case Limit::Head:
                return "timed out waiting for the response head from " + where + " (after " + duration_text(limit_value) + ")";
            case Limit::Total: return total_timeout_text(limit_value);
            case Limit::Body: break;
        }
        return {};
    }
    std::string idle_timeout_text(std::chrono::milliseconds idle) const {
        return "timed out: no response body bytes from " + where + " for " + duration_text(idle);
    }
    std::string total_timeout_text(std::chrono::milliseconds total) const {
        return "timed out: the request to " + where + " took longer than " + duration_text(total);
    }

    // Parses into the body buffer's free room what has been received already, without reading:
    // chunks that arrived together are handed out together. Stops at the first piece the
    // received bytes do not complete (the next read goes on from there), and at a parse error
    // (in `ec`, as a read parsing the same bytes gives it).
    // Eager here: one put goes on through the chunks it can finish (the reads' own parse stays
    // not eager, so that it never waits for more bytes behind body bytes it has parsed).
    void parse_received(ErrorCode& ec) {
        auto& body = parser->get().body();
        parser->eager(true);
        while (body.size > 0 && buffer.size() > 0 && !parser->is_done()) {
            const std::size_t used = parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
            if (ec || used == 0) break;
        }
        parser->eager(false);
    }

    // The failure of a body read that ended with `ec`.
    std::unexpected<ClientError> body_failure(const ErrorCode& ec, bool total_first, std::chrono::milliseconds idle,
                                              std::chrono::milliseconds total) const {
        if (timed_out)
            return client_fail(ErrorKind::Timeout, total_first ? total_timeout_text(total) : idle_timeout_text(idle));
        if (ec == asio::error::operation_aborted) return client_fail(ErrorKind::Other, "request cancelled");
        if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream)
            return client_fail(ErrorKind::Body, "the connection to " + where + " closed before the response body ended");
        return client_fail(ErrorKind::Body, "failed to read the response body from " + where + ": " + ec.message());
    }

    // The body's room for the next piece: one read buffer per connection, made once and never
    // zeroed (each piece is handed out as a string of exactly its own size).
    std::string& piece_room() {
        if (read_buffer.size() != chunk_capacity)
            read_buffer.resize_and_overwrite(chunk_capacity, [](char*, std::size_t n) { return n; });
        auto& body = parser->get().body();
        body.data = read_buffer.data();
        body.size = read_buffer.size();
        body.more = true;
        return read_buffer;
    }

    // The next piece of the body from bytes already received (often the whole body, which came
    // with the head), parsed where they lie: nothing is read and no coroutine runs. Nullopt when
    // a read is needed. A bad piece is met after the bytes before it have gone out.
    std::optional<ClientResult<std::optional<std::string>>> buffered_chunk(std::chrono::milliseconds idle,
                                                                           std::chrono::milliseconds total) {
        using Piece = ClientResult<std::optional<std::string>>;
        if (parser->is_done()) return Piece(std::nullopt);
        if (buffer.size() == 0) return std::nullopt;
        std::string& out = piece_room();
        ErrorCode ec;
        parse_received(ec);
        const std::size_t n = out.size() - parser->get().body().size;
        parser->get().body().data = nullptr;
        if (n > 0) return Piece(std::string(out.data(), n));
        if (ec) return Piece(body_failure(ec, false, idle, total));
        if (parser->is_done()) return Piece(std::nullopt);
        return std::nullopt;
    }

    // The next piece of the body read from the socket (what was received before is taken by
    // buffered_chunk first).
    asio::awaitable<ClientResult<std::optional<std::string>>> read_chunk(Clock::time_point total_deadline,
                                                                          std::chrono::milliseconds idle,
                                                                          std::chrono::milliseconds total) {
        if (parser->is_done()) co_return std::nullopt;
        for (;;) {
            std::string& out = piece_room();
            auto deadline = deadline_after(idle, total_deadline);
            const bool total_first = deadline == total_deadline;
            arm(deadline, Limit::Body, {});
            ErrorCode ec;
            if (tls) ec = co_await read_some_on(*tls);
            else ec = co_await read_some_on(*plain);
            disarm();
            if (ec == bhttp::error::need_buffer) ec = {};
            ErrorCode later;  // met again by the next read, which parses the same bytes first
            if (!ec) parse_received(later);
            const std::size_t n = out.size() - parser->get().body().size;
            parser->get().body().data = nullptr;
            if (ec) co_return body_failure(ec, total_first, idle, total);
            if (n > 0) co_return std::optional<std::string>(std::string(out.data(), n));
            if (parser->is_done()) co_return std::nullopt;
        }
    }

    static std::string bracket(const std::string& host) {
        return host.find(':') != std::string::npos ? "[" + host + "]" : host;
    }
};

// The completion of the lead read. Dropped without having run (the worker stopped with the read
// pending), it drops the coroutine waiting for it too: that wait holds the connection, which
// holds the wait.
class Connection::LeadDone {
public:
    explicit LeadDone(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    LeadDone(LeadDone&& other) noexcept : c_(std::move(other.c_)), ran_(other.ran_) {}
    LeadDone& operator=(LeadDone&&) = delete;
    ~LeadDone() {
        if (c_ && !ran_) {
            auto dropped = std::move(c_->lead_waiter);
        }
    }
    void operator()(ErrorCode ec, std::size_t got) {
        ran_ = true;
        Connection& c = *c_;
        c.buffer.commit(got);
        c.lead_ec = ec;
        c.lead_done = true;
        if (c.lead_slot.is_connected()) c.lead_slot.clear();
        c.lead_slot = {};
        if (c.lead_waiter) {
            auto waiter = std::move(c.lead_waiter);
            std::move(waiter)();
        }
    }

private:
    std::shared_ptr<Connection> c_;
    bool ran_ = false;
};

// The first read of the answer, into the connection's buffer, started before the request is
// written. An answer costs one read that finds nothing (the socket is looked at before the
// upstream could have answered, and a read started after the request would find nothing yet
// as well): this is that read. Started on a pooled connection it is also the look at it, at no
// cost of its own: it ends at once on a connection the upstream closed (or sent stray bytes on)
// and waits on one that is still usable. (Asio tries a read on the socket before waiting for
// it when the last read on it brought bytes, as every read of a pooled connection's last
// answer did; a wait for readiness instead would change the socket's registration, a system
// call of its own.)
void Connection::start_lead_read() {
    lead_started = true;
    lead_done = false;
    lead_ec = {};
    plain->async_read_some(buffer.prepare(beast::read_size(buffer, chunk_capacity)), LeadDone(shared_from_this()));
}

// A pooled plain connection taken for a request: whether it is still usable. A lead read that
// ended at once has had its end run by the time the turn given here comes back.
asio::awaitable<bool> Connection::reclaim() {
    start_lead_read();
    co_await asio::post(exec, asio::use_awaitable);
    co_return !lead_done;
}

// Waits for the lead read's end (called only before it has ended: the wait is the operation
// itself, with no coroutine of its own). A cancellation of the waiting coroutine breaks the
// read off.
asio::awaitable<void> Connection::lead_read() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto waiter) {
            // (Swapped in: this Asio's move assignment of the handler recurses without end.)
            asio::any_completion_handler<void()>(std::move(waiter)).swap(lead_waiter);
            // The stored handler carries the waiter's cancellation on a slot of its own.
            auto slot = lead_waiter.get_cancellation_slot();
            if (slot.is_connected()) {
                lead_slot = slot;
                slot.assign([this](asio::cancellation_type) {
                    ErrorCode ignored;
                    plain->cancel(ignored);
                });
            }
        },
        asio::use_awaitable);
}

// ---- client state and pool ------------------------------------------------------------

struct Client::State : std::enable_shared_from_this<Client::State> {
    State(Runtime& rt, ClientOptions o) : runtime(rt), options(std::move(o)), tls(ssl::context::tls_client) {
        tls.set_default_verify_paths();
        tls.set_verify_mode(ssl::verify_peer);
        for (const auto& pem : options.extra_ca_pem) {
            ErrorCode ec;
            tls.add_certificate_authority(asio::buffer(pem), ec);
        }
        for (std::size_t i = 0; i < runtime.io_threads(); ++i) {
            pools.push_back(std::make_unique<WorkerPool>());
            pools.back()->home = &runtime.worker(i);
        }
    }

    // Idle connections by origin.
    using Idle = std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>>;

    // Pooled connections are looked over by a sweep per worker, running while that worker's pool
    // holds any: it closes those idle longer than the pool allows and those the upstream closed
    // (or sent bytes nobody asked for), so no half-closed socket is held for long. A request never
    // relies on the sweep: take() looks at a connection itself before handing it out.
    struct Sweep {
        std::unique_ptr<asio::steady_timer> timer;
        bool running = false;
    };

    // The pool of one worker, behind a lock of its own: the workers never wait for each other's
    // pools (another thread takes the lock only to count or to close them all).
    struct WorkerPool {
        const asio::io_context* home = nullptr;
        mutable std::mutex mutex;
        Idle idle;
        Sweep sweep;
    };

    Runtime& runtime;
    ClientOptions options;
    ssl::context tls;
    std::mutex tls_mutex;
    // One per worker of the runtime, made with the state and never changed after.
    std::vector<std::unique_ptr<WorkerPool>> pools;
    std::atomic<std::size_t> opened{0};

    // The worker a caller on `ex` runs on; the first worker for callers that run elsewhere.
    asio::io_context& home_of(const asio::any_io_executor& ex) {
        auto* w = runtime.worker_of(asio::query(ex, asio::execution::context));
        return w ? *w : runtime.io();
    }

    WorkerPool& pool_of(const asio::io_context& home) {
        for (auto& p : pools)
            if (p->home == &home) return *p;
        return *pools.front();  // (every connection's home is a worker)
    }

    std::chrono::milliseconds sweep_every() const {
        using namespace std::chrono_literals;
        return std::clamp<std::chrono::milliseconds>(options.pool_idle, 10ms, 250ms);
    }

    // Closes `c` on its worker: at once when already there.
    static void close_at_home(const std::shared_ptr<Connection>& c) {
        if (c->exec.running_in_this_thread()) c->close();
        else asio::post(c->exec, [c] { c->close(); });
    }

    // The most recently pooled connection to `origin` that is still usable; the ones found
    // unusable on the way are closed. A connection is looked at after it left the pool (it is
    // the taker's alone by then), so the lock is not held across that look.
    std::shared_ptr<Connection> take(const asio::io_context& home, const std::string& origin) {
        WorkerPool& pool = pool_of(home);
        for (;;) {
            std::shared_ptr<Connection> c;
            {
                std::lock_guard lock(pool.mutex);
                auto it = pool.idle.find(origin);
                if (it == pool.idle.end() || it->second.empty()) return nullptr;
                c = std::move(it->second.back());
                it->second.pop_back();
            }
            // A plain connection is looked at by the first read of its answer (Connection::reclaim).
            if (Clock::now() - c->idle_since < options.pool_idle && c->looks_usable() && (c->plain || c->nothing_to_read()))
                return c;
            close_at_home(c);
        }
    }

    void give_back(std::shared_ptr<Connection> c, const std::shared_ptr<State>& self) {
        c->idle_since = Clock::now();
        c->parser.reset();
        WorkerPool& pool = pool_of(c->home);
        {
            std::lock_guard lock(pool.mutex);
            auto& list = pool.idle[c->origin];
            if (list.size() < options.max_idle_per_origin) {
                if (!pool.sweep.running) {
                    pool.sweep.running = true;
                    asio::post(c->exec, [home = &c->home, self = std::weak_ptr<State>(self)] {
                        if (auto state = self.lock()) state->schedule_sweep(*home);
                    });
                }
                list.push_back(std::move(c));
                return;
            }
        }
        close_at_home(c);
    }

    // On the worker `home`.
    void schedule_sweep(asio::io_context& home) {
        WorkerPool& pool = pool_of(home);
        std::lock_guard lock(pool.mutex);
        if (!pool.sweep.timer) pool.sweep.timer = std::make_unique<asio::steady_timer>(home);
        wait_for_sweep(home, pool.sweep);
    }
    void wait_for_sweep(asio::io_context& home, Sweep& sweep) {
        sweep.timer->expires_after(sweep_every());
        sweep.timer->async_wait([&home, self = weak_from_this()](ErrorCode ec) {
            if (ec) return;
            if (auto state = self.lock()) state->sweep(home);
        });
    }

    void sweep(asio::io_context& home) {
        std::vector<std::shared_ptr<Connection>> gone;
        WorkerPool& pool = pool_of(home);
        {
            std::lock_guard lock(pool.mutex);
            bool any = false;
            const auto now = Clock::now();
            for (auto& [origin, list] : pool.idle) {
                std::erase_if(list, [&](const std::shared_ptr<Connection>& c) {
                    if (now - c->idle_since < options.pool_idle && c->alive()) return false;
                    gone.push_back(c);
                    return true;
                });
                any = any || !list.empty();
            }
            if (any) {
                wait_for_sweep(home, pool.sweep);
            } else {
                pool.sweep.running = false;
            }
        }
        for (auto& c : gone) c->close();
    }
};

// ---- response stream ------------------------------------------------------------------

struct ResponseStream::Impl {
    std::shared_ptr<Connection> conn;
    std::weak_ptr<Client::State> pool;
    ResponseHead head;
    Timeouts timeouts;
    Clock::time_point total_deadline = Clock::time_point::max();
    bool keep_alive = false;
    bool finished = false;
    bool broken = false;

    ~Impl() { release(); }

    // Drops the connection (closing it) unless it went back to the pool.
    void release() {
        if (!conn) return;
        auto c = std::move(conn);
        asio::post(c->exec, [c] { c->close(); });
    }
    void finish() {
        finished = true;
        auto p = pool.lock();
        if (p && keep_alive && conn && conn->parser && conn->parser->is_done() && conn->parser->keep_alive()) {
            conn->disarm();
            p->give_back(std::move(conn), p);
            return;
        }
        release();
    }
};

ResponseStream::ResponseStream() = default;
ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

Headers ResponseStream::take_headers() {
    if (!impl_) return {};
    return std::exchange(impl_->head.headers, {});
}

const ResponseHead& ResponseStream::head() const {
    static const ResponseHead empty;
    return impl_ ? impl_->head : empty;
}

bool ResponseStream::done() const { return !impl_ || impl_->finished; }

bool ResponseStream::at_end() const {
    if (!impl_ || impl_->finished) return true;
    return !impl_->broken && impl_->conn && impl_->conn->parser && impl_->conn->parser->is_done();
}

namespace {
// Whether the caller's coroutine has been cancelled (`cs` its state, `throws` its
// throw_if_cancelled), read in the caller's own frame. A caller that lets cancellation throw
// (Asio's default) gets the exception here, as from any other operation.
bool caller_cancelled(const asio::cancellation_state& cs, bool throws) {
    if (cs.cancelled() == asio::cancellation_type::none) return false;
    if (throws) throw boost::system::system_error(asio::error::operation_aborted);
    return true;
}

std::unexpected<ClientError> cancelled_failure() {
    return std::unexpected(ClientError{ErrorKind::Other, "request cancelled", true});
}

// Whether a caller on `ex` runs on the connection's own worker.
bool on_home(const asio::any_io_executor& ex, const Connection& conn) {
    return &asio::query(ex, asio::execution::context) == static_cast<asio::execution_context*>(&conn.home);
}

// Runs one operation of a connection on the connection's worker, for a caller elsewhere (a
// caller on that worker, the usual case as the pool is per worker, awaits the operation itself,
// and its cancellation reaches the operation directly). The operation is handed over; the
// caller's cancellation is not handed into it (a cancellation slot may only be used from one
// thread) but closes the connection on its own worker, which ends the operation with an error
// (and the caller then gets the cancellation).
template <class T>
asio::awaitable<T> on_connection(const std::shared_ptr<Connection>& conn, asio::awaitable<T> op) {
    auto cs = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = cs.slot();
    if (slot.is_connected())
        slot.assign([conn](asio::cancellation_type) { asio::post(conn->exec, [conn] { conn->close(); }); });
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    T result = co_await asio::co_spawn(conn->exec, std::move(op), token);
    if (slot.is_connected()) slot.clear();
    co_return result;
}
}  // namespace

asio::awaitable<ClientResult<std::optional<std::string>>> ResponseStream::next_chunk() {
    if (!impl_ || impl_->finished) co_return std::nullopt;
    if (impl_->broken || !impl_->conn)
        co_return client_fail(ErrorKind::Body, "the response body was already broken off");
    // The stream holds its connection while the read runs: no reference count per chunk.
    const std::shared_ptr<Connection>& conn = impl_->conn;
    // The body's end already parsed: nothing to read.
    if (conn->parser && conn->parser->is_done()) {
        impl_->finish();
        co_return std::nullopt;
    }
    ClientResult<std::optional<std::string>> result;
    const bool here = on_home(co_await asio::this_coro::executor, *conn);
    // On the connection's worker, bytes already received are taken without a read.
    auto ready = here ? conn->buffered_chunk(impl_->timeouts.idle, impl_->timeouts.total) : std::nullopt;
    if (ready) {
        result = std::move(*ready);
    } else {
        auto read = conn->read_chunk(impl_->total_deadline, impl_->timeouts.idle, impl_->timeouts.total);
        if (here) result = co_await std::move(read);
        else result = co_await on_connection(conn, std::move(read));
    }
    if (!result) {
        impl_->broken = true;
        impl_->release();
        if (caller_cancelled(co_await asio::this_coro::cancellation_state, co_await asio::this_coro::throw_if_cancelled()))
            co_return cancelled_failure();
    } else if (!*result) {
        impl_->finish();
    }
    co_return result;
}

asio::awaitable<ClientResult<std::string>> ResponseStream::read_all(std::size_t limit) {
    std::string body;
    for (;;) {
        // The body's end already parsed: no call for it.
        if (at_end() && impl_ && !impl_->finished) {
            impl_->finish();
            break;
        }
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) break;
        if (body.size() + (*chunk)->size() > limit) {
            impl_->broken = true;
            impl_->release();
            co_return client_fail(ErrorKind::Body, "the response body is longer than " + std::to_string(limit) + " bytes");
        }
        // The first piece is taken as it is (a body in one piece is not copied again).
        if (body.empty()) body = std::move(**chunk);
        else body.append(**chunk);
    }
    co_return body;
}

// ---- client ---------------------------------------------------------------------------

Client::Client(Runtime& runtime, ClientOptions options)
    : state_(std::make_shared<State>(runtime, std::move(options))) {}

Client::~Client() {
    for (auto& pool : state_->pools) {
        State::Idle idle;
        {
            std::lock_guard lock(pool->mutex);
            idle.swap(pool->idle);
        }
        for (auto& [origin, list] : idle)
            for (auto& c : list) c->close();
    }
}

Status Client::add_ca_pem(std::string_view pem) {
    std::lock_guard lock(state_->tls_mutex);
    ErrorCode ec;
    state_->tls.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
    if (ec) return fail("could not add the certificate authority: " + ec.message());
    return ok();
}

std::size_t Client::idle_connections() const {
    std::size_t n = 0;
    for (const auto& pool : state_->pools) {
        std::lock_guard lock(pool->mutex);
        for (const auto& [origin, list] : pool->idle) n += list.size();
    }
    return n;
}

std::size_t Client::connections_opened() const { return state_->opened; }

asio::awaitable<ClientResult<ResponseStream>> Client::send(ClientRequest request) {
    // A caller cancelled before the request starts: nothing is sent (nothing could cancel it).
    if (caller_cancelled(co_await asio::this_coro::cancellation_state, co_await asio::this_coro::throw_if_cancelled()))
        co_return cancelled_failure();
    auto state = state_;
    std::unexpected<ClientError> bad_url(ClientError{});
    const std::shared_ptr<const Target> target = cached_target(request.url, &bad_url);
    if (!target) co_return std::move(bad_url);
    const Target& t = *target;
    const auto& limits = request.timeouts;
    const auto total_deadline = deadline_after(limits.total, Clock::time_point::max());

    const bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    const HeadPlan plan = plan_head(request, t, has_body);
    if (!plan.refused.empty()) co_return std::unexpected(ClientError{ErrorKind::Other, std::string(plan.refused)});
    const std::string_view body = has_body ? std::string_view(request.body) : std::string_view();

    const auto caller = co_await asio::this_coro::executor;
    auto& home = state->home_of(caller);
    auto conn = state->take(home, t.origin);
    // A connection that leaves here neither in the response nor back in the pool is closed, on
    // every way out (a cancellation that throws out of an await too): a read pending on it holds
    // it.
    struct CloseUnlessKept {
        std::shared_ptr<Connection>& conn;
        ~CloseUnlessKept() {
            if (conn) State::close_at_home(conn);
        }
    } close_unless_kept{conn};
    while (conn && conn->plain) {
        bool usable = false;
        if (on_home(caller, *conn)) {
            // (Connection::reclaim, in this frame.)
            conn->start_lead_read();
            co_await asio::post(conn->exec, asio::use_awaitable);
            usable = !conn->lead_done;
        } else {
            usable = co_await on_connection(conn, conn->reclaim());
        }
        if (usable) break;
        State::close_at_home(conn);
        conn = state->take(home, t.origin);
    }
    if (!conn) {
        conn = std::make_shared<Connection>(home);
        ++state->opened;
        auto connect_deadline = deadline_after(limits.connect, total_deadline);
        auto connecting = conn->connect(t, &state->tls, &state->tls_mutex, connect_deadline, limits.connect);
        ClientResult<void> connected;
        if (on_home(caller, *conn)) connected = co_await std::move(connecting);
        else connected = co_await on_connection(conn, std::move(connecting));
        if (!connected) {
            if (caller_cancelled(co_await asio::this_coro::cancellation_state, co_await asio::this_coro::throw_if_cancelled()))
                co_return cancelled_failure();
            if (connected.error().kind == ErrorKind::Timeout && connect_deadline == total_deadline && limits.total.count() > 0)
                connected.error().message = conn->total_timeout_text(limits.total);
            co_return std::unexpected(std::move(connected.error()));
        }
    }

    auto head_deadline = deadline_after(limits.head, total_deadline);
    const bool head_is_total = head_deadline == total_deadline && limits.total.count() > 0;
    write_head(conn->head_out, request, t, plan);
    auto exchange = conn->exchange(body, request.method == "HEAD", head_deadline,
                                   head_is_total ? Connection::Limit::Total : Connection::Limit::Head,
                                   head_is_total ? limits.total : limits.head);
    ClientResult<ResponseHead> head;
    if (on_home(caller, *conn)) head = co_await std::move(exchange);
    else head = co_await on_connection(conn, std::move(exchange));
    if (!head) {
        if (caller_cancelled(co_await asio::this_coro::cancellation_state, co_await asio::this_coro::throw_if_cancelled()))
            co_return cancelled_failure();
        co_return std::unexpected(std::move(head.error()));
    }

    auto impl = std::make_unique<ResponseStream::Impl>();
    impl->keep_alive = true;
    impl->pool = state;
    impl->head = std::move(*head);
    impl->timeouts = limits;
    impl->total_deadline = total_deadline;
    impl->conn = std::move(conn);
    if (impl->conn->parser->is_done()) impl->finish();
    co_return ResponseStream(std::move(impl));
}

asio::awaitable<ClientResult<ClientResponse>> Client::fetch(ClientRequest request, std::size_t body_limit) {
    auto stream = co_await send(std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto body = co_await stream->read_all(body_limit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    ClientResponse out;
    out.head = stream->head();
    out.body = std::move(*body);
    co_return out;
}

std::optional<std::string> url_origin(std::string_view url) {
    auto target = parse_target(url);
    if (!target) return std::nullopt;
    std::string origin = std::move(target->origin);
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
    return origin;
}

}  // namespace vorn::core::http
