#include "gateway/accounting/body.hpp"

#include <string>
#include <utility>

namespace vorn::gateway {

namespace {

class UpstreamBody final : public BodyStream {
public:
    explicit UpstreamBody(core::http::ResponseStream response) : response_(std::move(response)) {}

    asio::awaitable<BodyItem> next() override {
        if (ended_) co_return std::optional<std::string>{};
        for (;;) {
            auto item = co_await response_.next_chunk();
            if (!item) {
                ended_ = true;
                co_return item;
            }
            if (!*item) {
                ended_ = true;
                co_return item;
            }
            if (!(*item)->empty()) co_return item;
        }
    }
    [[nodiscard]] bool at_end() const override { return ended_ || response_.at_end(); }

private:
    core::http::ResponseStream response_;
    bool ended_ = false;
};

class ChunksBody final : public BodyStream {
public:
    explicit ChunksBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

    asio::awaitable<BodyItem> next() override {
        while (index_ < chunks_.size()) {
            std::string& chunk = chunks_[index_++];
            if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
        }
        chunks_.clear();
        co_return std::optional<std::string>{};
    }
    [[nodiscard]] bool at_end() const override {
        for (std::size_t i = index_; i < chunks_.size(); ++i)
            if (!chunks_[i].empty()) return false;
        return true;
    }

private:
    std::vector<std::string> chunks_;
    std::size_t index_ = 0;
};

}  // namespace

BodyPtr upstream_body(core::http::ResponseStream response) {
    return std::make_unique<UpstreamBody>(std::move(response));
}

BodyPtr chunks_body(std::vector<std::string> chunks) { return std::make_unique<ChunksBody>(std::move(chunks)); }

ReplayStream::ReplayStream(std::vector<std::string> chunks, BodyPtr rest)
    : chunks_(std::move(chunks)), rest_(std::move(rest)) {}

asio::awaitable<BodyItem> ReplayStream::next() {
    if (finished_) co_return std::optional<std::string>{};
    while (index_ < chunks_.size()) {
        std::string chunk = std::move(chunks_[index_++]);
        if (index_ == chunks_.size()) {
            chunks_.clear();
            index_ = 0;
        }
        if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
    }
    if (rest_) {
        auto item = co_await rest_->next();
        if (!item || *item) co_return item;  // errors are passed on; the rest may go on after one
        rest_.reset();
    }
    finished_ = true;
    co_return std::optional<std::string>{};
}

bool ReplayStream::at_end() const {
    if (finished_) return true;
    for (std::size_t i = index_; i < chunks_.size(); ++i)
        if (!chunks_[i].empty()) return false;
    return !rest_ || rest_->at_end();
}

namespace {

class EndingOnBreak final : public BodyStream {
public:
    EndingOnBreak(BodyPtr inner, ClientFormat format, std::string model)
        : inner_(std::move(inner)), format_(format), model_(std::move(model)) {}

    asio::awaitable<BodyItem> next() override {
        if (!inner_) co_return std::optional<std::string>{};
        auto item = co_await inner_->next();
        if (!item) {
            if (item.error().cancelled) co_return item;  // the client went away: nothing to end
            inner_.reset();
            std::string out(event_closer());
            out += notice_after_break(format_, model_, NoticeKind::UpstreamDown);
            co_return std::optional<std::string>(std::move(out));
        }
        if (!*item) {
            inner_.reset();
            co_return item;
        }
        const std::string& bytes = **item;
        if (!bytes.empty()) {
            tail_.append(bytes.size() >= 4 ? std::string_view(bytes).substr(bytes.size() - 4) : std::string_view(bytes));
            if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
        }
        co_return item;
    }
    [[nodiscard]] bool at_end() const override { return !inner_ || inner_->at_end(); }

private:
    // What closes an event the bytes so far stop inside of.
    [[nodiscard]] std::string_view event_closer() const {
        const std::string_view t = tail_;
        if (t.empty() || t.ends_with("\n\n") || t.ends_with("\r\r") || t.ends_with("\r\n\r\n")) return {};
        if (t.ends_with('\n') || t.ends_with('\r')) return "\n";
        return "\n\n";
    }

    BodyPtr inner_;
    ClientFormat format_;
    std::string model_;
    std::string tail_;  // the last bytes handed on (at most four)
};

}  // namespace

BodyPtr ending_on_break(BodyPtr inner, ClientFormat format, std::string model) {
    return std::make_unique<EndingOnBreak>(std::move(inner), format, std::move(model));
}

asio::awaitable<core::http::ClientResult<std::string>> read_whole_body(BodyStream& body, std::size_t limit) {
    std::string out;
    for (;;) {
        auto item = co_await body.next();
        if (!item) co_return std::unexpected(item.error());
        if (!*item) co_return out;
        if ((*item)->size() > limit - out.size())
            co_return std::unexpected(core::http::ClientError{core::http::ErrorKind::Body, "the response body is longer than " + std::to_string(limit) + " bytes"});
        out += **item;
    }
}

}  // namespace vorn::gateway
