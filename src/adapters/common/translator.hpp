#pragma once
// The one interface through which the proxy paths use an adapter.
//
// A translator serves one request whose client speaks one format while its provider speaks
// another. Its request half converts the client's body (and keeps what the answer side will
// need), its whole-answer half converts a buffered upstream answer, and its stream half turns
// a live upstream event stream into the client's event stream. No I/O happens here: the
// caller reads and writes the bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::adapters::common {

// Token counts of an answer as the adapter settled them (reported or estimated).
struct TokenUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool estimated = false;
};

// The stream half: fed with what the upstream sends, it returns the client's SSE bytes to
// write (possibly empty). The first call of any kind opens the client's stream; after the
// terminal event nothing more is produced.
class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    // The opening events (only on the first call).
    virtual std::string start() = 0;
    // Raw upstream body bytes.
    virtual std::string feed(std::string_view bytes) = 0;
    // The data of one upstream event, already split from the byte stream.
    virtual std::string feed_data(std::string_view payload) = 0;
    // The upstream body ended normally.
    virtual std::string end() = 0;
    // The upstream transport failed; `error_text` is its display text.
    virtual std::string fail(std::string_view error_text) = 0;
    // end() or fail() ran: the client's stream is over.
    [[nodiscard]] virtual bool done() const = 0;
    [[nodiscard]] virtual TokenUsage usage() const = 0;
};

class Translator {
public:
    virtual ~Translator() = default;
    // The provider's request body for the client's body; fails only when the client's body
    // is not JSON.
    virtual core::Result<std::string> convert_request(std::string_view client_body, std::string_view upstream_model,
                                                      std::optional<std::uint64_t> default_max_tokens) = 0;
    // The client's answer body for a buffered upstream answer with a success status; an
    // upstream failure inside it becomes the client format's failure, never a success.
    virtual core::Result<std::string> convert_answer(std::string_view upstream_body, std::string_view model) = 0;
    // The stream half for this request's streamed answer, reporting `model` to the client.
    virtual std::unique_ptr<AnswerStream> open_stream(std::string_view model) = 0;
};

}  // namespace vorn::adapters::common
