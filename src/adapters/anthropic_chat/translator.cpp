#include "adapters/anthropic_chat/translator.hpp"

#include "adapters/anthropic_chat/answer.hpp"
#include "adapters/anthropic_chat/request.hpp"
#include "adapters/anthropic_chat/stream.hpp"
#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"

namespace vorn::adapters::anthropic_chat {

namespace json = core::json;

namespace {
// A kept text that was already handed over, or (never for a text the scan read when it was
// made) one the scan cannot edit.
constexpr std::string_view not_available = "Anthropic 请求转换结果不可用";
}  // namespace

core::Result<std::unique_ptr<AnthropicChatTranslator>> AnthropicChatTranslator::create(std::string_view client_body,
                                                                                      std::string reported_model) {
    auto parsed = json::parse(client_body);
    if (!parsed) return core::fail(core::Error("Anthropic 请求体不是合法 JSON", {parsed.error().text()}));
    const auto* stream = parsed->find("stream");
    const bool streams = stream != nullptr && stream->is_bool() && stream->as_bool();
    std::unique_ptr<AnthropicChatTranslator> t(new AnthropicChatTranslator(std::move(reported_model), streams));
    // The request is used up by its conversion, and the converted tree is let go once written.
    json::Value converted = anthropic_request_value_to_chat(std::move(*parsed), "", std::nullopt);
    t->chat_ = json::write_sorted_sized(converted, client_body.size());
    if (!json::scan_object(t->chat_)) {
        t->chat_ = std::string();
        t->tree_ = std::move(converted);
    }
    return t;
}

namespace {

// The converted request holds the client's own limit as "max_tokens" where it gave one.
constexpr std::string_view limit_holders[] = {"max_tokens"};

// The edit an attempt makes in the converted request: "model" set and, with a default limit,
// "max_tokens" filled where the client gave none.
struct AttemptEdit {
    std::string model;
    std::string limit;
    std::pair<std::string_view, std::string_view> set[1];
    json::SortedEdit edit;

    AttemptEdit(std::string_view upstream_model, std::optional<std::uint32_t> default_max_tokens)
        : model(json::quoted(upstream_model)),
          limit(default_max_tokens ? std::to_string(*default_max_tokens) : std::string()),
          set{{"model", model}},
          edit{set, std::nullopt, true} {
        if (default_max_tokens) edit.fill = json::DefaultMember{"max_tokens", limit, limit_holders};
    }
    AttemptEdit(const AttemptEdit&) = delete;
    AttemptEdit& operator=(const AttemptEdit&) = delete;
};

}  // namespace

core::Result<std::string> AnthropicChatTranslator::chat_request(std::string_view upstream_model,
                                                                std::optional<std::uint32_t> default_max_tokens) const {
    if (taken_) return core::fail(core::Error(std::string(not_available)));
    const AttemptEdit attempt(upstream_model, default_max_tokens);
    if (tree_) {
        json::Value body = *tree_;
        (void)json::edit_value(body, attempt.edit);
        return json::write(body, json::Style::Sorted);
    }
    std::string out;
    if (json::append_sorted_edit(out, chat_, attempt.edit).outcome == json::SortedEditMade::Outcome::NotJson)
        return core::fail(core::Error(std::string(not_available)));
    return out;
}

core::Result<std::string> AnthropicChatTranslator::take_chat_request(std::string_view upstream_model,
                                                                     std::optional<std::uint32_t> default_max_tokens) {
    if (taken_ || tree_) {
        auto body = chat_request(upstream_model, default_max_tokens);
        taken_ = true;
        tree_.reset();
        return body;
    }
    const AttemptEdit attempt(upstream_model, default_max_tokens);
    if (json::edit_sorted(chat_, attempt.edit).outcome == json::SortedEditMade::Outcome::NotJson)
        return core::fail(core::Error(std::string(not_available)));
    taken_ = true;
    return std::move(chat_);
}

core::Result<common::AnswerOutcome> AnthropicChatTranslator::whole_answer(std::string_view chat_body,
                                                                          bool as_events) const {
    return as_events ? anthropic_answer_events(chat_body, model_) : anthropic_answer_response(chat_body, model_);
}

std::unique_ptr<common::ChatStreamTranslator> AnthropicChatTranslator::open_stream() const {
    return std::make_unique<ChatToAnthropicStream>(model_);
}

}  // namespace vorn::adapters::anthropic_chat
