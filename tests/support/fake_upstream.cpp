/*
 * Serves scripted HTTP answers from inside the test process and records what arrives. Tests queue
 * scripts; a catch-all route records each request, tells waiters and the observer, then picks the
 * first matching script and plays it, as a whole response or as a stream. The test's threads and
 * the request coroutines meet in one shared State, whose mutex guards the queue, the recordings
 * and the counters. Restarting replaces the server but keeps that state.
 */
#include "support/fake_upstream.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/http/server.hpp"
#include "core/runtime.hpp"

namespace vorn::test {

namespace http = core::http;
namespace asio = boost::asio;

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.headers.add("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

// The status stays at its default of 200. Setting `pieces`, even to an empty list, is what selects
// the streaming path in answer().
ScriptedResponse ScriptedResponse::sse(std::vector<StreamPiece> pieces) {
    ScriptedResponse r;
    r.headers.add("content-type", "text/event-stream");
    r.headers.add("cache-control", "no-cache");
    r.pieces = std::move(pieces);
    return r;
}

ScriptedResponse ScriptedResponse::hang() {
    ScriptedResponse r;
    r.never_answer = true;
    return r;
}

// Shared by the owner and by each running request, so it can outlive the FakeUpstream's own
// pointer. The mutex covers the fields from `scripts` to `most_in_flight`; `server`, `host` and
// `idle_close` are used without it by the owner's calls.
struct FakeUpstream::State {
    explicit State(core::Runtime& rt) : runtime(rt) {}

    core::Runtime& runtime;
    std::unique_ptr<http::Server> server;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::deque<ScriptedResponse> scripts;
    std::vector<RecordedRequest> received;
    std::function<void(const RecordedRequest&)> observer;
    std::size_t abandoned = 0;
    std::size_t in_flight = 0;
    std::size_t most_in_flight = 0;
    std::string host = "127.0.0.1";
    std::optional<std::chrono::milliseconds> idle_close;

    // Takes the first match in queue order. With a one-time script for /a followed by a repeating
    // one without a path, the first request for /a gets the former and later ones the latter. A
    // repeating script therefore hides later scripts that match the same path. With no match the
    // client gets a 500 that names the path.
    ScriptedResponse pick(const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            if (it->path && *it->path != path) continue;
            // Copied before the erase, which destroys the element and invalidates the iterator.
            ScriptedResponse r = *it;
            if (!it->repeat) scripts.erase(it);
            return r;
        }
        return ScriptedResponse::json(500, R"({"error":"fake upstream: no scripted response for )" + path + R"("})");
    }

    void note_abandoned() {
        std::lock_guard lock(mutex);
        ++abandoned;
    }
};

namespace {

// Counts a request as held from its arrival until its answer's head is given back.
struct InFlight {
    std::shared_ptr<FakeUpstream::State> state;
    explicit InFlight(std::shared_ptr<FakeUpstream::State> s) : state(std::move(s)) {
        std::lock_guard lock(state->mutex);
        // Raises the count and updates the peak under one lock. With one request held and a peak
        // of 1, a second arrival makes both 2.
        state->most_in_flight = std::max(state->most_in_flight, ++state->in_flight);
    }
    ~InFlight() {
        std::lock_guard lock(state->mutex);
        --state->in_flight;
    }
    // A copy would lower the count a second time when destroyed.
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// Marks the request abandoned when the coroutine holding it is torn down before the end.
struct AbandonMark {
    std::shared_ptr<FakeUpstream::State> state;
    bool finished = false;
    ~AbandonMark() {
        if (!finished) state->note_abandoned();
    }
};

asio::awaitable<http::Response> answer(std::shared_ptr<FakeUpstream::State> state, http::Request& req) {
    InFlight held(state);
    RecordedRequest rec{req.method, req.target, req.path, req.headers, req.body, req.peer.text()};
    // Copied out and called without the lock, so an observer may call requests() or push() without
    // deadlock. Because the script is picked afterwards, an answer pushed by the observer can
    // still serve this very request.
    std::function<void(const RecordedRequest&)> observer;
    {
        std::lock_guard lock(state->mutex);
        state->received.push_back(rec);
        observer = state->observer;
    }
    state->arrived.notify_all();
    if (observer) observer(rec);

    ScriptedResponse script = state->pick(req.path);
    // Set up before the waits: if the coroutine is destroyed while suspended in one of them, the
    // destructor counts the request as abandoned.
    AbandonMark mark{state};
    // A day stands in for no answer; the coroutine stays suspended, so it can still be torn down.
    if (script.never_answer) co_await core::sleep_for(std::chrono::hours(24));
    if (script.head_delay.count() > 0) co_await core::sleep_for(script.head_delay);
    while (script.release && !script.release->load()) co_await core::sleep_for(std::chrono::milliseconds(10));
    // Covers the wait for the head only. A streamed body has a mark of its own.
    mark.finished = true;

    // A plain answer with drop_after also has to be streamed, since only the body writer can cut
    // the connection.
    if (!script.pieces && !script.drop_after) {
        http::Response res;
        res.status = script.status;
        res.headers = script.headers;
        res.body = script.body;
        co_return res;
    }

    http::Headers headers = script.headers;
    std::vector<StreamPiece> pieces;
    if (script.pieces) {
        pieces = *script.pieces;
    } else {
        // Announces the full length although less may be sent: with a 10-byte body and drop_after
        // 4, the client is told 10 and gets 4. Scripts with pieces get no such header.
        headers.set("content-length", std::to_string(script.body.size()));
        pieces.push_back(StreamPiece{std::chrono::milliseconds(0), script.body});
    }
    auto drop_after = script.drop_after;
    // The writer runs after answer() has returned, so it captures what it needs by value.
    co_return http::Response::streaming(
        script.status, std::move(headers),
        [state, pieces = std::move(pieces), drop_after](http::BodyWriter& out) -> asio::awaitable<void> {
            AbandonMark mark{state};
            std::size_t sent = 0;
            for (const auto& piece : pieces) {
                if (piece.delay.count() > 0) co_await core::sleep_for(piece.delay);
                std::string_view bytes = piece.bytes;
                // With drop_after 5 and pieces of 3 and 4 bytes, the first goes out whole and the
                // second is trimmed to 2. Reaching the limit exactly also cuts here.
                if (drop_after && sent + bytes.size() >= *drop_after) {
                    bytes = bytes.substr(0, *drop_after - sent);
                    bool ok = co_await out.write(bytes);
                    (void)ok;
                    // A cut the script asked for must not count as the client leaving.
                    mark.finished = true;
                    out.abort();
                    co_return;
                }
                bool ok = co_await out.write(bytes);
                // A failed write means the client is gone. Returning with the mark unfinished is
                // what adds to the abandoned count.
                if (!ok) co_return;
                sent += bytes.size();
            }
            // Reached when the limit is larger than the whole body: everything is sent, and the
            // connection is still cut instead of ending normally.
            if (drop_after) out.abort();
            mark.finished = true;
        });
}

}  // namespace

FakeUpstream::FakeUpstream() : own_runtime_(std::make_unique<core::Runtime>(2, 1)) {
    own_runtime_->start();
    state_ = std::make_shared<State>(*own_runtime_);
    start();
}

FakeUpstream::FakeUpstream(core::Runtime& runtime) : state_(std::make_shared<State>(runtime)) { start(); }

// The server is destroyed while its runtime still exists, and only then is an own runtime stopped
// and joined. A runtime given by the caller is left running.
FakeUpstream::~FakeUpstream() {
    stop();
    state_->server.reset();
    if (own_runtime_) {
        own_runtime_->stop();
        own_runtime_->join();
    }
}

void FakeUpstream::start(std::string_view host, std::uint16_t port) {
    // A second start while listening does nothing, even with another host or port; call stop()
    // first.
    if (state_->server && state_->server->running()) return;
    http::Router router;
    // State owns the server, which holds this handler. A shared pointer here would form a cycle
    // and keep both alive. The lock inside keeps State alive for the length of one request.
    auto weak = std::weak_ptr<State>(state_);
    router.group().catch_all([weak](http::Request& req) -> asio::awaitable<http::Response> {
        auto state = weak.lock();
        if (!state) co_return http::Response::text(503, "stopping");
        http::Response res = co_await answer(state, req);
        co_return res;
    });
    http::ServerOptions options;
    options.grace = std::chrono::milliseconds(0);
    if (state_->idle_close) options.limits.idle_timeout = *state_->idle_close;
    state_->server.reset();
    state_->server = std::make_unique<http::Server>(state_->runtime, std::move(router), options);
    state_->host = http::bracket_host(host.empty() ? std::string_view("127.0.0.1") : host);
    // `host` is used only to build URLs, so clients get the numeric address while the server is
    // still given the name as passed.
    if (state_->host == "localhost") state_->host = "127.0.0.1";
    auto bound = state_->server->start(host, port);
    if (!bound) throw std::runtime_error("fake upstream cannot listen: " + bound.error().text());
}

void FakeUpstream::stop() {
    if (!state_->server) return;
    state_->server->stop(std::chrono::milliseconds(0));
    // Waiting on an IO thread would block a thread the shutdown may need, and without a running
    // runtime nothing would finish the work.
    if (state_->runtime.running() && !state_->runtime.on_io_thread()) state_->server->wait();
}

// The limit is read only when a server is built, hence the restart. The port changes with it, so
// URLs taken earlier no longer lead here.
void FakeUpstream::close_idle_after(std::chrono::milliseconds idle) {
    stop();
    state_->idle_close = idle;
    start();
}

void FakeUpstream::push(ScriptedResponse response) {
    std::lock_guard lock(state_->mutex);
    state_->scripts.push_back(std::move(response));
}

void FakeUpstream::on_request(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::size_t FakeUpstream::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->received.size();
}

std::optional<RecordedRequest> FakeUpstream::last_request() const {
    std::lock_guard lock(state_->mutex);
    if (state_->received.empty()) return std::nullopt;
    return state_->received.back();
}

bool FakeUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Counts all requests since construction, not since this call: after two arrivals, n = 3 waits
    // for one more. If n is already reached it returns at once.
    return state_->arrived.wait_for(lock, timeout, [&] { return state_->received.size() >= n; });
}

std::size_t FakeUpstream::abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
}

std::size_t FakeUpstream::most_in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->most_in_flight;
}

// Zero until a server has been created.
std::uint16_t FakeUpstream::port() const { return state_->server ? state_->server->port() : 0; }

std::string FakeUpstream::origin() const { return "http://" + state_->host + ":" + std::to_string(port()); }

std::string FakeUpstream::url(std::string_view target) const { return origin() + std::string(target); }

}  // namespace vorn::test
