#include "gateway/converted_answer.hpp"

#include <optional>
#include <vector>

#include "core/http/sse.hpp"
#include "gateway/client_label.hpp"

namespace vorn::gateway {

namespace http = core::http;
namespace common = adapters::common;

namespace {

// The client's events of a converted stream, produced as the upstream events arrive.
class ConvertedStream final : public BodyStream {
public:
    ConvertedStream(BodyPtr source, std::unique_ptr<common::ChatStreamTranslator> translator, UsageAccountPtr account)
        : source_(std::move(source)), translator_(std::move(translator)), account_(std::move(account)) {}

    // Reads up to the first data payload (or the end of the upstream); the read failure, if any.
    asio::awaitable<std::optional<std::string>> peek() {
        while (!translator_->finished()) {
            auto item = co_await source_->next();
            if (!item) co_return item.error().message;
            if (!*item) {
                end_of_upstream();
                break;
            }
            std::optional<std::string> failure;
            const bool saw_data = feed(**item, failure);
            if (failure) co_return failure;
            if (saw_data) break;
        }
        co_return std::nullopt;
    }

    [[nodiscard]] const std::optional<common::UpstreamErrorReport>& upstream_error() const {
        return translator_->upstream_error();
    }

    asio::awaitable<BodyItem> next() override {
        for (;;) {
            if (next_pending_ < pending_.size()) {
                std::string event = std::move(pending_[next_pending_++]);
                if (account_) account_->note_output(event);
                co_return std::optional<std::string>(std::move(event));
            }
            pending_.clear();
            next_pending_ = 0;
            if (translator_->finished()) {
                if (!ended_) {
                    ended_ = true;
                    source_.reset();  // nothing more is read after the terminal event
                    if (account_ && !broken_) account_->finish();
                }
                co_return std::optional<std::string>{};
            }
            auto item = co_await source_->next();
            if (!item) {
                broken_ = true;
                translator_->fail(item.error().message, pending_);
                if (account_) account_->fail(item.error());
            } else if (!*item) {
                end_of_upstream();
            } else {
                std::optional<std::string> failure;
                feed(**item, failure);
                if (failure) {
                    broken_ = true;
                    translator_->fail(*failure, pending_);
                    if (account_) account_->fail(http::ClientError{http::ErrorKind::Body, *failure});
                }
            }
            report_usage();
        }
    }

private:
    // True when some event carried data. A line or event beyond the splitter's limit fails.
    bool feed(std::string_view bytes, std::optional<std::string>& failure) {
        std::vector<http::SseEvent> events;
        if (auto fed = splitter_.feed(bytes, events); !fed) failure = fed.error().message;
        bool saw_data = false;
        for (const auto& e : events) {
            if (translator_->finished()) break;
            if (!e.has_data) continue;
            translator_->feed(e.data, pending_);
            if (!e.data.empty()) saw_data = true;
        }
        return saw_data;
    }

    void end_of_upstream() {
        if (auto last = splitter_.finish(); last && last->has_data && !translator_->finished())
            translator_->feed(last->data, pending_);
        translator_->finish(pending_);
    }

    void report_usage() {
        if (!account_) return;
        const auto usage = translator_->usage();
        if (usage.input_tokens == 0 && usage.output_tokens == 0) return;
        account_->report(UsageInfo{usage.input_tokens, usage.output_tokens, false});
    }

    BodyPtr source_;
    std::unique_ptr<common::ChatStreamTranslator> translator_;
    UsageAccountPtr account_;
    http::SseSplitter splitter_;
    common::ChatStreamTranslator::Events pending_;
    std::size_t next_pending_ = 0;
    bool ended_ = false;
    bool broken_ = false;
};

asio::awaitable<ConvertedAnswer> convert_stream(const common::ChatTranslator& translator, BodyPtr source,
                                                UsageAccountPtr account) {
    auto stream = std::make_unique<ConvertedStream>(std::move(source), translator.open_stream(), account);
    if (auto failed = co_await stream->peek()) co_return AnswerReadFailure{std::move(*failed)};
    if (const auto& report = stream->upstream_error()) co_return *report;
    ProxyAnswer answer;
    answer.headers.add("content-type", std::string(sse_content_type));
    answer.headers.add("cache-control", "no-cache");
    answer.body = std::move(stream);
    co_return answer;
}

asio::awaitable<ConvertedAnswer> convert_whole(const common::ChatTranslator& translator, BodyPtr source,
                                               UsageAccountPtr account) {
    auto body = co_await read_whole_body(*source, buffered_body_limit);
    source.reset();
    if (!body) co_return AnswerReadFailure{body.error().message};
    auto converted = translator.whole_answer(*body, translator.client_streams());
    if (!converted) co_return AnswerNotConvertible{converted.error().chain()};
    if (auto* report = std::get_if<common::UpstreamErrorReport>(&*converted)) co_return std::move(*report);
    auto& whole = std::get<common::TranslatedAnswer>(*converted);
    if (account) {
        if (whole.usage.input_tokens || whole.usage.output_tokens)
            account->report(UsageInfo{whole.usage.input_tokens, whole.usage.output_tokens, false});
        account->note_output(whole.body);
        account->finish();
    }
    ProxyAnswer answer;
    answer.headers.add("content-type", whole.content_type);
    if (translator.client_streams()) answer.headers.add("cache-control", "no-cache");
    answer.body = text_body(std::move(whole.body));
    co_return answer;
}

}  // namespace

bool is_event_stream(const http::Headers& headers) {
    auto type = headers.get("content-type");
    return type && visible_ascii(*type) && type->find("text/event-stream") != std::string_view::npos;
}

asio::awaitable<ConvertedAnswer> convert_chat_answer(const common::ChatTranslator& translator, BodyPtr source,
                                                     bool event_stream, UsageAccountPtr account) {
    if (event_stream) co_return co_await convert_stream(translator, std::move(source), std::move(account));
    co_return co_await convert_whole(translator, std::move(source), std::move(account));
}

}  // namespace vorn::gateway
