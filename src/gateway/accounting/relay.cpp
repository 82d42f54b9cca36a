#include "gateway/accounting/relay.hpp"
#include "gateway/server/state.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "gateway/accounting/usage_text.hpp"

namespace vorn::gateway {

namespace http = core::http;
namespace json = core::json;

namespace {

bool blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether a JSON text can hold the member `key`: it names it, or holds escapes that might.
// Lines that cannot are passed on without a parse.
bool contains(std::string_view text, std::string_view part) {
    return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}
bool may_hold(std::string_view text, std::string_view key) { return contains(text, key) || contains(text, "\\u"); }

http::ClientError too_long(std::string what) { return http::ClientError{http::ErrorKind::Body, std::move(what)}; }

BodyItem end_item() { return std::optional<std::string>{}; }
BodyItem chunk_item(std::string bytes) { return std::optional<std::string>(std::move(bytes)); }

class ModelRewriteRelay final : public BodyStream {
public:
    ModelRewriteRelay(BodyPtr inner, UsageAccountPtr account, std::string model)
        : inner_(std::move(inner)), account_(std::move(account)), model_(std::move(model)) {}
    // Over an answer read whole already: its bytes are the one chunk (none when empty), taken
    // without a body of their own.
    ModelRewriteRelay(std::string whole, UsageAccountPtr account, std::string model)
        : account_(std::move(account)), model_(std::move(model)), whole_mode_(true) {
        if (!whole.empty()) whole_ = std::move(whole);
    }

    asio::awaitable<BodyItem> next() override {
        for (;;) {
            if (failure_) {
                // The events before the failure went out first.
                state_ = State::Ended;
                inner_.reset();
                account_->fail(*failure_);
                co_return std::unexpected(*std::exchange(failure_, std::nullopt));
            }
            if (state_ == State::Ended) co_return end_item();
            if (state_ == State::Draining) {
                state_ = State::Ended;
                inner_.reset();
                account_->finish();
                co_return end_item();
            }
            // (Not a conditional around the co_await: GCC 12 ends the temporaries too soon there.)
            BodyItem item = end_item();
            if (whole_mode_) item = take_whole();
            else item = co_await inner_->next();
            if (!item) {
                if (item.error().cancelled) co_return item;  // the client went away: nothing to account
                state_ = State::Ended;
                inner_.reset();
                account_->fail(item.error());
                co_return item;
            }
            std::string out;
            if (*item && mode_ != Mode::Document) out.reserve((*item)->size() + (*item)->size() / 8 + 64);
            written_ = {};
            counted_to_ = 0;
            if (!*item) {
                out = flush();
                state_ = State::Draining;
            } else if (auto failure = feed(**item, out)) {
                if (out.empty()) {
                    state_ = State::Ended;
                    inner_.reset();
                    account_->fail(*failure);
                    co_return std::unexpected(std::move(*failure));
                }
                failure_ = std::move(failure);
            }
            if (!out.empty()) {
                written_.add(std::string_view(out).substr(counted_to_));
                account_->note_output(written_);
                co_return chunk_item(std::move(out));
            }
        }
    }

    // Also while running: the inner body has nothing more to give, and nothing is held back
    // that its end would still send (so the last chunk goes out together with the end).
    [[nodiscard]] bool at_end() const override {
        if (failure_) return false;
        if (state_ != State::Running) return true;
        if (whole_mode_ ? whole_.has_value() : (!inner_ || !inner_->at_end())) return false;
        switch (mode_) {
            case Mode::Undecided: return lead_.empty();
            case Mode::Events: return !cutter_.holding();
            case Mode::Document: return false;
        }
        return false;
    }

private:
    enum class State { Running, Draining, Ended };
    enum class Mode { Undecided, Events, Document };

    BodyItem take_whole() {
        if (!whole_) return end_item();
        return chunk_item(*std::exchange(whole_, std::nullopt));
    }

