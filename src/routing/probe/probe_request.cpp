#include "routing/probe/probe_request.hpp"

#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "routing/settings/base_url.hpp"
#include "routing/settings/free_routes.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::routing::probe {

namespace json = core::json;
namespace http = core::http;

namespace {

json::Value user_messages(std::string_view content) {
    json::Value message = json::Value::object();
    message.set("role", "user");
    message.set("content", content);
    json::Value messages = json::Value::array();
    messages.push(std::move(message));
    return messages;
}

json::Value chat_body(std::string_view model, std::string_view content, unsigned max_tokens, bool with_stream) {
    json::Value body = json::Value::object();
    body.set("model", model);
    body.set("messages", user_messages(content));
    body.set("max_tokens", max_tokens);
    if (with_stream) body.set("stream", false);
    return body;
}

http::ClientRequest post(std::string url, const json::Value& body, std::chrono::milliseconds limit) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.add("content-type", "application/json");
    request.headers.add("accept-encoding", "identity");
    request.body = json::write_sorted(body);
    request.timeouts.connect = limit;
    request.timeouts.head = limit;
    request.timeouts.idle = limit;
    request.timeouts.total = limit;
    return request;
}

void add_bearer(http::ClientRequest& request, std::string_view key) {
    if (!core::text::trim(key).empty()) request.headers.add("authorization", "Bearer " + std::string(key));
}

}  // namespace

json::Value openai_probe_body(std::string_view model) {
    return chat_body(model, probe_prompt, probe_max_tokens, true);
}

json::Value anthropic_probe_body(std::string_view model) {
    return chat_body(model, probe_prompt, probe_max_tokens, false);
}

json::Value tool_probe_body(std::string_view model) {
    json::Value body = chat_body(model, tool_probe_prompt, probe_max_tokens, true);
    json::Value note = json::Value::object();
    note.set("type", "string");
    json::Value properties = json::Value::object();
    properties.set("note", std::move(note));
    json::Value required = json::Value::array();
    required.push("note");
    json::Value parameters = json::Value::object();
    parameters.set("type", "object");
    parameters.set("properties", std::move(properties));
    parameters.set("required", std::move(required));
    json::Value function = json::Value::object();
    function.set("name", tool_probe_name);
    function.set("description", "Connectivity probe tool; call it once.");
    function.set("parameters", std::move(parameters));
    json::Value tool = json::Value::object();
    tool.set("type", "function");
    tool.set("function", std::move(function));
    json::Value tools = json::Value::array();
    tools.push(std::move(tool));
    body.set("tools", std::move(tools));
    body.set("tool_choice", "auto");
    return body;
}

json::Value ping_body(std::string_view model) { return chat_body(model, "ping", 8, true); }

http::ClientRequest openai_probe_request(const ProviderConfig& provider, std::chrono::milliseconds limit) {
    auto request = post(join_upstream_url(provider.base_url, openai_probe_path), openai_probe_body(provider.model_name), limit);
    add_bearer(request, provider.api_key);
    return request;
}

http::ClientRequest anthropic_probe_request(const ProviderConfig& provider, std::chrono::milliseconds limit) {
    auto request =
        post(join_upstream_url(provider.base_url, anthropic_probe_path), anthropic_probe_body(provider.model_name), limit);
    request.headers.add("x-api-key", provider.api_key);
    request.headers.add("anthropic-version", anthropic_version);
    return request;
}

http::ClientRequest tool_probe_request(const ProviderConfig& provider, std::chrono::milliseconds limit) {
    auto request = post(join_upstream_url(provider.base_url, openai_probe_path), tool_probe_body(provider.model_name), limit);
    add_bearer(request, provider.api_key);
    return request;
}

http::ClientRequest ping_request(std::string_view base_url, std::string_view model, std::chrono::milliseconds limit) {
    auto request = post(settings::chat_completions_url(base_url), ping_body(model), limit);
    add_bearer(request, settings::free_route_api_key(base_url));
    return request;
}

}  // namespace vorn::routing::probe
