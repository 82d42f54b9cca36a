#pragma once
// The small interface through which the proxy paths use an adapter that serves a client format
// from a chat-completions provider: its request half, its whole-answer half and its stream half.
//
// An adapter never does I/O. The proxy path sends the request body it gets here, reads the
// upstream answer, and hands it back: a whole body to `whole_answer`, or the data of each
// server-sent event (as core/http's SSE splitter cuts them) to a stream translator. What comes
// back is bytes for the client, plus the token usage the path records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace vorn::adapters::common {

struct TokenUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool operator==(const TokenUsage&) const = default;
};

// An upstream that answered 2xx but reported an error (an error body or an error chunk). The
// proxy path treats it as a failed attempt: `status` is what the failure classification reads
// (a numeric error code in 400..599 when the upstream gave one, else 502), `message` the
// upstream's own text, `body` the payload it came in.
struct UpstreamErrorReport {
    std::uint16_t status = 502;
    std::string message;
    std::string body;
    bool operator==(const UpstreamErrorReport&) const = default;
};

// An answer ready for the client.
struct TranslatedAnswer {
    std::string body;
    std::string content_type;
    TokenUsage usage;
};

// A converted whole answer, or the upstream's error report in place of one.
using AnswerOutcome = std::variant<TranslatedAnswer, UpstreamErrorReport>;

// One streamed answer. Feed it the data of every upstream event in order, then `finish` when
// the upstream ended, or `fail` when it broke off; each produced element of `out` is one
// complete client event, to be written (and flushed) as its own body chunk. Once the stream's
// terminal event is out, `finished()` holds and nothing more is produced.
class ChatStreamTranslator {
public:
    using Events = std::vector<std::string>;
    virtual ~ChatStreamTranslator() = default;

    virtual void feed(std::string_view data, Events& out) = 0;
    virtual void finish(Events& out) = 0;
    virtual void fail(std::string_view message, Events& out) = 0;

    [[nodiscard]] virtual bool finished() const = 0;
    // Set when an error chunk ended the stream (before committing the answer, the path fails
    // the attempt over instead of relaying it).
    [[nodiscard]] virtual const std::optional<UpstreamErrorReport>& upstream_error() const = 0;
    // Token usage as known so far (the upstream's report, else the adapter's count).
    [[nodiscard]] virtual TokenUsage usage() const = 0;
    // Whether the answer holds anything yet: content, a tool call or the upstream's usage.
    [[nodiscard]] virtual bool has_output() const = 0;
};

// One client request, to be served by chat-completions upstreams.
class ChatTranslator {
public:
    virtual ~ChatTranslator() = default;

    // Whether the client asked for a streamed answer.
    [[nodiscard]] virtual bool client_streams() const = 0;
    // The chat-completions request body for one attempt at `upstream_model`.
    [[nodiscard]] virtual core::Result<std::string> chat_request(
        std::string_view upstream_model, std::optional<std::uint32_t> default_max_tokens) const = 0;
    // A whole chat-completions answer converted for the client: as one JSON body, or, with
    // `as_events` (a JSON answer to a streamed request), as the client's event sequence in
    // one body. Fails when the body is not JSON.
    [[nodiscard]] virtual core::Result<AnswerOutcome> whole_answer(std::string_view chat_body,
                                                                   bool as_events) const = 0;
    // A fresh translator for one streamed answer.
    [[nodiscard]] virtual std::unique_ptr<ChatStreamTranslator> open_stream() const = 0;
};

}  // namespace vorn::adapters::common