    // Appends the rewritten form of the events completed by `bytes` to `out`.
    std::optional<http::ClientError> feed(std::string_view bytes, std::string& out) {
        if (mode_ == Mode::Undecided) {
            std::size_t first = 0;
            while (first < bytes.size() && blank_byte(bytes[first])) ++first;
            if (first == bytes.size()) {
                lead_.append(bytes);
                if (lead_.size() > core::http::sse_default_limit) return too_long("the answer holds only blank bytes beyond 16 MiB");
                return std::nullopt;
            }
            mode_ = bytes[first] == '{' ? Mode::Document : Mode::Events;
            if (lead_.empty()) return mode_ == Mode::Document ? hold(bytes) : cut(bytes, out);
            std::string start = std::exchange(lead_, {});
            start.append(bytes);
            return mode_ == Mode::Document ? hold(start) : cut(start, out);
        }
        return mode_ == Mode::Document ? hold(bytes) : cut(bytes, out);
    }

    std::optional<http::ClientError> hold(std::string_view bytes) {
        if (bytes.size() > core::http::max_body_bytes - document_.size())
            return too_long("the JSON answer is longer than 64 MiB");
        document_.append(bytes);
        return std::nullopt;
    }

    // An event beyond the limit fails the stream, also one whose end came with the bytes that
    // took it there; the events before it are relayed, none after it.
    std::optional<http::ClientError> cut(std::string_view bytes, std::string& out) {
        bool oversized = false;
        bool fits = cutter_.feed(bytes, [&](std::string_view event, std::size_t lines) {
            if (oversized) return;
            if (event.size() > core::http::sse_default_limit) {
                oversized = true;
                return;
            }
            rewrite_event(event, lines, out);
        });
        if (!fits || oversized) return too_long("an event of the event stream is longer than 16 MiB");
        return std::nullopt;
    }

    // An event of `lines` lines (its empty line included; 0: not known).
    void rewrite_event(std::string_view event, std::size_t lines, std::string& out) {
        // One line and the empty line, both ended by a LF (the usual event): its line is the
        // event but for the last two bytes, no search needed.
        const std::size_t n = event.size();
        if (lines == 2 && n >= 3 && event[n - 1] == '\n' && event[n - 2] == '\n' && event[n - 3] != '\r') {
            rewrite_line(event.substr(0, n - 2), event.substr(n - 2, 1), out);
            out += '\n';  // the empty line, as it is
            return;
        }
        http::for_each_sse_line(event, http::LineEndings::Any,
                                [&](std::string_view line, std::string_view ending) { rewrite_line(line, ending, out); });
    }

    void rewrite_line(std::string_view line, std::string_view ending, std::string& out) {
        if (!may_hold(line, "\"model\"")) {
            // No model to set: the line goes on as it is, its usage read where it may hold one.
            out += line;
            out += ending;
            if (!line.starts_with("data:")) return;
            const std::string_view payload = core::text::trim(line.substr(5));
            if (payload.empty() || payload.front() != '{' || !may_hold(payload, "\"usage\"")) return;
            account_->observe_text(payload);
            return;
        }
        const std::string_view payload = line.starts_with("data:") ? core::text::trim(line.substr(5)) : std::string_view();
        if (payload.empty() || payload.front() != '{') {
            out += line;
            out += ending;
            return;
        }
        // A data line whose payload is an object: "data: " and the payload copied sorted with the
        // model set (from the last event's shape, by a walk of its text straight into `out`, or
        // from the parsed tree), its usage read from what the copy noted.
        const std::size_t mark = out.size();
        out += "data: ";
        UsageWatch usage;
        json::WatchedMembers& watched = usage.members;
        auto made = json::append_sorted_set_member(out, payload, "model", quoted_model(), &watched, shape_);
        using Outcome = json::SortedSetMember::Outcome;
        switch (made.outcome) {
            case Outcome::Shaped:
                out += ending;
                count_from_shape(mark, ending, out);
                return;
            case Outcome::Walked:
                out += ending;
                account_->observe_text(payload, &watched);
                return;
            case Outcome::Parsed:
                out += ending;
                account_->observe_value(*made.tree);
                return;
            case Outcome::NoMember:
            case Outcome::NotJson:
                out.resize(mark);
                out += line;
                out += ending;
                if (made.tree) account_->observe_value(*made.tree);
                return;
        }
    }

