// Quiet reads on a real loopback connection: a read that emptied the socket leaves the next
// one to the socket's readiness (no receive that finds nothing), yet every byte, end, reset and
// cancellation that comes later still ends it.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/http/quiet_read.hpp"

namespace vorn::test {
namespace {

namespace asio = boost::asio;
namespace http = vorn::core::http;
using tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

struct Result {
    bool done = false;
    ErrorCode ec;
    std::string bytes;
};

// Our side of a loopback connection (read with quiet reads) and the peer's (used blocking).
class QuietReadTest : public ::testing::Test {
protected:
    void SetUp() override { connect(); }

    // A new connection in place of the one before.
    void connect() {
        ours = Socket(io);
        peer = tcp::socket(io);
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(ours);
        ours.non_blocking(true);
        ASSERT_TRUE(http::enable_quiet_reads(ours)) << "this kernel counts no queued bytes (TCP_INQ)";
    }

    // Starts a quiet read of at most `room` bytes into `out`.
    template <class Wrap = std::identity>
    void read(Result& out, std::size_t room = 64, Wrap wrap = {}) {
        out = Result{};
        rooms.push_back(std::make_unique<std::string>(room, '\0'));
        std::string* r = rooms.back().get();
        quiet.async_read_some(ours, asio::buffer(*r), wrap([&out, r](ErrorCode ec, std::size_t got) {
                                  out.done = true;
                                  out.ec = ec;
                                  out.bytes.assign(r->data(), got);
                              }));
    }
    // Runs the loop until `r` has ended (false when 2 s pass first).
    bool finish(const Result& r) { return finish(r.done); }
    bool finish(const bool& done) {
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (!done && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_one_for(50ms);
        }
        return done;
    }
    // Runs what is ready now, without waiting.
    void settle() {
        io.restart();
        io.poll();
    }
    void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

    asio::io_context io;
    Socket ours{io};
    tcp::socket peer{io};
    http::QuietReads quiet{io};
    std::vector<std::unique_ptr<std::string>> rooms;
};

TEST_F(QuietReadTest, AReadThatEmptiedTheSocketLeavesTheNextOneToItsReadiness) {
    Result r;
    send("abc");
    read(r);
    ASSERT_TRUE(finish(r));
    EXPECT_EQ(r.bytes, "abc");

    const auto tries = http::quiet_reads_found_nothing();
    read(r);
    settle();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(http::quiet_reads_found_nothing(), tries) << "the read after an emptying one was tried at once";
    send("defg");
    ASSERT_TRUE(finish(r));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.bytes, "defg");
    EXPECT_EQ(http::quiet_reads_found_nothing(), tries);

    // After a read of Asio's own that brought bytes, the next read is tried at once: the count
    // sees that receive.
    send("x");
    char one[8];
    bool plain_done = false;
    ours.async_read_some(asio::buffer(one), [&](ErrorCode, std::size_t) { plain_done = true; });
    ASSERT_TRUE(finish(plain_done));
    read(r);
    settle();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(http::quiet_reads_found_nothing(), tries + 1);
    send("y");
    ASSERT_TRUE(finish(r));
    EXPECT_EQ(r.bytes, "y");
}

// A read that filled its room has left bytes queued: the next one reads them at once.
TEST_F(QuietReadTest, BytesLeftQueuedAreReadAtOnce) {
    send("0123456789");
    Result r;
    std::string got;
    for (const char* want : {"0123", "4567", "89"}) {
        read(r, 4);
        settle();
        ASSERT_TRUE(r.done) << "after " << got;
        got += r.bytes;
        EXPECT_EQ(r.bytes, want);
    }
    const auto tries = http::quiet_reads_found_nothing();
    read(r, 4);
    settle();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(http::quiet_reads_found_nothing(), tries);
    send("z");
    ASSERT_TRUE(finish(r));
    EXPECT_EQ(r.bytes, "z");
}

// How the peer ends the connection, and whether the end came together with the last bytes (before
// they were read) or later, while the next read waited: either way that read ends.
TEST_F(QuietReadTest, AnEndOrAResetEndsTheNextRead) {
    enum class End { ShutDown, Close, Reset };
    struct Case {
        const char* name;
        End end;
        bool with_bytes;
        ErrorCode want;
    };
    const std::vector<Case> cases{
        {"shut down with the last bytes", End::ShutDown, true, asio::error::eof},
        {"closed with the last bytes", End::Close, true, asio::error::eof},
        {"shut down later", End::ShutDown, false, asio::error::eof},
        {"closed later", End::Close, false, asio::error::eof},
        {"reset later", End::Reset, false, asio::error::connection_reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        auto end = [&] {
            if (c.end == End::ShutDown) {
                peer.shutdown(tcp::socket::shutdown_send);
                return;
            }
            if (c.end == End::Reset) peer.set_option(asio::socket_base::linger(true, 0));
            peer.close();
        };
        // The read of the last bytes is pending when they come, as a connection's reads are.
        Result r;
        send("first");
        read(r);
        ASSERT_TRUE(finish(r));
        read(r);
        settle();
        ASSERT_FALSE(r.done);
        send("last");
        if (c.with_bytes) end();
        ASSERT_TRUE(finish(r));
        EXPECT_EQ(r.bytes, "last");
        read(r);
        if (!c.with_bytes) {
            settle();
            EXPECT_FALSE(r.done);
            end();
        }
        ASSERT_TRUE(finish(r)) << "the end was not seen";
        EXPECT_EQ(r.ec, c.want) << r.ec.message();
        EXPECT_EQ(r.bytes, "");
    }
}

// A pending read is broken off by its handler's cancellation slot, the socket's cancel() and the
// socket's close; dropped with the loop, its handler is destroyed without running.
TEST_F(QuietReadTest, APendingReadEndsWhenBrokenOffOrDropped) {
    send("a");
    Result first;
    read(first);
    ASSERT_TRUE(finish(first));

    asio::cancellation_signal signal;
    const std::vector<std::pair<const char*, std::function<void()>>> ways{
        {"its slot", [&] { signal.emit(asio::cancellation_type::terminal); }},
        {"the socket's cancel", [&] { ours.cancel(); }},
        {"the socket's close", [&] { ours.close(); }},
    };
    for (const auto& [name, breaking] : ways) {
        SCOPED_TRACE(name);
        Result r;
        read(r, 64, [&](auto h) { return asio::bind_cancellation_slot(signal.slot(), std::move(h)); });
        settle();
        ASSERT_FALSE(r.done);
        breaking();
        ASSERT_TRUE(finish(r));
        EXPECT_EQ(r.ec, asio::error::operation_aborted) << r.ec.message();
    }

    // A worker that stops with the read pending: its socket goes, then its loop, unrun.
    connect();
    auto loop = std::make_unique<asio::io_context>();
    auto socket = std::make_unique<Socket>(*loop);
    socket->assign(tcp::v4(), peer.release());
    http::QuietReads reads(*loop);
    auto alive = std::make_shared<int>(0);
    bool ran = false;
    char room[8];
    reads.async_read_some(*socket, asio::buffer(room), [&ran, keep = alive](ErrorCode, std::size_t) { ran = true; });
    loop->poll();
    ASSERT_EQ(alive.use_count(), 2);
    socket.reset();
    loop.reset();
    EXPECT_FALSE(ran);
    EXPECT_EQ(alive.use_count(), 1) << "the handler was kept";
}

}  // namespace
}  // namespace vorn::test
