// bench-upstream: a fast chat-completions upstream for measuring the gateway.
//
//   bench-upstream [--host HOST] [--port PORT] [--threads N] [--events N] [--event-delay-ms MS]
//
// Every request (any method and path) is answered from memory over HTTP/1.1 keep-alive: a
// body holding "stream":true gets an event stream of N chunk events (50 by default; the last
// one is "data: [DONE]"), sent chunked, one event per chunk, with MS milliseconds between
// events (0: all at once); any other request gets one whole chat completion. The bound port
// is printed on standard output; the program runs until SIGINT or SIGTERM.
//
// Plain epoll, one loop per thread on a shared listening socket, so that the upstream costs
// as little as possible next to what is measured.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets the kernel choose a free port, which main reads back and prints.
struct Options {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    unsigned threads = 2;
    unsigned events = 50;
    unsigned event_delay_ms = 0;
};

// The answers, built once.
struct Answers {
    std::string whole;               // head and body of the whole answer
    std::string stream_head;         // head of the streamed answer
    std::vector<std::string> chunks; // one chunk per event, framed for chunked transfer
    std::string stream_all;          // the whole streamed answer at once (no delay)
};

// Frames data as one HTTP chunk: its size in hexadecimal, CRLF, the data, CRLF. The 14 bytes of
// "data: [DONE]\n\n" get the size line "e".
std::string chunk_frame(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

// Formats every answer ahead of time, so that serving a request only copies ready bytes into a
// connection's output.
Answers build_answers(unsigned events) {
    Answers a;
    const std::string body =
        R"({"id":"chatcmpl-bench","object":"chat.completion","created":1767225600,"model":"bench-model",)"
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"The quick brown fox jumps over the lazy dog. )"
        R"(The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog."},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":42,"completion_tokens":30,"total_tokens":72}})";
    a.whole = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
    a.stream_head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                    "transfer-encoding: chunked\r\n\r\n";
    const std::string prefix =
        R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1767225600,"model":"bench-model","choices":[{"index":0,)";
    // A stream needs at least three events: the role, the finish reason and [DONE]. The
    // subtraction of 3 below relies on this minimum.
    events = std::max(events, 3u);
    // With 50 events, i = 0 is the role, 1 to 47 are words, 48 is the finish reason, and [DONE] is
    // added after the loop. Usage then reports 47 completion tokens and 42 + 47 = 89 in total,
    // which is events + 39.
    for (unsigned i = 0; i + 1 < events; ++i) {
        std::string data;
        if (i == 0) {
            data = prefix + R"("delta":{"role":"assistant","content":""},"finish_reason":null}]})";
        } else if (i + 2 < events) {
            data = prefix + R"("delta":{"content":"word)" + std::to_string(i) + R"( "},"finish_reason":null}]})";
        } else {
            data = prefix + R"("delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":42,"completion_tokens":)" +
                   std::to_string(events - 3) + R"(,"total_tokens":)" + std::to_string(events + 39) + "}}";
        }
        a.chunks.push_back(chunk_frame("data: " + data + "\n\n"));
    }
    // The zero-length chunk that ends the body travels with the last event, so sending the last
    // element of chunks also completes the response.
    a.chunks.push_back(chunk_frame("data: [DONE]\n\n") + "0\r\n\r\n");
    a.stream_all = a.stream_head;
    for (const auto& c : a.chunks) a.stream_all += c;
    return a;
}

// Belongs to a single loop. Input stays in "in" until a whole request is there; the bytes of "out"
// from out_at on are still to be sent.
struct Connection {
    int fd = -1;
    std::string in;
    std::string out;
    std::size_t out_at = 0;
    bool close_after = false;
    bool want_write = false;
    // A paced stream in progress: the next event to send.
    bool streaming = false;
    // Index into Answers::chunks; a paced stream starts at 1 because chunk 0 is queued along with
    // the head.
    std::size_t next_event = 0;
    // Raised for each timer set; a timer whose number differs from the current one is ignored.
    std::uint64_t generation = 0;
};

// Holds the descriptor and not a pointer, since the connection can be destroyed before the timer
// is due.
struct Timer {
    Clock::time_point due;
    int fd;
    std::uint64_t generation;
    // Used through std::greater, which puts the earliest due time at the top of the queue.
    bool operator>(const Timer& o) const { return due > o.due; }
};

std::atomic<bool> stopping{false};

// Only text is folded to lower case, and only its ASCII letters, so the prefix must be given in
// lower case.
bool iequals_prefix(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

// Each thread runs one Loop with its own epoll set, connections and timers, so these need no lock.
// The listening socket, stop descriptor, answers and options are shared, and must outlive the
// loop.
class Loop {
public:
    Loop(int listen_fd, int stop_fd, const Answers& answers, const Options& opt)
        : listen_fd_(listen_fd), stop_fd_(stop_fd), answers_(answers), opt_(opt) {}

    void run() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        // EPOLLEXCLUSIVE spares the other loops: without it, one new connection would wake every
        // thread waiting on the shared socket.
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.fd = listen_fd_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_fd_, &ev);
        epoll_event sev{};
        sev.events = EPOLLIN;
        sev.data.fd = stop_fd_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_fd_, &sev);
        std::vector<epoll_event> events(256);
        while (!stopping.load(std::memory_order_relaxed)) {
            int timeout = -1;
            if (!timers_.empty()) {
                // Rounded up, because 0.3 ms left would otherwise become a timeout of 0 and the
                // loop would spin until the timer is due. An overdue timer is clamped to 0, since
                // -1 would mean waiting without limit.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.top().due - Clock::now()).count();
                timeout = static_cast<int>(std::max<long long>(0, wait));
            }
            int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
            // An interrupted wait gives n = -1, so the event loop below is skipped and the timers
            // are still looked at.
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                // The eventfd is never read, so it stays readable and one write by main wakes
                // every loop.
                if (fd == stop_fd_) return finish();
                if (fd == listen_fd_) {
                    accept_all();
                    continue;
                }
                auto it = conns_.find(fd);
                if (it == conns_.end()) continue;
                Connection& c = *it->second;
                if (events[i].events & (EPOLLHUP | EPOLLERR)) {
                    drop(c);
                    continue;
                }
                if (events[i].events & EPOLLOUT) {
                    // False means that c has been destroyed, so its remaining events must not be
                    // handled.
                    if (!flush(c)) continue;
                }
                // This may destroy c too, so it has to be the last use of c in the pass.
                if (events[i].events & EPOLLIN) on_readable(c);
            }
            fire_timers();
        }
        finish();
    }