    // The output estimate of a line copied from the shape (from `mark` on in `out`): counted from
    // the shape's fixed bytes and the strings put in; the bytes before it as they are.
    void count_from_shape(std::size_t mark, std::string_view ending, const std::string& out) {
        written_.add(std::string_view(out).substr(counted_to_, mark - counted_to_));
        if (fixed_made_ != shape_.made) {
            fixed_ = {};
            std::size_t at = 0;
            const std::string_view copy = shape_.copy;
            for (const std::uint8_t k : shape_.in_copy) {
                fixed_.add(copy.substr(at, shape_.holes[k].copy_begin - at));
                at = shape_.holes[k].copy_end;
            }
            fixed_.add(copy.substr(at));
            fixed_.add("data: ");
            fixed_made_ = shape_.made;
        }
        written_.add(fixed_);
        for (std::size_t k = 0; k < shape_.holes.size(); ++k) written_.add(shape_.strings[k]);
        written_.add(ending);
        counted_to_ = out.size();
    }

    const std::string& quoted_model() {
        if (quoted_model_.empty()) json::append_quoted(quoted_model_, model_);
        return quoted_model_;
    }

    // What is left when the inner body has ended.
    std::string flush() {
        std::string out;
        switch (mode_) {
            case Mode::Undecided:
                out = std::exchange(lead_, {});
                break;
            case Mode::Events:
                rewrite_event(cutter_.take_rest(), 0, out);
                break;
            case Mode::Document: {
                std::string body = std::exchange(document_, {});
                // An object with a model, written sorted with the model set; its usage read
                // from the members the walk noted (it read no key with an escape) or from the
                // tree where the text was parsed instead.
                UsageWatch usage;
                json::WatchedMembers& watched = usage.members;
                auto made = json::append_sorted_set_member(out, body, "model", quoted_model(), &watched);
                switch (made.outcome) {
                    case json::SortedSetMember::Outcome::Shaped:  // (no shape is given here)
                    case json::SortedSetMember::Outcome::Walked: account_->observe_text(body, &watched); break;
                    case json::SortedSetMember::Outcome::Parsed: account_->observe_value(*made.tree); break;
                    case json::SortedSetMember::Outcome::NoMember:
                        account_->observe_value(*made.tree);
                        return body;
                    case json::SortedSetMember::Outcome::NotJson:
                        account_->observe_body(body);
                        return body;
                }
                break;
            }
        }
        return out;
    }

    BodyPtr inner_;
    UsageAccountPtr account_;
    std::string model_;
    bool whole_mode_ = false;           // relaying an answer read whole: `whole_` until taken
    std::optional<std::string> whole_;
    std::string quoted_model_;  // the model as a JSON string, made when first needed
    json::SortedShape shape_;   // of the last event copied: the next one of the same shape is copied from it
    TextTokenEstimate fixed_;   // the count of the shape's fixed bytes and the line's "data: "
    std::uint64_t fixed_made_ = ~std::uint64_t{0};
    TextTokenEstimate written_;  // the count of the bytes of `out` before `counted_to_`
    std::size_t counted_to_ = 0;
    State state_ = State::Running;
    // The failure that ends the stream once the chunk made before it has gone out.
    std::optional<http::ClientError> failure_;
    Mode mode_ = Mode::Undecided;
    std::string lead_;      // blank bytes before the first other byte
    std::string document_;  // the JSON answer held to its end
    http::SseEventCutter cutter_{http::SseCutOptions{http::LineEndings::Any, core::http::sse_default_limit}};
};

class UsageObserverBody final : public BodyStream {
public:
    UsageObserverBody(BodyPtr inner, UsageAccountPtr account)
        : inner_(std::move(inner)), account_(std::move(account)) {}

    asio::awaitable<BodyItem> next() override {
        if (!inner_) co_return end_item();
        auto item = co_await inner_->next();
        if (!item) {
            if (item.error().cancelled) co_return item;  // the client went away: nothing to account
            inner_.reset();
            account_->fail(item.error());
            co_return item;
        }
        if (!*item) {
            inner_.reset();
            finish();
            co_return item;
        }
        observe(**item);
        account_->note_output(**item);
        co_return item;
    }
    [[nodiscard]] bool at_end() const override { return !inner_ || inner_->at_end(); }

private:
    enum class Mode { Undecided, Events, Document, Off };

