// bench-floor-proxy: the least a reverse proxy on the gateway's stack costs per request.
//
//   bench-floor-proxy --upstream PORT [--host HOST] [--port PORT] [--threads N]
//
// An HTTP/1.1 keep-alive reverse proxy to one upstream on 127.0.0.1, built the way the gateway
// is built and doing nothing else: Boost.Beast over Asio with C++20 coroutines, a thread per
// worker with its own io_context, one acceptor handing accepted connections to the workers in
// turn, a per-worker pool of upstream connections, http::async_read / http::async_write. No JSON,
// no logging, no time-outs, no settings. bench/gateway-overhead measures it beside nginx and the
// gateway, so that the gateway's own work per request shows against this floor.
//
// The answer is read whole and then written (a streamed answer arrives whole as well: the floor
// is for the whole-answer rows). The bound port is printed on standard output; the program runs
// until SIGINT or SIGTERM.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    unsigned upstream_port = 0;
    unsigned threads = 4;
};

// One worker: its loop, and the idle upstream connections only its requests use.
struct Worker {
    asio::io_context ioc{1};
    std::vector<tcp::socket> idle;
};

tcp::endpoint g_upstream;

asio::awaitable<tcp::socket> upstream_connection(Worker& w) {
    if (!w.idle.empty()) {
        tcp::socket s = std::move(w.idle.back());
        w.idle.pop_back();
        co_return s;
    }
    tcp::socket s(w.ioc);
    co_await s.async_connect(g_upstream, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    co_return s;
}

// Sends the request over one upstream connection and reads the answer; false when the
// connection failed (a pooled one the upstream closed).
asio::awaitable<bool> exchange(tcp::socket& up, http::request<http::string_body>& req,
                               http::response<http::string_body>& res) {
    beast::error_code ec;
    co_await http::async_write(up, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    beast::flat_buffer buf;
    co_await http::async_read(up, buf, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<void> serve(Worker& w, tcp::socket client) {
    client.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    for (;;) {
        http::request<http::string_body> req;
        beast::error_code ec;
        co_await http::async_read(client, buf, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const bool client_keep_alive = req.keep_alive();
        req.keep_alive(true);
        http::response<http::string_body> res;
        bool ok = false;
        for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
            tcp::socket up(w.ioc);
            try {
                up = co_await upstream_connection(w);
            } catch (const std::exception&) {
                break;
            }
            res = {};
            ok = co_await exchange(up, req, res);
            if (ok && res.keep_alive()) w.idle.push_back(std::move(up));
        }
        if (!ok) {
            res = {};
            res.result(http::status::bad_gateway);
            res.version(11);
        }
        res.keep_alive(client_keep_alive);
        co_await http::async_write(client, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !client_keep_alive) co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<Worker>>& workers) {
    std::size_t next = 0;
    for (;;) {
        Worker& w = *workers[next];
        next = (next + 1) % workers.size();
        beast::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(w.ioc, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(w.ioc, serve(w, std::move(s)), asio::detached);
    }
}

bool read_number(const char* v, unsigned max, unsigned& out) {
    if (!v) return false;
    const std::string_view s(v);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size() && out <= max;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = false;
        if (a == "--host" && v) opt.host = v, ok = true;
        else if (a == "--port") ok = read_number(v, 65535, opt.port);
        else if (a == "--upstream") ok = read_number(v, 65535, opt.upstream_port) && opt.upstream_port > 0;
        else if (a == "--threads") ok = read_number(v, 256, opt.threads) && opt.threads > 0;
        if (!ok) {
            std::fprintf(stderr, "usage: bench-floor-proxy --upstream PORT [--host HOST] [--port PORT] [--threads N]\n");
            return 2;
        }
    }
    if (opt.upstream_port == 0) {
        std::fprintf(stderr, "bench-floor-proxy: --upstream PORT is required\n");
        return 2;
    }
    try {
        g_upstream = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(opt.upstream_port));
        std::vector<std::unique_ptr<Worker>> workers;
        for (unsigned i = 0; i < opt.threads; ++i) workers.push_back(std::make_unique<Worker>());
        // The acceptor runs on the first worker's loop and hands each connection to the next worker.
        Worker& first = *workers.front();
        tcp::acceptor acceptor(first.ioc, tcp::endpoint(asio::ip::make_address(opt.host), static_cast<unsigned short>(opt.port)));
        std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        asio::signal_set signals(first.ioc, SIGINT, SIGTERM);
        signals.async_wait([&](const beast::error_code&, int) {
            for (auto& w : workers) w->ioc.stop();
        });
        asio::co_spawn(first.ioc, accept_loop(acceptor, workers), asio::detached);
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < workers.size(); ++i) {
            threads.emplace_back([&w = *workers[i]] {
                auto guard = asio::make_work_guard(w.ioc);
                w.ioc.run();
            });
        }
        first.ioc.run();
        for (auto& w : workers) w->ioc.stop();
        for (auto& t : threads) t.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-floor-proxy: %s\n", e.what());
        return 1;
    }
    return 0;
}
