#pragma once
// Answer bodies as the proxy paths hand them to the client: an asynchronous stream of byte
// chunks, ended by an end mark or broken off by an error. Upstream bodies, replays of peeked
// chunks, fixed texts and the relays that sit between them all have this one shape, so that
// they can be layered freely; the outermost one is forwarded by the keep-alive answer.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/body_limit.hpp"
#include "core/http/client.hpp"
#include "core/http/headers.hpp"
#include "gateway/accounting/notices.hpp"

namespace vorn::gateway {

namespace asio = boost::asio;

// A chunk, nullopt at the end, or the error that broke the body off.
using BodyItem = core::http::ClientResult<std::optional<std::string>>;

class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next item. After the end (or an error that ended the body) it keeps returning the
    // end. Dropping the stream drops what it reads from (an upstream connection is closed).
    virtual asio::awaitable<BodyItem> next() = 0;
    // True when the next call to next() gives the end at once, with nothing more to read or
    // wait for (so that the last chunk can go out together with the end).
    [[nodiscard]] virtual bool at_end() const { return false; }
};
using BodyPtr = std::unique_ptr<BodyStream>;

// The body of an upstream response, read chunk by chunk as it arrives.
BodyPtr upstream_body(core::http::ResponseStream response);
// A body of fixed chunks (empty chunks are skipped); an empty list ends at once.
BodyPtr chunks_body(std::vector<std::string> chunks);
inline BodyPtr text_body(std::string bytes) {
    std::vector<std::string> chunks;
    chunks.push_back(std::move(bytes));
    return chunks_body(std::move(chunks));
}

// The chunks already read from an upstream body, then the rest of that body (errors passed on
// as they come, later chunks still following), then the end.
class ReplayStream final : public BodyStream {
public:
    ReplayStream(std::vector<std::string> chunks, BodyPtr rest);
    asio::awaitable<BodyItem> next() override;
    [[nodiscard]] bool at_end() const override;

private:
    std::vector<std::string> chunks_;
    std::size_t index_ = 0;
    BodyPtr rest_;
    bool finished_ = false;
};

// An event stream of `format` whose break (an error of `inner` other than the client going
// away) ends it with `notice_after_break` of the upstream-down notice for `model` (after an
// empty line when the bytes so far stop inside an event) instead of cutting the client's
// response short.
BodyPtr ending_on_break(BodyPtr inner, ClientFormat format, std::string model);

// Reads a body to its end, failing (ErrorKind::Body) when it grows beyond `limit`.
asio::awaitable<core::http::ClientResult<std::string>> read_whole_body(BodyStream& body, std::size_t limit);

// Bodies we buffer whole (tool checks, JSON answers rewritten at their end, failure reads)
// stop at `core::http::max_body_bytes`.

// What a proxy path answers: status, headers and body. Behind a keep-alive answer only the
// body reaches the client (its head was sent before the path finished).
struct ProxyAnswer {
    int status = 200;
    core::http::Headers headers;
    BodyPtr body;
};


}  // namespace vorn::gateway
