#include "desktop/tls_front.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <thread>

namespace vorn::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct TlsFront::State {
    asio::io_context io{1};
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::uint16_t backend = 0;
    std::thread thread;
};

namespace {

struct Connection {
    Connection(tcp::socket s, ssl::context& tls) : client(std::move(s), tls), backend(client.get_executor()) {}
    ssl::stream<tcp::socket> client;
    tcp::socket backend;
    void close() {
        boost::system::error_code ec;
        client.lowest_layer().close(ec);
        backend.close(ec);
    }
};

template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Connection> conn, From& from, To& to) {
    std::array<char, 16384> buf{};
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            boost::system::error_code wec;
            co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, wec));
            if (wec) break;
        }
        if (ec) break;
    }
    conn->close();
}

asio::awaitable<void> serve(std::shared_ptr<Connection> conn, std::uint16_t backend_port) {
    boost::system::error_code ec;
    co_await conn->client.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return conn->close();
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), backend_port);
    co_await conn->backend.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return conn->close();
    auto ex = conn->client.get_executor();
    asio::co_spawn(ex, pump(conn, conn->backend, conn->client), asio::detached);
    co_await pump(conn, conn->client, conn->backend);
}

asio::awaitable<void> accept_loop(TlsFront::State* state) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto conn = std::make_shared<Connection>(std::move(socket), state->tls);
        asio::co_spawn(state->io, serve(conn, state->backend), asio::detached);
    }
}

}  // namespace

TlsFront::TlsFront(const std::string& cert_pem, const std::string& key_pem, std::uint16_t backend_port)
    : state_(std::make_shared<State>()) {
    state_->backend = backend_port;
    state_->tls.use_certificate_chain(asio::buffer(cert_pem));
    state_->tls.use_private_key(asio::buffer(key_pem), ssl::context::pem);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(at.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(at);
    state_->acceptor.listen();
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

TlsFront::~TlsFront() {
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t TlsFront::port() const { return state_->acceptor.local_endpoint().port(); }

std::string TlsFront::origin() const { return "https://localhost:" + std::to_string(port()); }

}  // namespace vorn::test
