// https against a small TLS server of the test's own, with a throw-away CA made here.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>

#include "http_test_util.hpp"
#include "support/tls_certs.hpp"

namespace vorn::test {
namespace {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Answers every request on every connection with "ok", over TLS.
class TinyTlsServer {
public:
    // Port 0 lets the system pick a free port, which port() then reports. The certificate goes in
    // before its key, because OpenSSL checks a key against the certificate already loaded.
    TinyTlsServer(core::Runtime& rt, const std::string& cert_pem, const std::string& key_pem)
        : tls_(ssl::context::tls_server), acceptor_(rt.io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        tls_.use_certificate_chain(boost::asio::buffer(cert_pem));
        tls_.use_private_key(boost::asio::buffer(key_pem), ssl::context::pem);
        boost::asio::co_spawn(acceptor_.get_executor(), accept_loop(), boost::asio::detached);
    }
    // The close is posted to the acceptor's executor, where the accept loop runs. It makes the
    // pending accept fail, which ends the loop, and the wait for loop_ended_ keeps the members
    // alive until then.
    ~TinyTlsServer() {
        boost::asio::post(acceptor_.get_executor(), [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
        });
        eventually([this] { return loop_ended_.load(); });
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string last_sni() {
        std::lock_guard lock(mutex_);
        return sni_;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            // redirect_error turns a failed accept into ec instead of an exception, so closing the
            // acceptor leads to a plain break.
            tcp::socket socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) break;
            boost::asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), boost::asio::detached);
        }
        loop_ended_ = true;
    }
    // The socket is taken by value so that the coroutine's frame owns it after the accept loop
    // moves on to the next connection.
    asio::awaitable<void> serve(tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        boost::system::error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // A client that rejects the certificate ends here, before sni_ is touched.
        if (ec) co_return;
        // The name is null when the client sent no SNI; sni_ then keeps its earlier value.
        if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
            std::lock_guard lock(mutex_);
            sni_ = name;
        }
        std::string got;
        auto into = boost::asio::dynamic_buffer(got);
        // head counts the bytes up to and including the blank line, but got may already hold some
        // of the body behind them.
        const std::size_t head = co_await boost::asio::async_read_until(stream, into, "\r\n\r\n", boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;
        // A request with a body gets it back as the answer; one without gets "ok".
        std::string lower = got.substr(0, head);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto length_at = lower.find("\r\ncontent-length: ");
        // 18 is the length of the searched text: 2 for the line break, 14 for the name, 2 for the
        // colon and space. stoul stops at the carriage return after the digits.
        const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(lower.substr(length_at + 18));
        // Each pass grows got to its full size, reads into the gap and cuts it back to what came.
        // With head 100, length 300 and 150 bytes held, it grows to 400; a read of 50 leaves 200,
        // and the loop goes on.
        while (!ec && got.size() < head + length) {
            const std::size_t at = got.size();
            got.resize(head + length);
            const std::size_t n = co_await stream.async_read_some(boost::asio::buffer(got.data() + at, got.size() - at),
                                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            got.resize(at + n);
        }
        if (ec) co_return;
        const std::string body = length ? got.substr(head, length) : std::string("ok");
        // One request per connection, so each exchange makes a handshake of its own.
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        co_await boost::asio::async_write(stream, boost::asio::buffer(answer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_await stream.async_shutdown(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

    ssl::context tls_;
    tcp::acceptor acceptor_;
    // Guards sni_, which serve() writes on the runtime's side while the test thread reads it.
    std::mutex mutex_;
    std::string sni_;
    std::atomic<bool> loop_ended_{false};
};

TEST_F(HttpTest, HttpsIsRefusedForAnUntrustedCertificateAndAcceptedWithItsCa) {
    const TestCertificates certs = make_test_certificates();
    const std::string& ca_pem = certs.ca_pem;
    TinyTlsServer tls_server(runtime, certs.server_cert_pem, certs.server_key_pem);
    const std::string by_name = "https://localhost:" + std::to_string(tls_server.port()) + "/v1/models";
    const std::string by_ip = "https://127.0.0.1:" + std::to_string(tls_server.port()) + "/v1/models";

    http::ClientRequest req;
    req.url = by_name;
    auto res = fetch(req);
    ASSERT_FALSE(res) << "the system store does not know our CA";
    EXPECT_EQ(res.error().kind, http::ErrorKind::Tls) << res.error().message;
    EXPECT_NE(res.error().message.find("certificate verify failed"), std::string::npos) << res.error().message;

    ASSERT_TRUE(client->add_ca_pem(ca_pem));
    res = fetch(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status(), 200);
    EXPECT_EQ(res->body, "ok");
    // Not a race: the server stores the name before it sends the answer that fetch waited for.
    EXPECT_EQ(tls_server.last_sni(), "localhost") << "the host name went out as SNI";

    // The certificate names localhost only: the same server by IP fails the host-name check.
    req.url = by_ip;
    res = fetch(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::Tls);
    EXPECT_NE(res.error().message.find("not valid for \"127.0.0.1\""), std::string::npos) << res.error().message;

    // The CA can also come with the client's options.
    http::ClientOptions options;
    options.extra_ca_pem.push_back(ca_pem);
    // A separate client, so the CA given to the first one by add_ca_pem is not what makes this
    // fetch pass.
    http::Client second(runtime, options);
    req.url = by_name;
    res = runtime.block_on(second.fetch(req));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "ok");

    // Bodies go out whole, a small one together with the head and a large one after it.
    for (const std::size_t size : {std::size_t{1}, std::size_t{300}, std::size_t{16 * 1024}, std::size_t{16 * 1024 + 1}, std::size_t{200 * 1024}}) {
        http::ClientRequest post;
        post.method = "POST";
        post.url = by_name;
        post.body.resize(size);
        // 16384 is not a multiple of 26 (it leaves 4), so a record repeated, lost or out of place
        // shifts the letters and shows in the comparison.
        for (std::size_t i = 0; i < size; ++i) post.body[i] = static_cast<char>('a' + i % 26);
        res = fetch(post);
        ASSERT_TRUE(res) << size << ": " << res.error().message;
        EXPECT_EQ(res->body, post.body) << size;
    }

    // A junk CA text is refused.
    EXPECT_FALSE(client->add_ca_pem("not a certificate"));
}

}  // namespace
}  // namespace vorn::test
