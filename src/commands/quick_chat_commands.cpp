/*
 * Sends one chat turn to a provider and turns the answer into a QuickChatReply; separate commands
 * load, save and clear the stored conversation. quick_gateway_chat picks a provider, builds the
 * request with quick_chat_request, sends it with the gateway's HTTP client and stops at the first
 * failed step with a text for the user. It does not store the exchange itself: that is left to the
 * history commands, whose work goes through run_blocking.
 */
#include "commands/quick_chat_commands.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "adapters/common/token_estimate.hpp"
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "core/http/explain.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "gateway/accounting/usage.hpp"
#include "gateway/server/state.hpp"
#include "routing/clients/quick_chat.hpp"
#include "routing/records/chat.hpp"
#include "routing/settings/free_routes.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::commands {

namespace {

namespace text = core::text;
using routing::ProviderConfig;

constexpr std::string_view anthropic_api_domain = "api.anthropic.com";
// Passed to first_scalars, so the limit counts characters rather than bytes and the cut cannot
// split a Chinese character.
constexpr std::size_t body_excerpt_chars = 240;

std::optional<ProviderConfig> first_enabled(const std::vector<ProviderConfig>& providers) {
    for (const auto& p : providers)
        if (p.enabled) return p;
    return std::nullopt;
}

// Three sources in turn: a non-blank id must name an enabled provider of the application's
// configuration, and a miss is an error, not a reason to try another provider. Without an id the
// gateway's active model wins, then the first enabled entry. An id of only spaces trims to empty
// and counts as none.
core::Result<ProviderConfig> choose_provider(const AppRuntime& rt, const std::optional<std::string>& wanted) {
    const AppConfig cfg = rt.config_copy();
    const std::string id(wanted ? text::trim(*wanted) : std::string_view());
    if (!id.empty()) {
        for (const auto& p : cfg.providers)
            if (p.id == id && p.enabled) return p;
        return core::fail("所选模型不存在或未启用");
    }
    if (auto active = gateway::active_model(*gateway::current_settings(rt.gateway))) return *active;
    if (auto first = first_enabled(cfg.providers)) return *first;
    return core::fail("未配置可用上游模型，请先在模型页添加并启用");
}

asio::awaitable<core::Result<QuickChatReply>> quick_gateway_chat(CommandCall call, std::string message,
                                                                 std::optional<std::string> provider_id,
                                                                 std::optional<std::vector<routing::HistoryMsg>> history) {
    AppRuntime& rt = call.runtime;
    const std::string trimmed(text::trim(message));
    if (trimmed.empty()) co_return core::fail("消息不能为空");
    auto chosen = choose_provider(rt, provider_id);
    if (!chosen) co_return core::fail(chosen.error());
    ProviderConfig provider = std::move(*chosen);
    // Works on the local copy of the provider, so the stored entry keeps its own values. It has to
    // come before the request is built, which reads the address, key and model from this copy.
    if (routing::is_free_channel(provider)) routing::settings::apply_free_route(provider);

    core::http::ClientRequest req =
        quick_chat_request(provider, routing::quick_chat_messages(history.value_or(std::vector<routing::HistoryMsg>{}), trimmed));
    req.timeouts.connect = rt.shared->commands.quick_chat_connect;
    req.timeouts.head = rt.shared->commands.quick_chat_total;
    req.timeouts.idle = rt.shared->commands.quick_chat_total;
    req.timeouts.total = rt.shared->commands.quick_chat_total;

    auto client = rt.gateway->upstream.http_client;
    const auto start = std::chrono::steady_clock::now();
    auto sent = co_await client->send(std::move(req));
    if (!sent) co_return core::fail(core::http::explain_request_error(sent.error()));
    // Taken before the body is read, so the latency covers the send up to a usable status but not
    // the time the body takes.
    const auto latency = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    const int status = sent->status();
    auto read = co_await sent->read_all(core::http::max_body_bytes);
    // A failed read leaves an empty text: an error status is still explained by its number, and a
    // 2xx answer ends at the JSON parse.
    const std::string body = read ? std::move(*read) : std::string();
    if (status < 200 || status > 299)
        co_return core::fail(core::http::explain_upstream_status(static_cast<std::uint16_t>(status), body));
    auto parsed = core::json::parse(body);
    if (!parsed) co_return core::fail("响应不是 JSON：" + parsed.error().text());
    auto answer = routing::answer_reply_text(*parsed);
    if (!answer) co_return core::fail("模型未返回文本：" + std::string(text::first_scalars(body, body_excerpt_chars)));

    QuickChatReply r;
    r.content = std::move(*answer);
    r.latency_ms = latency;
    if (auto usage = gateway::usage_from_json(*parsed)) {
        r.input_tokens = usage->input_tokens;
        r.output_tokens = usage->output_tokens;
    } else {
        r.output_tokens = adapters::common::estimate_text_tokens(r.content);
        r.tokens_estimated = true;
    }
    // For example 120 tokens in 1500 ms give 120 / 1.5 = 80.0; the latency test keeps a reply in
    // under one millisecond from dividing by zero.
    r.tokens_per_sec = r.output_tokens > 0 && latency > 0
                           ? static_cast<double>(r.output_tokens) / (static_cast<double>(latency) / 1000.0)
                           : 0.0;
    r.provider_id = provider.id;
    r.provider_name = provider.name;
    r.model_name = provider.model_name;
    co_return r;
}

}  // namespace

