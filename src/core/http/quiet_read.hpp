#pragma once
// A read of a TCP socket that tells the event loop when it has emptied the socket's receive
// queue, so that the next read started on that socket waits for the socket's readiness instead
// of first trying a receive that finds nothing (not for use outside core/http).
//
// Asio tries a read on a socket at once, before waiting for it, unless the read before it on
// that socket found the end of the stream: after a read that brought bytes it cannot tell
// whether more are queued. The kernel can: with TCP_INQ on (`enable_quiet_reads`, once per
// socket) every receive reports how many bytes are still queued, a received end of the stream
// counting as one. A read that leaves nothing queued is reported to the reactor as exhausted;
// a byte or an end that comes later raises a new edge on the socket's (edge-triggered)
// registration, and the reactor then tries the next read at once again. So the hang-up watch
// and a pooled connection's look learn of a close from the readiness the loop waits for anyway.
// Without TCP_INQ (a kernel before 4.18) a read is tried at once, as Asio's own.
//
// What the kernel does not count: a reset that came in behind the last bytes read. The socket
// reports it once, with those bytes, so the read after them is not tried and waits; the next
// write on the socket fails instead (nothing of it is sent).
//
// The operation goes through Asio's reactor as its own reads do (the socket's registration is
// not changed, a cancellation through the handler's slot or the socket's cancel() ends it with
// operation_aborted, and a handler never run is destroyed with the context), on the epoll
// reactor of this platform.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorn::core::http {

namespace asio = boost::asio;

namespace quiet_read_detail {

using Reactor = asio::detail::reactor;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using ErrorCode = boost::system::error_code;

static_assert(std::is_same_v<Reactor, asio::detail::epoll_reactor>, "quiet reads are written for the epoll reactor");

// The part of an operation that does the receive (quiet_read.cpp).
class ReadOp : public asio::detail::reactor_op {
public:
    ReadOp(int fd, asio::mutable_buffer room, func_type complete)
        : reactor_op(ErrorCode(), &ReadOp::perform_read, complete), fd_(fd), room_(room) {}

private:
    static status perform_read(reactor_op* base);

    int fd_;
    asio::mutable_buffer room_;
};

// An operation with its completion handler.
template <class Handler>
class HandlerReadOp : public ReadOp {
public:
    using Allocator = asio::recycling_allocator<HandlerReadOp>;

    HandlerReadOp(int fd, asio::mutable_buffer room, Handler&& handler, Executor io)
        : ReadOp(fd, room, &HandlerReadOp::complete), handler_(std::move(handler)), io_(io) {}

    static HandlerReadOp* make(int fd, asio::mutable_buffer room, Handler&& handler, Executor io) {
        Allocator alloc;
        HandlerReadOp* op = alloc.allocate(1);
        try {
            return new (op) HandlerReadOp(fd, room, std::move(handler), io);
        } catch (...) {
            alloc.deallocate(op, 1);
            throw;
        }
    }

    static void destroy(HandlerReadOp* op) {
        op->~HandlerReadOp();
        Allocator().deallocate(op, 1);
    }

private:
    // `owner` is null when the context is destroyed with the operation pending: the handler is
    // then destroyed without being run.
    static void complete(void* owner, asio::detail::operation* base, const ErrorCode&, std::size_t) {
        auto* op = static_cast<HandlerReadOp*>(base);
        Handler handler(std::move(op->handler_));
        const ErrorCode ec = op->ec_;
        const std::size_t got = op->bytes_transferred_;
        const Executor io = op->io_;
        destroy(op);
        if (!owner) return;
        auto ex = asio::get_associated_executor(handler, io);
        asio::dispatch(ex, [handler = std::move(handler), ec, got]() mutable { std::move(handler)(ec, got); });
    }

    Handler handler_;
    Executor io_;
};

// Ends the operation it is set for when the handler's slot is emitted.
class Cancel {
public:
    Cancel(Reactor* reactor, Reactor::per_descriptor_data* data, int fd) : reactor_(reactor), data_(data), fd_(fd) {}
    void operator()(asio::cancellation_type_t type) {
        using T = asio::cancellation_type;
        if ((type & (T::terminal | T::partial | T::total)) != T::none)
            reactor_->cancel_ops_by_key(fd_, *data_, Reactor::read_op, this);
    }

private:
    Reactor* reactor_;
    Reactor::per_descriptor_data* data_;
    int fd_;
};

// The socket's own state in its reactor (the reactor's registration of it).
struct Reach : asio::basic_socket<asio::ip::tcp, Executor> {
    using asio::basic_socket<asio::ip::tcp, Executor>::impl_;
};

inline auto& implementation_of(Socket& s) { return (s.*(&Reach::impl_)).get_implementation(); }

// Starts `op` on the socket (the reactor's non-blocking mode for it is set on the way, as its
// own reads set it).
void start(Reactor& reactor, Socket& s, ReadOp* op, bool empty_room);

}  // namespace quiet_read_detail

// How many receives of quiet reads have found nothing so far, in the whole process: a read
// tried at once on a socket that had nothing for it. (Read by tests and traces; counted only
// on that path.)
std::uint64_t quiet_reads_found_nothing() noexcept;

// Turns on the kernel's count of what a receive leaves queued (TCP_INQ); false where the
// kernel has none (reads are then tried at once, as Asio's own).
bool enable_quiet_reads(quiet_read_detail::Socket& s) noexcept;

// Quiet reads on the sockets of one worker: the reactor is looked up once (the lookup takes a
// lock of the context's).
class QuietReads {
public:
    explicit QuietReads(asio::io_context& io) : reactor_(&asio::use_service<quiet_read_detail::Reactor>(io)) {}

    // Reads what the socket has into `room`, as async_read_some does: the handler is called
    // with (error_code, bytes read).
    template <class Token>
    auto async_read_some(quiet_read_detail::Socket& s, asio::mutable_buffer room, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, &s, room](auto handler) { start(s, room, std::move(handler)); }, token);
    }

private:
    template <class Handler>
    void start(quiet_read_detail::Socket& s, asio::mutable_buffer room, Handler handler) {
        namespace d = quiet_read_detail;
        auto slot = asio::get_associated_cancellation_slot(handler);
        using Op = d::HandlerReadOp<Handler>;
        Op* op = Op::make(s.native_handle(), room, std::move(handler), s.get_executor());
        if (slot.is_connected()) {
            auto& impl = d::implementation_of(s);
            op->cancellation_key_ = &slot.template emplace<d::Cancel>(reactor_, &impl.reactor_data_, impl.socket_);
        }
        d::start(*reactor_, s, op, room.size() == 0);
    }

    quiet_read_detail::Reactor* reactor_;
};

}  // namespace vorn::core::http
