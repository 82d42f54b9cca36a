/*
 * Turns upstream bytes into client events on demand. pull reads one upstream item, cuts it into
 * events, feeds the translator and queues the result in pending_; next drains that queue and pulls
 * again only when it is empty. prime runs the same pull ahead of next and leaves its events
 * queued. upstream_ended_ is the shared end mark: once it is set upstream_ is gone and must not be
 * read.
 */
#include "gateway/paths/attempt/translated_stream.hpp"

namespace vorn::gateway {

namespace http = core::http;

TranslatedStream::TranslatedStream(BodyPtr upstream, std::unique_ptr<adapters::common::ChatStreamTranslator> translator,
                                   UsageAccountPtr account)
    : upstream_(std::move(upstream)), translator_(std::move(translator)), account_(std::move(account)) {}

asio::awaitable<http::ClientResult<bool>> TranslatedStream::pull() {
    // A finished translator ends the stream even while the upstream still has bytes, and the body
    // is let go without reading them.
    if (upstream_ended_ || translator_->finished()) {
        upstream_ended_ = true;
        upstream_.reset();
        co_return false;
    }
    auto item = co_await upstream_->next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    adapters::common::ChatStreamTranslator::Events out;
    if (!*item) {
        upstream_ended_ = true;
        upstream_.reset();
        // An event the splitter still holds when the bytes end is fed before finish closes the
        // translation, or its data would be lost.
        if (auto last = splitter_.finish(); last && last->has_data && !translator_->finished())
            translator_->feed(last->data, out);
        if (!translator_->finished()) translator_->finish(out);
    } else {
        std::vector<http::SseEvent> events;
        // A splitter error leaves before the loop below, so events cut from the same item are not
        // translated.
        if (auto fed = splitter_.feed(**item, events); !fed)
            co_return std::unexpected(http::ClientError{http::ErrorKind::Body, fed.error().message});
        for (const auto& e : events) {
            // One item may carry events past the terminal one, so finished is asked again for each
            // of them.
            if (!e.has_data || translator_->finished()) continue;
            saw_payload_ = true;
            translator_->feed(e.data, out);
        }
    }
    for (auto& e : out) pending_.push_back(std::move(e));
    co_return !upstream_ended_;
}

asio::awaitable<http::ClientResult<std::optional<adapters::common::UpstreamErrorReport>>> TranslatedStream::prime(
    bool until_output) {
    auto primed = [&] {
        // The end counts as primed, otherwise an answer without payload or output would keep the
        // loop going.
        if (upstream_ended_ || translator_->finished()) return true;
        return saw_payload_ && (!until_output || translator_->has_output());
    };
    while (!primed()) {
        auto more = co_await pull();
        if (!more) co_return std::unexpected(std::move(more.error()));
    }
    co_return translator_->upstream_error();
}

// What is already queued stays ahead of the failure's events. A translator that has finished adds
// none, yet the account is still marked.
void TranslatedStream::end_with_failure(const http::ClientError& error) {
    upstream_ended_ = true;
    upstream_.reset();
    if (account_) account_->fail(error);
    adapters::common::ChatStreamTranslator::Events out;
    if (!translator_->finished()) translator_->fail(error.message, out);
    for (auto& e : out) pending_.push_back(std::move(e));
}

asio::awaitable<BodyItem> TranslatedStream::next() {
    for (;;) {
        if (!pending_.empty()) {
            std::string chunk = std::move(pending_.front());
            pending_.pop_front();
            if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
            continue;
        }
        if (upstream_ended_) co_return std::optional<std::string>{};
        auto more = co_await pull();
        // A cancelled read goes up as an error, with no terminal event and no mark on the account.
        // Other errors become queued events, and the stream then ends normally.
        if (!more && more.error().cancelled) co_return std::unexpected(std::move(more.error()));
        if (!more) end_with_failure(more.error());
    }
}

}  // namespace vorn::gateway