private:
    // Closes only what this loop owns; the listening and stop descriptors are shared and main
    // closes them after joining the threads.
    void finish() {
        for (auto& [fd, c] : conns_) close(fd);
        conns_.clear();
        close(epoll_);
    }

    void accept_all() {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // Usually EAGAIN: the queue is empty or another loop took the connection.
            if (fd < 0) return;
            int one = 1;
            // Turns off Nagle's algorithm, which could hold back a small event until the one
            // before it is acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            conns_.emplace(fd, std::move(c));
        }
    }

    // The caller must not touch c afterwards. Timers set for it stay in the queue and are checked
    // when they come due.
    void drop(Connection& c) {
        int fd = c.fd;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns_.erase(fd);  // destroys c
    }

    // EPOLLOUT is on only while output is stuck; epoll is level-triggered here, so a writable
    // socket would otherwise wake the loop again and again. The early return saves a system call
    // when nothing changes.
    void set_write_interest(Connection& c, bool on) {
        if (c.want_write == on) return;
        c.want_write = on;
        epoll_event ev{};
        // EPOLL_CTL_MOD replaces the whole mask, so the read events have to be given again.
        ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
        ev.data.fd = c.fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // Writes what is pending; false when the connection was dropped.
    bool flush(Connection& c) {
        while (c.out_at < c.out.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            ssize_t w = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // The socket buffer is full: out_at keeps the place and EPOLLOUT resumes from
                    // there. True says that the connection lives, not that everything was sent.
                    set_write_interest(c, true);
                    return true;
                }
                drop(c);
                return false;
            }
            c.out_at += static_cast<std::size_t>(w);
        }
        c.out.clear();
        c.out_at = 0;
        set_write_interest(c, false);
        // A paced stream has moments with nothing pending between events, so an empty buffer alone
        // must not close the connection.
        if (c.close_after && !c.streaming) {
            drop(c);
            return false;
        }
        return true;
    }

    // Only appends; the bytes leave with the next flush, so several pieces can go out together.
    void queue(Connection& c, std::string_view bytes) {
        if (c.out_at > 0 && c.out_at == c.out.size()) {
            c.out.clear();
            c.out_at = 0;
        }
        c.out.append(bytes);
    }

    // Reads until the socket is empty, then answers as many complete requests as the buffer holds.
    // It may destroy c.
    void on_readable(Connection& c) {
        char buf[16384];
        for (;;) {
            ssize_t r = recv(c.fd, buf, sizeof buf, 0);
            if (r == 0) return drop(c);
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return drop(c);
            }
            c.in.append(buf, static_cast<std::size_t>(r));
        }
        // Requests are answered in order; a request that arrives during a paced stream waits.
        while (!c.streaming) {
            auto head_end = c.in.find("\r\n\r\n");
            // The head is incomplete; what has arrived stays in c.in until more is read.
            if (head_end == std::string::npos) break;
            std::string_view head(c.in.data(), head_end);
            std::size_t length = 0;
            bool close_conn = false;
            std::size_t pos = head.find("\r\n");
            // pos is at the CRLF before a header line, which skips the request line. For "GET /
            // HTTP/1.1" followed by "host: x", pos is 14 and next is 23, so the line starts at 16
            // and has 23 - 14 - 2 = 7 characters.
            while (pos != std::string_view::npos && pos < head.size()) {
                std::size_t next = head.find("\r\n", pos + 2);
                std::string_view line = head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
                // 15 is the length of "content-length:", and strtoul skips the space after it.
                // Without this header the length stays 0.
                if (iequals_prefix(line, "content-length:")) length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
                if (iequals_prefix(line, "connection:") && line.find("close") != std::string_view::npos) close_conn = true;
                pos = next;
            }
            const std::size_t total = head_end + 4 + length;
            if (c.in.size() < total) break;
            std::string_view body(c.in.data() + head_end + 4, length);
            // A plain text search in these two spellings takes the place of parsing the JSON.
            const bool stream = body.find("\"stream\":true") != std::string_view::npos ||
                                body.find("\"stream\": true") != std::string_view::npos;
            c.close_after = close_conn;
            if (!stream) {
                queue(c, answers_.whole);
            } else if (opt_.event_delay_ms == 0) {
                queue(c, answers_.stream_all);
            } else {
                // The head and the first event are queued together and the flush below sends them
                // at once; the delay applies from the second event on.
                queue(c, answers_.stream_head);
                queue(c, answers_.chunks[0]);
                c.streaming = true;
                c.next_event = 1;
                timers_.push(Timer{Clock::now() + std::chrono::milliseconds(opt_.event_delay_ms), c.fd, ++c.generation});
            }
            // head and body are views into c.in, so the request can be removed only once they are
            // no longer used.
            c.in.erase(0, total);
            if (!flush(c)) return;
        }
    }

    // Sends the next event of each paced stream that is due, and sets that stream's next timer.
    void fire_timers() {
        const auto now = Clock::now();
        while (!timers_.empty() && timers_.top().due <= now) {
            Timer t = timers_.top();
            timers_.pop();
            auto it = conns_.find(t.fd);
            // Passes over a timer whose connection is gone, has a newer timer or is no longer
            // streaming.
            if (it == conns_.end() || it->second->generation != t.generation || !it->second->streaming) continue;
            Connection& c = *it->second;
            queue(c, answers_.chunks[c.next_event]);
            ++c.next_event;
            if (c.next_event >= answers_.chunks.size()) {
                c.streaming = false;
            } else {
                // Counted from the due time and not from now, so lateness does not add up. With a
                // 10 ms delay, a timer due at 100 and handled at 125 sends the events of 100, 110
                // and 120 in this one call and leaves the next for 130.
                timers_.push(Timer{t.due + std::chrono::milliseconds(opt_.event_delay_ms), c.fd, ++c.generation});
            }
            const bool more = c.streaming;
            if (!flush(c)) continue;
            // Requests held back during the stream raise no new read event, as their bytes have
            // already left the socket, so the parser must be started from here.
            if (!more) on_readable_buffered(c);
        }
    }

    // After a paced stream ends, answer a request that arrived meanwhile (the read finds
    // nothing new on the non-blocking socket and goes on to the parser).
    void on_readable_buffered(Connection& c) { on_readable(c); }

    int listen_fd_;
    int stop_fd_;
    const Answers& answers_;
    const Options& opt_;
    int epoll_ = -1;
    std::unordered_map<int, std::unique_ptr<Connection>> conns_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: bench-upstream [--host HOST] [--port PORT] [--threads N] [--events N] [--event-delay-ms MS]\n");
    return 2;
}

