#include "agent/model/model_request.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

#include "adapters/common/model_text.hpp"
#include "agent/model/model_messages.hpp"
#include "agent/model/reasoning.hpp"
#include "agent/model/support.hpp"
#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace http = core::http;
namespace json = core::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t error_body_limit = 64u * 1024u * 1024u;

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

core::Result<std::string> stopped_error() { return core::fail(std::string(stopped_marker)); }

std::string first_chars(std::string_view text, std::size_t n) {
    return std::string(core::text::first_scalars(core::text::decode_lossy(text), n));
}

http::ClientRequest build_request(const ModelConnection& c, const json::Array& messages, bool stream) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = chat_completions_url(c.base_url);
    req.headers.add("Authorization", "Bearer " + c.token);
    req.headers.add("content-type", "application/json");
    req.headers.add("x-vorn-client", "me");
    req.headers.add("x-vorn-skip-workspace-rules", "1");
    req.body = model_request_body(c, messages, stream);
    req.timeouts.total = std::chrono::duration_cast<std::chrono::milliseconds>(model_request_timeout);
    return req;
}

// The result of one wait, or nothing when the stop flag won the race.
template <class T>
std::optional<T> winner(std::variant<T, std::monostate> raced) {
    if (raced.index() == 0) return std::move(std::get<0>(raced));
    return std::nullopt;
}

// Sends the request and waits for the response head: "me_stopped" when the stop flag wins,
// "模型请求失败：…" when the request fails.
asio::awaitable<core::Result<http::ResponseStream>> send_request(http::Client& client, http::ClientRequest request,
                                                                 const std::atomic<bool>* stop) {
    auto send = client.send(std::move(request));
    auto race = std::move(send) || watch_stop(stop);
    auto sent = winner(co_await std::move(race));
    if (!sent) co_return core::fail(std::string(stopped_marker));
    if (!*sent) co_return core::fail("模型请求失败：" + sent->error().message);
    co_return std::move(**sent);
}

// The whole body of a response (empty on a read error), or nothing on a stop.
asio::awaitable<std::optional<std::string>> read_body(http::ResponseStream& response, const std::atomic<bool>* stop) {
    auto read = response.read_all(error_body_limit);
    auto race = std::move(read) || watch_stop(stop);
    auto body = winner(co_await std::move(race));
    if (!body) co_return std::nullopt;
    if (!*body) co_return std::string();
    co_return std::move(**body);
}

struct StreamState {
    std::string lines;  // bytes not yet ended by a line feed
    std::string answer;
    std::string reasoning;
    bool answer_started = false;
    bool done = false;
};

// Takes the complete lines out of the buffer; false once "[DONE]" was read.
void read_lines(StreamState& s, bool chinese, StepSink& sink) {
    std::size_t start = 0;
    while (!s.done) {
        std::size_t end = s.lines.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = core::text::decode_lossy(std::string_view(s.lines).substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.starts_with("data:")) continue;
        std::string_view payload = core::text::trim(std::string_view(line).substr(5));
        if (payload == "[DONE]") {
            s.done = true;
            break;
        }
        auto value = json::parse(payload);
        if (!value) continue;
        if (auto delta = answer_delta_of(*value)) {
            s.answer += *delta;
            if (!delta->empty()) {
                if (!s.answer_started) {
                    s.answer_started = true;
                    sink.emit(thinking_event(std::string(request_phase_text(2, chinese))));
                }
                sink.emit(delta_event(s.answer));
            }
        } else if (auto reasoning = reasoning_delta(*value)) {
            s.reasoning += *reasoning;
        }
    }
    s.lines.erase(0, start);
}

std::string cleaned(std::string_view text) { return strip_reasoning(core::text::trim(text)); }

}  // namespace

std::string_view request_phase_text(int phase, bool chinese) {
    switch (phase) {
        case 0: return chinese ? "正在给模型发消息" : "Sending your message to the model";
        case 1: return chinese ? "等待模型开始回应" : "Waiting for the model to respond";
        case 2: return chinese ? "模型正在生成回答" : "The model is writing its answer";
        default: return chinese ? "流式不可用，改用一次性响应" : "Streaming unavailable, using a single response";
    }
}

