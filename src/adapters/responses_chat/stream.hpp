#pragma once
// A live chat-completions event stream -> a live Responses event stream.
//
// An incremental state machine without I/O: the caller feeds what the upstream sends (raw
// body bytes, or the data of events it already split) and writes the returned bytes to the
// client as they come. Every call returns the Responses SSE text it produced (possibly empty);
// the first call of any kind opens the answer with response.created and response.in_progress.
// After the terminal event ("data: [DONE]") nothing more is produced.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/sse.hpp"
#include "core/time/clock.hpp"
#include "adapters/responses_chat/stream_state.hpp"

namespace vorn::adapters::responses_chat {

// An upstream line (or unfinished event) longer than `core::http::sse_default_limit` fails the
// stream with this text.
inline constexpr std::string_view line_too_long_message = "上游 SSE 单行超过 16 MiB，已中止读取";

class ChatToResponsesStream {
public:
    ChatToResponsesStream(std::string model, ResponsesRequestContext context, std::uint64_t estimated_input_tokens,
                          const core::time::Clock& clock = core::time::system_clock());

    // response.created and response.in_progress (only on the first call; later calls give "").
    std::string start();
    // Raw upstream body bytes, cut into lines here ("data:" with or without a space, bare JSON
    // lines, CRLF, multi-byte characters split between chunks).
    std::string feed(std::string_view bytes);
    // The data of one upstream event, already split from the byte stream.
    std::string feed_data(std::string_view payload);
    // The upstream body ended: converts what is left of an unfinished line, then closes the
    // answer (unless [DONE] closed it already) and writes the closing log event.
    std::string end();
    // The upstream transport failed with this display text: closes the answer (completed with
    // the interruption tip when content had arrived, else response.failed).
    std::string fail(std::string_view error_text);

    // end() or fail() ran (or an overlong line failed the stream): every later call gives "".
    [[nodiscard]] bool done() const { return done_; }
    // The closing events have been produced.
    [[nodiscard]] bool completed() const { return state_.completed; }
    [[nodiscard]] const ResponsesStreamState& state() const { return state_; }

private:
    std::string opening();
    std::string handle_line(std::string_view line);
    void log_closing() const;

    ResponsesStreamState state_;
    const core::time::Clock* clock_;
    core::http::SseLineCutter lines_{core::http::SseCutOptions{core::http::LineEndings::Lf, core::http::sse_default_limit}};
    bool started_ = false;
    bool done_ = false;
};

// The text a single upstream line adds: "data:" payloads and bare JSON lines are converted;
// "event:" lines, comments and other fields add nothing.
std::string handle_upstream_line(ResponsesStreamState& state, std::string_view line);

}  // namespace vorn::adapters::responses_chat
