// `serve` holding a large request body: the gateway's peak resident memory while it sends one
// body upstream grows by a small multiple of the body's size on each way, not by one copy per
// step (the inbound text, a rule-edited copy, a copy per entry, a prepared copy per candidate).

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "cli_serve_support.hpp"

namespace vorn::test {
namespace {

using CliServeMemory = CliServeTest;

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// The peak resident memory starts again from what is resident now.
bool reset_peak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// A request of about `size` bytes in the shape of its way: many user turns of a few KiB.
std::string large_body(std::string_view head, std::size_t size) {
    std::string text;
    while (text.size() < 4000) text += "The quick brown fox jumps over the lazy dog \\\"quoted\\\" é 0123456789. ";
    text.resize(4000);
    const std::string turn = R"({"role":"user","content":")" + text + R"("})";
    std::string body(head);
    body.reserve(size + turn.size() + 4);
    for (bool first = true; body.size() < size; first = false) {
        if (!first) body += ',';
        body += turn;
    }
    body += "]}";
    return body;
}

TEST_F(CliServeMemory, ALargeBodyIsHeldAboutOnceOnEachWay) {
    FakeUpstream upstream(runtime_);
    init_provider_on(upstream);
    if (HasFatalFailure()) return;
    std::uint16_t port = free_port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // A sanitizer build keeps freed blocks aside for a while: off for the measured process, so
    // that only what it holds counts.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan && *asan ? std::string(asan) + ":" : std::string();
    asan_options += "quarantine_size_mb=0:detect_leaks=0";
    ServeProcess serve({"--port", std::to_string(port)}, {{"ASAN_OPTIONS", asan_options}});
    ASSERT_TRUE(wait_healthy(origin));
    const auto pid = find_cli_child();
    ASSERT_TRUE(pid);

    constexpr std::size_t body_size = 8u * 1024u * 1024u;
    // Each whole copy is about one body more. Held now on the chat way: the body kept for the
    // next candidate and the one being sent, and for a while a parsed tree (with the allocator's
    // leftovers about 3.3 to 3.7 times the body); a copy per step came to 6 to 8 times. The two
    // adapter ways take the parsed request's texts into the converted one instead of copying
    // them (about 2 times; copying them came to 3.3 or more).
    struct Way {
        std::string path;
        std::string head;
        double bound;
    };
    const Way ways[] = {
        {"/v1/chat/completions", R"({"model":"orvel","stream":false,"messages":[)", 4.5},
        {"/v1/messages", R"({"model":"orvel","max_tokens":64,"stream":false,"messages":[)", 3.0},
        {"/v1/responses", R"({"model":"orvel","stream":false,"input":[)", 3.0},
    };
    for (const Way& way : ways) {
        // A small request first, so that what the way sets up once is not counted.
        auto warm = fetch("POST", origin + way.path, large_body(way.head, 2048));
        ASSERT_TRUE(warm) << way.path;
        ASSERT_EQ(warm->status(), 200) << way.path << ": " << warm->body;

        // What else the process does meanwhile (its allocator giving memory back or taking it,
        // on a loaded machine at other moments) adds noise that only raises the figure: the
        // smallest of up to three sends counts. A copy per step raises every one of them.
        double growth = 0;
        for (int attempt = 0; attempt < 3 && (attempt == 0 || growth >= way.bound); ++attempt) {
            std::string body = large_body(way.head, body_size);
            ASSERT_TRUE(reset_peak(*pid));
            const std::size_t before = status_bytes(*pid, "VmRSS");
            auto answer = fetch("POST", origin + way.path, std::move(body));
            const std::size_t peak = status_bytes(*pid, "VmHWM");
            ASSERT_TRUE(answer) << way.path;
            EXPECT_EQ(answer->status(), 200) << way.path << ": " << answer->body;
            ASSERT_GT(peak, before) << way.path;
            const double this_one = static_cast<double>(peak - before) / static_cast<double>(body_size);
            growth = attempt == 0 ? this_one : std::min(growth, this_one);
        }
        EXPECT_LT(growth, way.bound) << way.path << ": the peak grew by " << growth << " times the body";
    }
    serve.signal(SIGINT);
    EXPECT_EQ(serve.finish().status, 0);
}

}  // namespace
}  // namespace vorn::test
