#pragma once
// What the parts of the HTTP client share (not for use outside core/http): the names of the
// Beast and Asio types it uses, and the small helpers of its failures and deadlines.
//
// The client's parts: the request's target (client_target.*), its head (client_head.*), the
// connection (client_connection.*, with its deadline watch and lead read, a quiet read of
// quiet_read.*), the keep-alive pool
// (client_pool.*), the answer stream (client_stream.*) and the client itself (client_send.cpp).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "core/http/client.hpp"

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

inline constexpr std::size_t chunk_capacity = 64 * 1024;

inline std::unexpected<ClientError> client_fail(ErrorKind kind, std::string message) {
    return std::unexpected(ClientError{kind, std::move(message)});
}

inline std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

inline Clock::time_point deadline_after(std::chrono::milliseconds d, Clock::time_point cap) {
    if (d.count() <= 0) return cap;
    auto t = Clock::now() + d;
    return t < cap ? t : cap;
}

}  // namespace vorn::core::http
