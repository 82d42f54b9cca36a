// The receive of a quiet read and its start in the reactor (core/http/quiet_read.hpp).

#include "core/http/quiet_read.hpp"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vorn::core::http {

namespace {
std::atomic<std::uint64_t> found_nothing{0};
}  // namespace

namespace quiet_read_detail {

// One receive: done with the bytes (and exhausted when the kernel counts nothing left queued),
// done and exhausted at the end of the stream or on an error, not done when nothing has come.
asio::detail::reactor_op::status ReadOp::perform_read(reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    iovec piece{op->room_.data(), op->room_.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &piece;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        n = ::recvmsg(op->fd_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            found_nothing.fetch_add(1, std::memory_order_relaxed);
            return not_done;
        }
        op->ec_ = ErrorCode(errno, asio::error::get_system_category());
        op->bytes_transferred_ = 0;
        return done_and_exhausted;
    }
    op->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) {
        op->ec_ = asio::error::eof;
        return done_and_exhausted;
    }
    op->ec_ = {};
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return done;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
        int queued = 0;
        std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
        return queued == 0 ? done_and_exhausted : done;
    }
    return done;  // no count: the next read is tried at once
}

void start(Reactor& reactor, Socket& s, ReadOp* op, bool empty_room) {
    auto& impl = implementation_of(s);
    namespace ops = asio::detail::socket_ops;
    // An empty room reads nothing, at once, as a read of a stream socket into no buffer does.
    if (empty_room && impl.socket_ != asio::detail::invalid_socket) {
        reactor.post_immediate_completion(op, false);
        return;
    }
    if (impl.socket_ != asio::detail::invalid_socket && (impl.state_ & ops::non_blocking) == 0 &&
        !ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op->ec_)) {
        reactor.post_immediate_completion(op, false);
        return;
    }
    // (A closed socket has no reactor state: the reactor completes the read with
    // bad_descriptor.)
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
}

}  // namespace quiet_read_detail

std::uint64_t quiet_reads_found_nothing() noexcept { return found_nothing.load(std::memory_order_relaxed); }

bool enable_quiet_reads(quiet_read_detail::Socket& s) noexcept {
    const int on = 1;
    return ::setsockopt(s.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
}

}  // namespace vorn::core::http
