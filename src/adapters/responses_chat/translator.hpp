#pragma once
// The Responses <-> chat-completions translator: a Codex client's Responses request served by
// a chat-completions provider.

#include <memory>

#include "adapters/common/clock.hpp"
#include "adapters/common/translator.hpp"
#include "adapters/responses_chat/request_context.hpp"
#include "adapters/responses_chat/stream.hpp"

namespace vorn::adapters::responses_chat {

// The stream half, over ChatToResponsesStream.
class ResponsesAnswerStream final : public common::AnswerStream {
public:
    ResponsesAnswerStream(std::string model, ResponsesRequestContext ctx, std::uint64_t estimated_input_tokens,
                          common::Clock clock);
    std::string start() override { return stream_.start(); }
    std::string feed(std::string_view bytes) override { return stream_.feed(bytes); }
    std::string feed_data(std::string_view payload) override { return stream_.feed_data(payload); }
    std::string end() override { return stream_.end(); }
    std::string fail(std::string_view error_text) override { return stream_.fail(error_text); }
    [[nodiscard]] bool done() const override { return stream_.done(); }
    [[nodiscard]] common::TokenUsage usage() const override;
    [[nodiscard]] const ChatToResponsesStream& stream() const { return stream_; }

private:
    ChatToResponsesStream stream_;
};

class ResponsesChatTranslator final : public common::Translator {
public:
    explicit ResponsesChatTranslator(common::Clock clock = common::system_clock());

    core::Result<std::string> convert_request(std::string_view client_body, std::string_view upstream_model,
                                              std::optional<std::uint64_t> default_max_tokens) override;
    core::Result<std::string> convert_answer(std::string_view upstream_body, std::string_view model) override;
    std::unique_ptr<common::AnswerStream> open_stream(std::string_view model) override;

    // Command mode for the rest of the request: the converted body without its tools and with
    // the convention prompt for the client's shell tool; answers then turn command blocks into
    // calls of that tool.
    core::Result<std::string> enter_command_mode(std::string_view upstream_body);
    [[nodiscard]] bool command_mode() const { return context_.command_mode; }
    [[nodiscard]] const ResponsesRequestContext& context() const { return context_; }

private:
    common::Clock clock_;
    ResponsesRequestContext context_;
};

}  // namespace vorn::adapters::responses_chat
