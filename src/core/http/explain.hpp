#pragma once
// One-line explanations of failures a user must act on: a port that cannot be bound, an
// upstream that answers with an error status, a request that never reached the upstream, a
// gateway that will not start; and the probe's sorting of failure texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core::http {

struct ClientError;
struct ListenError;

std::string summarize_error_body(std::string_view body);
// `address` is the socket address as displayed ("127.0.0.1:8080", "[::1]:8080").
std::string explain_listen_error(std::string_view address, int os_code, std::string_view error_text);
std::string explain_listen_error(const ListenError& error);
std::string explain_upstream_status(std::uint16_t status, std::string_view body);
std::string explain_request_error(const ClientError& error);
std::string explain_gateway_start_error(std::string_view error_text);

enum class ProbeErrorCategory { Transient, Reject };
ProbeErrorCategory classify_probe_error(std::optional<std::string_view> text);

}  // namespace vorn::core::http