std::string chat_completions_url(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url) + "/v1/chat/completions";
}

std::string model_request_body(const ModelConnection& c, const json::Array& messages, bool stream) {
    json::Value body = json::Value::object();
    body.set("model", json::Value(c.model));
    body.set("messages", json::Value(messages));
    body.set("stream", json::Value(stream));
    body.set("max_tokens", json::Value(model_max_tokens));
    return json::write(body);
}

core::Result<std::string> finish_stopped_stream(std::string_view answer) {
    std::string text = cleaned(answer);
    if (text.empty()) return stopped_error();
    return text;
}

asio::awaitable<void> watch_stop(const std::atomic<bool>* stop) {
    for (;;) {
        if (stopped(stop)) co_return;
        co_await core::sleep_for(stop_poll);
    }
}

asio::awaitable<core::Result<std::string>> request_single_response(http::Client& client, ModelConnection connection,
                                                                   const json::Array& messages,
                                                                   const std::atomic<bool>* stop) {
    if (stopped(stop)) co_return stopped_error();
    auto sending = send_request(client, build_request(connection, messages, false), stop);
    auto sent = co_await std::move(sending);
    if (!sent) co_return core::fail(sent.error().message);
    http::ResponseStream response = std::move(*sent);
    auto body = co_await read_body(response, stop);
    if (!body || stopped(stop)) co_return stopped_error();
    const int status = response.status();
    if (status < 200 || status > 299)
        co_return core::fail("模型返回 " + std::to_string(status) + "：" + first_chars(*body, 400));
    auto parsed = json::parse(*body);
    if (!parsed) co_return core::fail("模型响应不是 JSON：" + parsed.error().message);
    auto text = adapters::common::require_model_text(extract_reply_text(*parsed), *body);
    if (!text) co_return core::fail(text.error().message);
    co_return std::move(*text);
}

asio::awaitable<core::Result<std::string>> request_model_reply(http::Client& client, ModelConnection connection,
                                                               const json::Array& messages, bool chinese,
                                                               StepSink& sink, const std::atomic<bool>* stop) {
    if (stopped(stop)) co_return stopped_error();
    sink.emit(thinking_event(std::string(request_phase_text(0, chinese))));
    auto sending = send_request(client, build_request(connection, messages, true), stop);
    auto sent = co_await std::move(sending);
    if (!sent) co_return core::fail(sent.error().message);
    http::ResponseStream response = std::move(*sent);
    const int status = response.status();
    sink.emit(thinking_event(std::string(request_phase_text(1, chinese))));

    if (status < 200 || status > 299) {
        auto body = co_await read_body(response, stop);
        if (!body) co_return stopped_error();
        sink.emit(thinking_event(std::string(request_phase_text(3, chinese))));
        auto single = co_await request_single_response(client, connection, messages, stop);
        if (single) co_return single;
        co_return core::fail("模型返回 " + std::to_string(status) + "：" + first_chars(*body, 280) + "（回退亦失败：" +
                             single.error().message + "）");
    }

    StreamState state;
    while (!state.done) {
        if (stopped(stop)) co_return finish_stopped_stream(state.answer);
        auto next = response.next_chunk();
        auto chunk_race = std::move(next) || watch_stop(stop);
        auto chunk = winner(co_await std::move(chunk_race));
        if (!chunk) co_return finish_stopped_stream(state.answer);
        if (!*chunk) co_return core::fail("模型流式读取失败：" + chunk->error().message);
        if (!**chunk) break;
        state.lines += ***chunk;
        read_lines(state, chinese, sink);
    }

    std::string answer = cleaned(state.answer);
    if (!answer.empty()) co_return answer;
    sink.emit(thinking_event(std::string(request_phase_text(3, chinese))));
    auto single = co_await request_single_response(client, connection, messages, stop);
    if (single && !single->empty()) co_return single;
    std::string reasoning = cleaned(state.reasoning);
    if (!reasoning.empty()) co_return reasoning;
    co_return single;
}

}  // namespace vorn::agent
