#pragma once
// A request head read straight from the bytes that hold it, for the plain heads clients send.
// No Asio or Beast here.
//
// The reader takes a head only when it is whole and plain (see read_plain_request_head); any
// other head is left to Beast's parser, which guards against everything else. What it takes it
// reads as Beast's parser reads it: the same method, target and version, the same fields in the
// same order (repeats of a name together, values trimmed), the same length, the same bytes used.
// Whichever reader took a head, request_framing then judges it on the fields it listed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/http/headers.hpp"

namespace vorn::core::http {

struct PlainRequestHead {
    std::string_view method;  // views into the bytes read
    std::string_view target;
    unsigned version = 11;  // 10 or 11
    std::optional<std::uint64_t> length;  // the Content-Length, when there is one
    std::size_t size = 0;  // the head's bytes, its blank line included
};

// The head at the start of `bytes`, its fields added to `headers`, when the head is whole, within
// `header_limit` (and 32 KB) and plain:
// - a method of capital letters, a target of visible ASCII, "HTTP/1.1" or "HTTP/1.0", lines
//   ended by CRLF;
// - field names of letters, digits, '-', '_' and '.', values of visible ASCII, spaces and tabs
//   (no line folded onto the next);
// - at most one Content-Length, of 1 to 18 digits; Connection only "close" or "keep-alive"; no
//   Transfer-Encoding, Upgrade, Proxy-Connection or Expect.
// When `whole_body` is set, the body a Content-Length announces must be in `bytes` too.
// Otherwise nullopt; `headers` may then hold some of the head's fields.
std::optional<PlainRequestHead> read_plain_request_head(std::string_view bytes, std::size_t header_limit,
                                                        Headers& headers, bool whole_body = true);

// How a request's head frames its body and the connection, judged on its fields as either
// reader lists them, so that the request is read one way only, whatever reads it before or
// after this server. A head refused here is answered with `refused` and the connection closed,
// its body unread:
// - a Transfer-Encoding other than one "chunked" (any letter case): 501 when the codings end
//   with chunked (others before it), else 400 (the body's end cannot be known); Transfer-Encoding
//   in HTTP/1.0 or together with Content-Length: 400;
// - Content-Length values that are not all the same number: 400;
// - no Host in HTTP/1.1, or more than one Host: 400.
// Every Connection field is read: "close" in any of them ends the connection; an HTTP/1.0
// connection stays open only when one says "keep-alive" and none says "close".
struct RequestFraming {
    int refused = 0;           // 0: the head can be read
    std::string_view reason;   // why it is refused
    bool keep_alive = false;   // the connection may stay open after the answer
    bool chunked = false;      // a head that can be read has its body in chunks (it has a Transfer-Encoding)
};
RequestFraming request_framing(const Headers& headers, unsigned version) noexcept;

}  // namespace vorn::core::http