core::http::ClientRequest quick_chat_request(const ProviderConfig& provider, core::json::Array messages) {
    const bool anthropic = provider.protocol == routing::ProviderProtocol::Anthropic &&
                           provider.base_url.find(anthropic_api_domain) != std::string::npos;
    // Trimmed since a pasted key may carry a space or line end, which has no place in a header
    // value.
    const std::string key(text::trim(provider.api_key));
    core::http::ClientRequest req;
    req.method = "POST";
    req.url = routing::join_upstream_url(provider.base_url, anthropic ? "v1/messages" : "v1/chat/completions");
    req.headers.add("content-type", "application/json");
    core::json::Value body = core::json::Value::object();
    body.set("model", core::json::Value(provider.model_name));
    if (anthropic) {
        req.headers.add("x-api-key", key);
        req.headers.add("anthropic-version", "2023-06-01");
        // The Messages API requires max_tokens; it answers in one piece unless streaming is asked
        // for, so this branch needs no `stream` key.
        body.set("max_tokens", core::json::Value(static_cast<std::uint64_t>(1024)));
        body.set("messages", core::json::Value(std::move(messages)));
    } else {
        // A blank key sends no Authorization header at all, which suits upstreams that need no
        // key.
        if (!key.empty()) req.headers.add("Authorization", "Bearer " + key);
        body.set("messages", core::json::Value(std::move(messages)));
        body.set("stream", core::json::Value(false));
        body.set("max_tokens", core::json::Value(static_cast<std::uint64_t>(1024)));
    }
    req.body = core::json::write(body);
    return req;
}

void register_quick_chat_commands(CommandRegistry& registry) {
    registry.add("quick_gateway_chat", &quick_gateway_chat, arg<std::string>("message"), opt<std::string>("providerId"),
                 opt<std::vector<routing::HistoryMsg>>("history")).desktop_own();
    // One permission covers loading, saving and clearing, so these three commands name it instead
    // of deriving one each with desktop_own.
    registry.add("get_quick_chat_history", [](CommandCall call) -> asio::awaitable<core::Result<routing::ChatHistory>> {
        AppRuntime rt = call.runtime;
        // The lambda borrows `rt` from the coroutine frame, which stays alive because the call is
        // awaited here.
        co_return co_await rt.runtime().run_blocking([&] { return routing::load_quick_chat(rt.config_dir); });
    }).desktop("allow-quick-chat-history");
    registry.add("save_quick_chat_history",
                 [](CommandCall call, routing::ChatHistory history) -> asio::awaitable<core::Status> {
                     AppRuntime rt = call.runtime;
                     auto saved = co_await rt.runtime().run_blocking(
                         [&] { return routing::save_quick_chat(rt.config_dir, history); });
                     if (!saved) co_return core::fail(saved.error().message);
                     co_return core::ok();
                 },
                 arg<routing::ChatHistory>("history")).desktop("allow-quick-chat-history");
    registry.add("clear_quick_chat_history", [](CommandCall call) -> asio::awaitable<core::Status> {
        AppRuntime rt = call.runtime;
        auto cleared = co_await rt.runtime().run_blocking([&] { return routing::clear_quick_chat(rt.config_dir); });
        if (!cleared) co_return core::fail(cleared.error().message);
        co_return core::ok();
    }).desktop("allow-quick-chat-history");
}

}  // namespace vorn::commands
