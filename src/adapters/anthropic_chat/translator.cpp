#include "adapters/anthropic_chat/translator.hpp"

#include "adapters/anthropic_chat/answer.hpp"
#include "adapters/anthropic_chat/request.hpp"
#include "adapters/anthropic_chat/stream.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vorn::adapters::anthropic_chat {

namespace json = core::json;

core::Result<std::unique_ptr<AnthropicChatTranslator>> AnthropicChatTranslator::create(std::string_view client_body,
                                                                                      std::string reported_model) {
    auto parsed = json::parse(client_body);
    if (!parsed) return core::fail(core::Error("Anthropic 请求体不是合法 JSON", {parsed.error().text()}));
    const auto* stream = parsed->find("stream");
    const bool streams = stream != nullptr && stream->is_bool() && stream->as_bool();
    return std::unique_ptr<AnthropicChatTranslator>(
        new AnthropicChatTranslator(std::move(*parsed), std::move(reported_model), streams));
}

core::Result<std::string> AnthropicChatTranslator::chat_request(std::string_view upstream_model,
                                                                std::optional<std::uint32_t> default_max_tokens) const {
    return json::write(anthropic_request_value_to_chat(request_, upstream_model, default_max_tokens),
                       json::Style::Sorted);
}

core::Result<common::AnswerOutcome> AnthropicChatTranslator::whole_answer(std::string_view chat_body,
                                                                          bool as_events) const {
    return as_events ? anthropic_answer_events(chat_body, model_) : anthropic_answer_response(chat_body, model_);
}

std::unique_ptr<common::ChatStreamTranslator> AnthropicChatTranslator::open_stream() const {
    return std::make_unique<ChatToAnthropicStream>(model_);
}

}  // namespace vorn::adapters::anthropic_chat
