#pragma once
// The Responses adapter behind the proxy paths' translator interface: a Codex client's
// Responses request served by chat-completions upstreams.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/common/chat_translator.hpp"
#include "adapters/responses_chat/request_context.hpp"
#include "adapters/responses_chat/stream.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"

namespace vorn::adapters::responses_chat {

// One streamed answer: the upstream's event data in, one Responses event per element out.
class ResponsesStreamTranslator final : public common::ChatStreamTranslator {
public:
    ResponsesStreamTranslator(std::string model, ResponsesRequestContext ctx, const core::time::Clock& clock);

    void feed(std::string_view data, Events& out) override;
    void finish(Events& out) override;
    void fail(std::string_view message, Events& out) override;
    [[nodiscard]] bool finished() const override { return stream_.completed() || stream_.done(); }
    [[nodiscard]] const std::optional<common::UpstreamErrorReport>& upstream_error() const override {
        return stream_.state().upstream_error;
    }
    [[nodiscard]] common::TokenUsage usage() const override;
    [[nodiscard]] bool has_output() const override;

    [[nodiscard]] const ChatToResponsesStream& stream() const { return stream_; }

private:
    ChatToResponsesStream stream_;
};

class ResponsesChatTranslator final : public common::ChatTranslator {
public:
    // `client_body` is the Responses request as received (empty counts as {}); it is read, not
    // copied, and must outlive the translator. `reported_model` is the model name the client's
    // answers carry. Fails with the JSON reader's error when the body is not JSON.
    static core::Result<std::unique_ptr<ResponsesChatTranslator>> create(
        std::string_view client_body, std::string reported_model,
        const core::time::Clock& clock = core::time::system_clock());

    [[nodiscard]] bool client_streams() const override { return stream_; }
    // The chat body for one attempt (the command-mode form once command mode is on). The
    // request context the answers read is kept from this conversion.
    [[nodiscard]] core::Result<std::string> chat_request(std::string_view upstream_model,
                                                         std::optional<std::uint32_t> default_max_tokens) const override;
    // An error body is the upstream's error report; anything else becomes a Responses object
    // (a failed one when nothing usable came), or with `as_events` the Responses event stream.
    [[nodiscard]] core::Result<common::AnswerOutcome> whole_answer(std::string_view chat_body,
                                                                   bool as_events) const override;
    [[nodiscard]] std::unique_ptr<common::ChatStreamTranslator> open_stream() const override;

    // Command mode for the rest of the request (the upstream refused tools): later chat
    // bodies lose their tools and carry the command convention for the client's shell tool,
    // and answers turn command blocks back into calls of that tool.
    void enter_command_mode() { command_mode_ = true; }
    [[nodiscard]] bool command_mode() const { return command_mode_; }
    // The context of the latest conversion (with the command-mode flag).
    [[nodiscard]] ResponsesRequestContext context() const;

private:
    ResponsesChatTranslator(std::string_view body, std::string model, bool stream, const core::time::Clock& clock)
        : body_(body), model_(std::move(model)), stream_(stream), clock_(&clock) {}

    std::string_view body_;
    std::string model_;
    bool stream_;
    const core::time::Clock* clock_;
    bool command_mode_ = false;
    mutable ResponsesRequestContext context_;
};

}  // namespace vorn::adapters::responses_chat