// Accepts a whole decimal number up to max. Null, empty text and trailing characters such as "12x"
// are refused, and out is then left as it was.
bool read_number(const char* text, unsigned long max, unsigned& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end || v > max) return false;
    out = static_cast<unsigned>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Null when the option is the last argument; each branch then fails, which leads to the
        // usage text.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = false;
        if (a == "--host" && v) opt.host = v, ok = true;
        else if (a == "--port") ok = read_number(v, 65535, opt.port);
        else if (a == "--threads") ok = read_number(v, 256, opt.threads) && opt.threads > 0;
        else if (a == "--events") ok = read_number(v, 100000, opt.events) && opt.events >= 3;
        else if (a == "--event-delay-ms") ok = read_number(v, 600000, opt.event_delay_ms);
        if (!ok) return usage();
        ++i;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, because threads inherit the mask; the signals then stay
    // pending for sigwait below instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restart bind the same port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(opt.port));
    // Takes only a dotted IPv4 address; a name such as "localhost" is refused.
    if (inet_pton(AF_INET, opt.host.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "bench-upstream: not an IPv4 address: %s\n", opt.host.c_str());
        return 2;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
        std::fprintf(stderr, "bench-upstream: cannot listen on %s:%u: %s\n", opt.host.c_str(), opt.port, std::strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    // Overwrites addr with the bound address, which gives the real port when 0 was asked for.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const Answers answers = build_answers(opt.events);
    const int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < opt.threads; ++i) {
        // The lambda captures by reference; what it refers to lives in main until after the join.
        threads.emplace_back([&] { Loop(fd, stop_fd, answers, opt).run(); });
    }
    std::printf("%u\n", ntohs(addr.sin_port));
    // Output to a pipe is buffered, so without the flush a script waiting for the port would not
    // see it. The socket already listens by now, so the script can connect at once.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    // Set before the wake-up, so a loop that wakes for another reason also sees it and ends.
    stopping.store(true);
    // An eventfd takes an 8-byte integer; a nonzero value makes it readable.
    std::uint64_t wake = 1;
    (void)!write(stop_fd, &wake, sizeof wake);
    // The loops must have ended before the shared descriptors are closed and the answers go out of
    // scope.
    for (auto& t : threads) t.join();
    close(stop_fd);
    close(fd);
    return 0;
}
