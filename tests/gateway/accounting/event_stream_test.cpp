// The event-stream answer on the wire: a test route answers it directly, read over a raw
// socket.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/http/http_test_util.hpp"
#include "core/text/text.hpp"
#include "gateway/accounting/event_stream.hpp"

namespace vorn::test {
namespace {

// Yields the first chunk at once and the second only once `release` is set.
class PausingEvents final : public gateway::BodyStream {
public:
    explicit PausingEvents(std::shared_ptr<std::atomic<bool>> release) : release_(std::move(release)) {}
    asio::awaitable<gateway::BodyItem> next() override {
        // The counter moves on with each call, so a call that waits in case 1 is still the second
        // one. The empty optional from the third call on is the end of the body.
        switch (step_++) {
            case 0: co_return std::optional<std::string>("event: a\ndata: {}\n\n");
            case 1:
                while (!release_->load()) co_await core::sleep_for(5ms);
                co_return std::optional<std::string>("event: b\ndata: {}\n\n");
            default: co_return std::optional<std::string>();
        }
    }

private:
    std::shared_ptr<std::atomic<bool>> release_;
    int step_ = 0;
};

class EventStreamTest : public HttpTest {
protected:
    // The producer runs once per request, so each request streams a body of its own; it is
    // captured by value because the handler outlives this call.
    std::uint16_t serve_events(std::function<gateway::BodyPtr()> producer) {
        http::Router router;
        router.group().route("GET", "/events", [producer](http::Request&) -> asio::awaitable<http::Response> {
            co_return gateway::direct_response(gateway::event_stream_response(producer()));
        });
        return serve(std::move(router));
    }
};

constexpr std::string_view request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(EventStreamTest, AnEmptyProducerGivesTheHeadAndTheLastChunk) {
    std::uint16_t port = serve_events([] { return gateway::chunks_body({}); });
    RawConnection c(port);
    ASSERT_TRUE(c.connected());
    c.send(request);
    // A zero-size chunk followed by an empty line ends a chunked body.
    std::string raw = c.read_until("0\r\n\r\n");
    auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw;
    // Header names compare without regard to case.
    std::string head = core::text::ascii_lower(raw.substr(0, head_end + 2));
    EXPECT_TRUE(head.starts_with("http/1.1 200 ")) << head;
    // The head was cut at head_end + 2, which keeps the line break of its last header, so a
    // pattern ending in \r\n matches wherever the header stands.
    auto type = head.find("content-type: text/event-stream; charset=utf-8\r\n");
    auto cache = head.find("cache-control: no-cache\r\n");
    auto connection = head.find("connection: keep-alive\r\n");
    ASSERT_NE(type, std::string::npos) << head;
    ASSERT_NE(cache, std::string::npos) << head;
    ASSERT_NE(connection, std::string::npos) << head;
    EXPECT_LT(type, cache);
    EXPECT_LT(cache, connection);
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    EXPECT_NE(head.find("transfer-encoding: chunked\r\n"), std::string::npos) << head;
    // Skipping the four bytes of the empty line leaves the body alone: an empty producer must add
    // no data chunk before the last one.
    EXPECT_EQ(raw.substr(head_end + 4), "0\r\n\r\n");
}

TEST_F(EventStreamTest, EachChunkIsSentAsItComes) {
    // The test thread sets this flag while a server coroutine polls it, hence the atomic; shared
    // ownership keeps it alive for as long as the body may read it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::uint16_t port = serve_events([release] { return std::make_unique<PausingEvents>(release); });
    RawConnection c(port);
    ASSERT_TRUE(c.connected());
    c.send(request);
    // The second event cannot exist yet, so a server that held back the first one until more came
    // would never deliver this text.
    std::string first = c.read_until("event: a\ndata: {}\n\n");
    EXPECT_NE(first.find("event: a\ndata: {}\n\n"), std::string::npos) << "the first chunk arrives alone";
    EXPECT_EQ(first.find("event: b"), std::string::npos);
    // Set only after the first read was checked; earlier, both events could arrive together and
    // the test would prove nothing.
    release->store(true);
    std::string all = c.read_until("0\r\n\r\n");
    EXPECT_NE(all.find("event: b\ndata: {}\n\n"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("0\r\n\r\n")) << all;
}

}  // namespace
}  // namespace vorn::test
