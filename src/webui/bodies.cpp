#include "webui/bodies.hpp"

#include "core/json/parse.hpp"
#include "core/text/text.hpp"

namespace vorn::webui {

namespace http = core::http;

namespace {

template <class T>
std::expected<T, http::Response> read_body(const http::Request& request) {
    if (!json_content_type(request))
        return std::unexpected(body_refusal(415, "Expected request with `Content-Type: application/json`"));
    auto parsed = core::json::parse(request.body, body_depth_limit);
    if (!parsed)
        return std::unexpected(body_refusal(400, "Failed to parse the request body as JSON: " + parsed.error().text()));
    auto record = core::record::from_parsed_with_path<T>(*parsed, core::record::Origin::JsonText, request.body);
    if (!record) {
        std::string text = "Failed to deserialize the JSON body into the target type: ";
        if (!record.error().path.empty()) text += record.error().path + ": ";
        text += record.error().error.message;
        return std::unexpected(body_refusal(422, std::move(text)));
    }
    return std::move(*record);
}

}  // namespace

bool json_content_type(const http::Request& request) {
    auto value = request.headers.get("content-type");
    if (!value) return false;
    std::string_view mime = core::text::trim(value->substr(0, value->find(';')));
    auto slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = core::text::trim(mime.substr(0, slash));
    std::string_view subtype = core::text::trim(mime.substr(slash + 1));
    if (!http::iequals(type, "application")) return false;
    if (http::iequals(subtype, "json")) return true;
    return subtype.size() > 5 && http::iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::string invoke_response_text(std::expected<core::json::Value, std::string> outcome) {
    InvokeResponse answer;
    answer.ok = outcome.has_value();
    if (outcome) {
        core::json::sort_keys(*outcome);
        answer.data = std::move(*outcome);
    } else {
        answer.error = std::move(outcome.error());
    }
    return core::record::write_json(answer);
}

http::Response body_refusal(int status, std::string message) {
    return http::Response::text(status, std::move(message));
}

std::expected<LoginRequest, http::Response> read_login_request(const http::Request& request) {
    return read_body<LoginRequest>(request);
}

std::expected<InvokeRequest, http::Response> read_invoke_request(const http::Request& request) {
    return read_body<InvokeRequest>(request);
}

}  // namespace vorn::webui
