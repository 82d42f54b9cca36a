#pragma once
// An upstream that stalls, for tests of the gateway's deadlines: a plain loopback listener whose
// every request is read and then answered in one of the ways an upstream hangs — not at all, a
// head and one event and then silence, a head a byte at a time, or a body far shorter than its
// promised length followed by silence, or such a body that trickles in a byte at a time and is
// never silent for long. Each connection is held until the gateway closes it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

enum class Stall {
    NeverAnswers,        // accepts and reads the request, never writes a byte
    EventThenSilence,    // an event-stream head and one chat-completions event, then nothing
    SlowHead,            // the head one byte at a time, never finished in time
    ShortBody,           // "content-length: 100000" and 18 bytes of JSON, then nothing
    TricklingBody,       // "content-length: 100000", then one byte of it per byte gap, never finished
};

class StallingUpstream {
public:
    // Listens on 127.0.0.1 and a free port; `byte_gap` paces the slow head and the trickling body.
    explicit StallingUpstream(Stall how, std::chrono::milliseconds byte_gap = std::chrono::milliseconds(20));
    ~StallingUpstream();
    StallingUpstream(const StallingUpstream&) = delete;
    StallingUpstream& operator=(const StallingUpstream&) = delete;

    [[nodiscard]] std::string origin() const;  // "http://127.0.0.1:PORT"
    // Requests read so far (each is one upstream attempt of the gateway).
    [[nodiscard]] std::size_t requests() const { return requests_.load(); }
    // Connections still held open (the gateway has not closed them yet).
    [[nodiscard]] std::size_t open_connections() const { return open_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    Stall how_;
    std::chrono::milliseconds byte_gap_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> open_{0};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace vorn::test