    void observe(std::string_view bytes) {
        if (mode_ == Mode::Undecided) {
            std::size_t first = 0;
            while (first < bytes.size() && blank_byte(bytes[first])) ++first;
            if (first == bytes.size()) return;
            mode_ = bytes[first] == '{' ? Mode::Document : Mode::Events;
        }
        if (mode_ == Mode::Document) {
            if (bytes.size() > core::http::max_body_bytes - document_.size()) {
                mode_ = Mode::Off;  // too long to read usage from; still relayed
                document_.clear();
                return;
            }
            document_.append(bytes);
        } else if (mode_ == Mode::Events) {
            bool fits = cutter_.feed(bytes, [&](std::string_view event) { observe_event(event); });
            if (!fits) {
                mode_ = Mode::Off;
                cutter_.take_rest();
            }
        }
    }

    void observe_event(std::string_view event) {
        http::for_each_sse_line(event, http::LineEndings::Any, [&](std::string_view line, std::string_view) {
            if (!line.starts_with("data:")) return;
            std::string_view payload = core::text::trim(line.substr(5));
            if (payload.empty() || payload.front() != '{' || !may_hold(payload, "\"usage\"")) return;
            account_->observe_text(payload);
        });
    }

    void finish() {
        if (mode_ == Mode::Document) account_->observe_body(std::exchange(document_, {}));
        else if (mode_ == Mode::Events) observe_event(cutter_.take_rest());
        account_->finish();
    }

    BodyPtr inner_;
    UsageAccountPtr account_;
    Mode mode_ = Mode::Undecided;
    std::string document_;
    http::SseEventCutter cutter_{http::SseCutOptions{http::LineEndings::Any, core::http::sse_default_limit}};
};

}  // namespace

BodyPtr model_rewrite_relay(BodyPtr inner, UsageAccountPtr account, std::string model) {
    return std::make_unique<ModelRewriteRelay>(std::move(inner), std::move(account), std::move(model));
}

BodyPtr usage_observer_body(BodyPtr inner, UsageAccountPtr account) {
    return std::make_unique<UsageObserverBody>(std::move(inner), std::move(account));
}

ProxyAnswer relay_upstream_answer(http::ResponseStream upstream, UsageAccountPtr account, std::string model,
                                  std::optional<std::string> whole) {
    ProxyAnswer answer;
    answer.status = upstream.status();
    answer.headers = upstream.take_headers();
    answer.headers.erase("content-length");
    if (whole)
        answer.body = std::make_unique<ModelRewriteRelay>(std::move(*whole), std::move(account), std::move(model));
    else
        answer.body = model_rewrite_relay(upstream_body(std::move(upstream)), std::move(account), std::move(model));
    return answer;
}

ProxyAnswer wrap_answer_for_accounting(ProxyAnswer answer, UsageAccountPtr account) {
    if (!account || !answer.body) return answer;
    answer.body = usage_observer_body(std::move(answer.body), std::move(account));
    return answer;
}

ProxyAnswer finish_buffered_chat_answer(std::string_view body, std::string_view model, const UsageAccountPtr& account) {
    if (account) {
        account->observe_body(body);
        account->note_output(core::text::is_valid_utf8(body) ? std::string(body) : core::text::decode_lossy(body));
        account->finish();
    }
    ProxyAnswer answer;
    answer.status = 200;
    answer.headers.add("content-type", json_content_type);
    answer.body = text_body(replace_json_model(body, model));
    return answer;
}

ActiveRequest::ActiveRequest(GatewayState state) : state_(std::move(state)) {
    if (state_.valid()) state_->records.active_requests.fetch_add(1);
}

ActiveRequest::~ActiveRequest() { release(); }

void ActiveRequest::release() {
    if (!std::exchange(held_, false)) return;
    if (state_.valid()) state_->records.active_requests.fetch_sub(1);
}

}  // namespace vorn::gateway
