#include "adapters/responses_chat/translator.hpp"

#include <utility>

#include "adapters/common/command_mode.hpp"
#include "adapters/responses_chat/answer.hpp"
#include "adapters/responses_chat/request.hpp"

namespace vorn::adapters::responses_chat {

ResponsesAnswerStream::ResponsesAnswerStream(std::string model, ResponsesRequestContext ctx,
                                             std::uint64_t estimated_input_tokens, common::Clock clock)
    : stream_(std::move(model), std::move(ctx), estimated_input_tokens, std::move(clock)) {}

common::TokenUsage ResponsesAnswerStream::usage() const {
    const ResponsesStreamState& s = stream_.state();
    return {s.input_tokens, s.output_tokens, s.usage_estimated};
}

ResponsesChatTranslator::ResponsesChatTranslator(common::Clock clock) : clock_(std::move(clock)) {}

core::Result<std::string> ResponsesChatTranslator::convert_request(std::string_view client_body,
                                                                   std::string_view upstream_model,
                                                                   std::optional<std::uint64_t> default_max_tokens) {
    auto converted = responses_to_chat(client_body, upstream_model, default_max_tokens);
    if (!converted) return std::unexpected(std::move(converted.error()));
    bool command_mode = context_.command_mode;
    context_ = std::move(converted->context);
    context_.command_mode = command_mode;
    return std::move(converted->body);
}

core::Result<std::string> ResponsesChatTranslator::convert_answer(std::string_view upstream_body, std::string_view model) {
    return chat_completion_to_response(upstream_body, model, context_, clock_);
}

std::unique_ptr<common::AnswerStream> ResponsesChatTranslator::open_stream(std::string_view model) {
    // The gateway gives no prompt estimate on either of its paths.
    return std::make_unique<ResponsesAnswerStream>(std::string(model), context_, 0, clock_);
}

core::Result<std::string> ResponsesChatTranslator::enter_command_mode(std::string_view upstream_body) {
    auto body = common::downgrade_to_command_mode(upstream_body,
                                                  common::pick_shell_tool(context_.declared_tools, context_.custom_tools));
    if (body) context_.command_mode = true;
    return body;
}

}  // namespace vorn::adapters::responses_chat
