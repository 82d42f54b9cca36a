#pragma once
// An in-process HTTP upstream for tests: each request gets the next scripted answer (a status,
// headers and a body, an SSE stream with delays between its pieces, a connection dropped after
// some bytes, a head that comes late or never), and every request received is recorded.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/headers.hpp"

namespace vorn::core {
class Runtime;
}

namespace vorn::test {

// One piece of a streamed body: written after waiting `delay`.
struct StreamPiece {
    std::chrono::milliseconds delay{0};
    std::string bytes;
};

struct ScriptedResponse {
    // Matching: the first unused script whose path (compared without the query) is the
    // request's, or that has no path. A repeating script is never used up.
    std::optional<std::string> path;
    bool repeat = false;

    int status = 200;
    core::http::Headers headers;
    std::string body;
    // When set, the body is sent as these pieces (chunked) instead of `body`.
    std::optional<std::vector<StreamPiece>> pieces;
    // The connection is cut after this many body bytes (the head announces the full length
    // for a plain body, so the client sees a body cut short).
    std::optional<std::size_t> drop_after;
    // The head is sent only after this wait.
    std::chrono::milliseconds head_delay{0};
    // No answer at all (the request waits until the client gives up).
    bool never_answer = false;
    // When set, the head waits (after head_delay) until the test sets it: an answer held for
    // as long as the test needs its request to stay open.
    std::shared_ptr<std::atomic<bool>> release;

    static ScriptedResponse json(int status, std::string body);
    static ScriptedResponse text(int status, std::string body);
    // content-type "text/event-stream"; each piece is sent as it stands.
    static ScriptedResponse sse(std::vector<StreamPiece> pieces);
    static ScriptedResponse hang();

    ScriptedResponse& for_path(std::string p) { path = std::move(p); return *this; }
    ScriptedResponse& repeating() { repeat = true; return *this; }
    ScriptedResponse& held_until(std::shared_ptr<std::atomic<bool>> gate) {
        release = std::move(gate);
        return *this;
    }
    ScriptedResponse& header(std::string name, std::string value) {
        headers.add(std::move(name), std::move(value));
        return *this;
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path with query
    std::string path;
    core::http::Headers headers;
    std::string body;
    std::string peer;
};

class FakeUpstream {
public:
    // With a runtime of its own.
    FakeUpstream();
    // On the given runtime (which must outlive this).
    explicit FakeUpstream(core::Runtime& runtime);
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;
    ~FakeUpstream();

    // Listens on host:port (127.0.0.1 and a free port by default). Called by the
    // constructors; call again after stop() to listen again.
    void start(std::string_view host = "127.0.0.1", std::uint16_t port = 0);
    void stop();
    // Listens anew (on another free port) and closes a kept-alive connection after it has
    // waited this long for its next request, as servers that reap idle connections do.
    void close_idle_after(std::chrono::milliseconds idle);

    void push(ScriptedResponse response);
    // Called for each request as it arrives (after it was recorded).
    void on_request(std::function<void(const RecordedRequest&)> observer);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    [[nodiscard]] std::optional<RecordedRequest> last_request() const;
    // Waits until at least n requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    // Requests whose answer was cut off because their client went away.
    [[nodiscard]] std::size_t abandoned() const;
    // The most requests held at once between their arrival and their answer's head.
    [[nodiscard]] std::size_t most_in_flight() const;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string origin() const;  // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string url(std::string_view target) const;

    struct State;

private:
    std::unique_ptr<core::Runtime> own_runtime_;
    std::shared_ptr<State> state_;
};

}  // namespace vorn::test
