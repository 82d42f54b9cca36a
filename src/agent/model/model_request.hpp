#pragma once
// One model request of an agent turn: a streamed chat-completions request to the local gateway
// (the answer shown as it grows, the request's phases reported as step events), repeated once
// without streaming when streaming gives nothing. Every wait is raced against the stop flag,
// read every 80 ms; the request that loses is cancelled. Error texts are Chinese; the error
// "me_stopped" marks a stop and is never shown.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "agent/model/step_sink.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn::core::http {
class Client;
}

namespace vorn::agent {

namespace asio = boost::asio;

inline constexpr std::string_view stopped_marker = "me_stopped";
inline constexpr std::chrono::seconds model_request_timeout{120};
inline constexpr std::chrono::milliseconds stop_poll{80};
inline constexpr int model_max_tokens = 8192;

struct ModelConnection {
    std::string base_url;  // the gateway, e.g. "http://127.0.0.1:8787"
    std::string token;     // sent as "Authorization: Bearer <token>"
    std::string model;
};

// The phase texts: 0 sending, 1 waiting for the head, 2 first answer text, 3 single response.
std::string_view request_phase_text(int phase, bool chinese);

// "<base without trailing slashes>/v1/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// The request body: model, messages, stream, max_tokens 8192.
std::string model_request_body(const ModelConnection& connection, const core::json::Array& messages, bool stream);

// The answer received before a stop (trimmed, reasoning removed), or the error "me_stopped".
core::Result<std::string> finish_stopped_stream(std::string_view answer);

// Completes when the stop flag is set (never when it is null); checks every 80 ms.
asio::awaitable<void> watch_stop(const std::atomic<bool>* stop);

asio::awaitable<core::Result<std::string>> request_model_reply(core::http::Client& client, ModelConnection connection,
                                                               const core::json::Array& messages, bool chinese,
                                                               StepSink& sink, const std::atomic<bool>* stop);

asio::awaitable<core::Result<std::string>> request_single_response(core::http::Client& client,
                                                                   ModelConnection connection,
                                                                   const core::json::Array& messages,
                                                                   const std::atomic<bool>* stop);

}  // namespace vorn::agent
