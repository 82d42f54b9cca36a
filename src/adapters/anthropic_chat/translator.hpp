#pragma once
// The Anthropic messages adapter behind the proxy paths' translator interface: one client
// request served by chat-completions upstreams.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/common/chat_translator.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn::adapters::anthropic_chat {

class AnthropicChatTranslator final : public common::ChatTranslator {
public:
    // `client_body` is the messages request as received; `reported_model` the model name the
    // client's answers carry (the one it asked for). Fails with "Anthropic 请求体不是合法 JSON"
    // when the body is not JSON. The request is converted here, once: the translator keeps the
    // converted text, not the parsed request.
    static core::Result<std::unique_ptr<AnthropicChatTranslator>> create(std::string_view client_body,
                                                                         std::string reported_model);

    [[nodiscard]] bool client_streams() const override { return stream_; }
    [[nodiscard]] core::Result<std::string> chat_request(std::string_view upstream_model,
                                                         std::optional<std::uint32_t> default_max_tokens) const override;
    // The same for the last attempt: the kept text is handed over (edited where it lies, not
    // copied); a later call fails.
    [[nodiscard]] core::Result<std::string> take_chat_request(std::string_view upstream_model,
                                                              std::optional<std::uint32_t> default_max_tokens);
    [[nodiscard]] core::Result<common::AnswerOutcome> whole_answer(std::string_view chat_body,
                                                                   bool as_events) const override;
    [[nodiscard]] std::unique_ptr<common::ChatStreamTranslator> open_stream() const override;

    [[nodiscard]] const std::string& reported_model() const { return model_; }

private:
    AnthropicChatTranslator(std::string model, bool stream) : model_(std::move(model)), stream_(stream) {}

    // The converted request in the sorted compact form, its "model" empty and its "max_tokens"
    // the client's own (missing when it gave none).
    std::string chat_;
    // The converted tree instead, for a text the top-level scan cannot read (nested too deep).
    std::optional<core::json::Value> tree_;
    bool taken_ = false;
    std::string model_;
    bool stream_;
};

}  // namespace vorn::adapters::anthropic_chat
