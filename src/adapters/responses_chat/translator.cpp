#include "adapters/responses_chat/translator.hpp"

#include "core/http/sse.hpp"

#include <utility>

#include "adapters/common/chat_error_report.hpp"
#include "adapters/common/command_mode.hpp"
#include "adapters/responses_chat/answer.hpp"
#include "adapters/responses_chat/request.hpp"
#include "core/json/parse.hpp"
#include "core/json/scan.hpp"

namespace vorn::adapters::responses_chat {

namespace json = core::json;

namespace {


// Cuts the text of consecutive events into one element per event ("data: [DONE]" included).
void split_events(std::string_view text, common::ChatStreamTranslator::Events& out) {
    while (!text.empty()) {
        std::size_t end = text.find("\n\n");
        std::size_t len = end == std::string_view::npos ? text.size() : end + 2;
        out.emplace_back(text.substr(0, len));
        text.remove_prefix(len);
    }
}

}  // namespace

ResponsesStreamTranslator::ResponsesStreamTranslator(std::string model, ResponsesRequestContext ctx,
                                                     const core::time::Clock& clock)
    // The gateway gives no prompt estimate on either of its paths.
    : stream_(std::move(model), std::move(ctx), 0, clock) {}

void ResponsesStreamTranslator::feed(std::string_view data, Events& out) { split_events(stream_.feed_data(data), out); }
void ResponsesStreamTranslator::finish(Events& out) { split_events(stream_.end(), out); }
void ResponsesStreamTranslator::fail(std::string_view message, Events& out) { split_events(stream_.fail(message), out); }

common::TokenUsage ResponsesStreamTranslator::usage() const {
    const ResponsesStreamState& s = stream_.state();
    return {s.input_tokens, s.output_tokens};
}

bool ResponsesStreamTranslator::has_output() const {
    const ResponsesStreamState& s = stream_.state();
    return !s.answer_text.empty() || !s.reasoning_text.empty() || !s.tool_calls.empty() ||
           (!s.usage_estimated && (s.input_tokens > 0 || s.output_tokens > 0));
}

core::Result<std::unique_ptr<ResponsesChatTranslator>> ResponsesChatTranslator::create(std::string_view client_body,
                                                                                      std::string reported_model,
                                                                                      const core::time::Clock& clock) {
    bool stream = false;
    // An object the scan reads needs no parse here; anything else is parsed for its error.
    if (!client_body.empty() && !json::scan_object(client_body)) {
        auto parsed = json::parse_value(client_body);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
    }
    if (!client_body.empty()) {
        auto s = json::top_level_member(client_body, "stream");
        stream = s && s->is_bool() && s->as_bool();
    }
    return std::unique_ptr<ResponsesChatTranslator>(
        new ResponsesChatTranslator(client_body, std::move(reported_model), stream, clock));
}

core::Result<std::string> ResponsesChatTranslator::chat_request(std::string_view upstream_model,
                                                                std::optional<std::uint32_t> default_max_tokens) const {
    std::optional<std::uint64_t> limit;
    if (default_max_tokens) limit = *default_max_tokens;
    auto converted = responses_to_chat(body_, upstream_model, limit);
    if (!converted) return std::unexpected(std::move(converted.error()));
    context_ = std::move(converted->context);
    if (!command_mode_) return std::move(converted->body);
    return common::downgrade_to_command_mode(converted->body,
                                             common::pick_shell_tool(context_.declared_tools, context_.custom_tools));
}

ResponsesRequestContext ResponsesChatTranslator::context() const {
    ResponsesRequestContext ctx = context_;
    ctx.command_mode = command_mode_;
    return ctx;
}

core::Result<common::AnswerOutcome> ResponsesChatTranslator::whole_answer(std::string_view chat_body, bool as_events) const {
    if (auto report = common::chat_answer_error(chat_body)) return common::AnswerOutcome(std::move(*report));
    if (!as_events) {
        WholeResponse r = convert_chat_completion(chat_body, model_, context(), *clock_);
        return common::AnswerOutcome(
            common::TranslatedAnswer{std::move(r.body), "application/json", {r.input_tokens, r.output_tokens}});
    }
    // A whole answer to a streamed request: the same events a stream of that one chunk gives.
    ChatToResponsesStream stream(model_, context(), 0, *clock_);
    std::string body = stream.feed_data(chat_body);
    body += stream.end();
    const ResponsesStreamState& s = stream.state();
    return common::AnswerOutcome(
        common::TranslatedAnswer{std::move(body), std::string(core::http::event_stream_content_type), {s.input_tokens, s.output_tokens}});
}

std::unique_ptr<common::ChatStreamTranslator> ResponsesChatTranslator::open_stream() const {
    return std::make_unique<ResponsesStreamTranslator>(model_, context(), *clock_);
}

}  // namespace vorn::adapters::responses_chat
