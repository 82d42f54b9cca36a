#include "gateway/converted_answer.hpp"

#include <optional>

#include "core/http/sse.hpp"
#include "gateway/client_label.hpp"
#include "gateway/notices.hpp"

namespace vorn::gateway {

namespace http = core::http;
namespace common = adapters::common;

namespace {

constexpr std::size_t whole_answer_limit = http::default_body_limit;

// The upstream body of a converted stream with the translator that turns it into client events.
struct StreamConversion {
    ChatAnswerSource source;
    std::size_t next_buffered = 0;
    http::SseSplitter splitter;
    std::unique_ptr<common::ChatStreamTranslator> translator;
    common::ChatStreamTranslator::Events pending;
    GatewayState state;
    AccountingLabels labels;

    asio::awaitable<http::ClientResult<std::optional<std::string>>> next_chunk() {
        if (next_buffered < source.chunks.size()) co_return std::optional<std::string>(std::move(source.chunks[next_buffered++]));
        if (!source.rest) co_return std::optional<std::string>{};
        co_return co_await source.rest->next_chunk();
    }

    // Feeds received bytes; true when some event carried data. A line or event beyond the
    // splitter's limit fails the stream.
    bool feed(std::string_view bytes, std::optional<std::string>& failure) {
        std::vector<http::SseEvent> events;
        if (auto fed = splitter.feed(bytes, events); !fed) failure = fed.error().message;
        bool saw_data = false;
        for (const auto& e : events) {
            if (translator->finished()) break;
            if (!e.has_data) continue;
            translator->feed(e.data, pending);
            if (!e.data.empty()) saw_data = true;
        }
        return saw_data;
    }

    void end_of_upstream() {
        if (auto last = splitter.finish(); last && last->has_data && !translator->finished())
            translator->feed(last->data, pending);
        translator->finish(pending);
    }

    void record_usage() const {
        const auto usage = translator->usage();
        record_traffic_tokens(state, usage.input_tokens, usage.output_tokens, labels.client, labels.provider);
    }
};

// Reads up to the first data payload (or the end of the upstream).
asio::awaitable<std::optional<std::string>> peek_first_data(StreamConversion& conv) {
    for (;;) {
        auto chunk = co_await conv.next_chunk();
        if (!chunk) co_return chunk.error().message;
        if (!*chunk) {
            conv.end_of_upstream();
            co_return std::nullopt;
        }
        std::optional<std::string> failure;
        const bool saw_data = conv.feed(**chunk, failure);
        if (failure) co_return failure;
        if (saw_data || conv.translator->finished()) co_return std::nullopt;
    }
}

asio::awaitable<void> write_pending(StreamConversion& conv, http::BodyWriter& writer, bool& open) {
    for (auto& e : conv.pending) {
        if (!open) break;
        open = co_await writer.write(e);
    }
    conv.pending.clear();
}

asio::awaitable<void> relay_conversion(std::shared_ptr<StreamConversion> conv, http::BodyWriter& writer) {
    bool open = true;
    co_await write_pending(*conv, writer, open);
    while (open && !conv->translator->finished()) {
        auto chunk = co_await conv->next_chunk();
        if (!chunk) {
            conv->translator->fail(chunk.error().message, conv->pending);
        } else if (!*chunk) {
            conv->end_of_upstream();
        } else {
            std::optional<std::string> failure;
            conv->feed(**chunk, failure);
            if (failure) conv->translator->fail(*failure, conv->pending);
        }
        co_await write_pending(*conv, writer, open);
    }
    if (open) conv->record_usage();
}

asio::awaitable<ConvertedAnswer> convert_stream(GatewayState state, const common::ChatTranslator& translator,
                                                ChatAnswerSource source, AccountingLabels labels) {
    auto conv = std::make_shared<StreamConversion>();
    conv->source = std::move(source);
    conv->translator = translator.open_stream();
    conv->state = std::move(state);
    conv->labels = std::move(labels);
    if (auto failed = co_await peek_first_data(*conv)) co_return AnswerReadFailure{std::move(*failed)};
    if (const auto& report = conv->translator->upstream_error()) co_return *report;

    http::Headers headers;
    headers.add("content-type", std::string(event_stream_content_type));
    headers.add("cache-control", "no-cache");
    co_return http::Response::streaming(
        200, std::move(headers),
        [conv](http::BodyWriter& writer) -> asio::awaitable<void> { return relay_conversion(conv, writer); });
}

asio::awaitable<ConvertedAnswer> convert_whole(GatewayState state, const common::ChatTranslator& translator,
                                               ChatAnswerSource source, AccountingLabels labels) {
    std::string body;
    for (auto& c : source.chunks) body += c;
    if (source.rest) {
        if (body.size() > whole_answer_limit) co_return AnswerReadFailure{"上游回复过大"};
        auto rest = co_await source.rest->read_all(whole_answer_limit - body.size());
        if (!rest) co_return AnswerReadFailure{rest.error().message};
        body += *rest;
    }
    auto converted = translator.whole_answer(body, translator.client_streams());
    if (!converted) co_return AnswerNotConvertible{converted.error().chain()};
    if (auto* report = std::get_if<common::UpstreamErrorReport>(&*converted)) co_return std::move(*report);
    auto& answer = std::get<common::TranslatedAnswer>(*converted);
    record_traffic_tokens(state, answer.usage.input_tokens, answer.usage.output_tokens, labels.client,
                          labels.provider);
    http::Response out = http::Response::text(200, std::move(answer.body), answer.content_type);
    if (translator.client_streams()) out.headers.set("cache-control", "no-cache");
    co_return out;
}

}  // namespace

bool is_event_stream(const http::Headers& headers) {
    auto type = headers.get("content-type");
    return type && visible_ascii(*type) && type->find("text/event-stream") != std::string_view::npos;
}

asio::awaitable<ConvertedAnswer> convert_chat_answer(GatewayState state, const common::ChatTranslator& translator,
                                                     ChatAnswerSource source, bool event_stream,
                                                     AccountingLabels labels) {
    if (event_stream) co_return co_await convert_stream(std::move(state), translator, std::move(source), std::move(labels));
    co_return co_await convert_whole(std::move(state), translator, std::move(source), std::move(labels));
}

}  // namespace vorn::gateway
