#pragma once
// The JSON bodies of the web interface: the login and command requests with the JSON body
// reader that refuses a body before any handler code runs, and the command route's answer.

#include <expected>
#include <optional>
#include <string>
#include <tuple>

#include "core/http/server.hpp"
#include "core/json/value.hpp"
#include "core/record/record.hpp"

namespace vorn::webui {

// The body of `/api/login`. Other members are ignored.
struct LoginRequest {
    std::string key;
};

// The body of `/api/invoke`: the command's name and its arguments (null when absent). Other
// members are ignored.
struct InvokeRequest {
    std::string cmd;
    core::json::Value args;
};

// The answer of an authorised command: `ok`, then `data` (the command's value, whose object
// keys are put in ascending order at every level) or `error`; the absent one is left out.
struct InvokeResponse {
    bool ok = false;
    std::optional<core::json::Value> data;
    std::optional<std::string> error;
};

// The compact JSON text of the answer for a command's value or error text.
std::string invoke_response_text(std::expected<core::json::Value, std::string> outcome);

// Bodies nest at most this deep (the outer object or array is level 1).
inline constexpr int body_depth_limit = 127;
inline constexpr std::size_t body_size_limit = 2u * 1024u * 1024u;

// Whether the request's Content-Type is JSON: application/json or application/<x>+json
// (parameters after ";" ignored, letter case ignored).
bool json_content_type(const core::http::Request& request);

// Reads the body as the record, or gives the plain-text refusal to answer instead:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: <reader's message>"
//   422 "Failed to deserialize the JSON body into the target type: [<path>: ]<reader's message>"
// (413 for a body over the limit comes from the server before this runs.)
std::expected<LoginRequest, core::http::Response> read_login_request(const core::http::Request& request);
std::expected<InvokeRequest, core::http::Response> read_invoke_request(const core::http::Request& request);

// The plain-text refusal for a status and message, as the reader writes them.
core::http::Response body_refusal(int status, std::string message);

}  // namespace vorn::webui

template <>
struct vorn::core::record::Schema<vorn::webui::LoginRequest> {
    static constexpr std::string_view name = "LoginRequest";
    static constexpr auto fields = std::tuple{field("key", &vorn::webui::LoginRequest::key)};
};

template <>
struct vorn::core::record::Schema<vorn::webui::InvokeRequest> {
    static constexpr std::string_view name = "InvokeRequest";
    static constexpr auto fields = std::tuple{field("cmd", &vorn::webui::InvokeRequest::cmd),
                                              field("args", &vorn::webui::InvokeRequest::args).optional_tail()};
};

template <>
struct vorn::core::record::Schema<vorn::webui::InvokeResponse> {
    static constexpr std::string_view name = "InvokeResponse";
    static constexpr auto fields = std::tuple{field("ok", &vorn::webui::InvokeResponse::ok),
                                              field("data", &vorn::webui::InvokeResponse::data).skip_none(),
                                              field("error", &vorn::webui::InvokeResponse::error).skip_none()};
};
