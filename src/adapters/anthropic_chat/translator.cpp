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
    const json::Value* limit = parsed->find("max_tokens");
    if (limit == nullptr) limit = parsed->find("max_tokens_to_sample");
    t->client_limit_ = limit != nullptr && !limit->is_null();
    // The request is used up by its conversion, and the converted tree is let go once written.
    json::Value converted = anthropic_request_value_to_chat(std::move(*parsed), "", std::nullopt);
    t->chat_ = json::write_sorted_sized(converted, client_body.size());
    if (!json::scan_object(t->chat_)) {
        t->chat_ = std::string();
        t->tree_ = std::move(converted);
    }
    return t;
}

std::vector<std::pair<std::string_view, std::string>> AnthropicChatTranslator::attempt_members(
    std::string_view upstream_model, std::optional<std::uint32_t> default_max_tokens) const {
    std::vector<std::pair<std::string_view, std::string>> members;
    if (!client_limit_ && default_max_tokens) members.emplace_back("max_tokens", std::to_string(*default_max_tokens));
    members.emplace_back("model", json::quoted(upstream_model));
    return members;
}

std::string AnthropicChatTranslator::write_from_tree(std::string_view upstream_model,
                                                     std::optional<std::uint32_t> default_max_tokens) const {
    json::Value body = *tree_;
    body.set("model", upstream_model);
    if (!client_limit_ && default_max_tokens) body.set("max_tokens", *default_max_tokens);
    return json::write(body, json::Style::Sorted);
}

core::Result<std::string> AnthropicChatTranslator::chat_request(std::string_view upstream_model,
                                                                std::optional<std::uint32_t> default_max_tokens) const {
    if (taken_) return core::fail(core::Error(std::string(not_available)));
    if (tree_) return write_from_tree(upstream_model, default_max_tokens);
    const auto members = attempt_members(upstream_model, default_max_tokens);
    auto edited = json::set_sorted_members(chat_, members);
    if (!edited) return core::fail(core::Error(std::string(not_available)));
    return std::move(*edited);
}

core::Result<std::string> AnthropicChatTranslator::take_chat_request(std::string_view upstream_model,
                                                                     std::optional<std::uint32_t> default_max_tokens) {
    if (taken_ || tree_) {
        auto body = chat_request(upstream_model, default_max_tokens);
        taken_ = true;
        tree_.reset();
        return body;
    }
    const auto members = attempt_members(upstream_model, default_max_tokens);
    if (!json::set_sorted_members_in_place(chat_, members)) return core::fail(core::Error(std::string(not_available)));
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
