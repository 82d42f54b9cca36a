#pragma once
// The request head the HTTP client writes (not for use outside core/http): what is decided
// about it before a connection is chosen, and its writing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/client_target.hpp"

namespace vorn::core::http {

// A header of the caller's that goes out: all but the length and transfer coding, which are the
// client's to set.
inline bool sendable(const HeaderView& h) {
    return !iequals(h.name, "content-length") && !iequals(h.name, "transfer-encoding");
}

// The parts of a request head decided before a connection is chosen. Throws for the heads no
// message may have (a name or value of 64 KiB or more, a TRACE with a body), before anything
// is sent; a head that would not read as the caller's (a method or header name that is no
// token, a value with a control byte) is noted in `refused` and never written.
struct HeadPlan {
    std::string_view refused;    // why the request is not sent; empty when it is
    bool own_host = false;       // the caller gave a Host of its own
    bool content_length = false;
    std::size_t bytes = 0;       // the head's size, near enough to reserve room
    // Which of the first 64 headers go out (the ones past those are looked at again).
    std::uint64_t sent = 0;
    // Two headers that go out share a name (in any letter case), or there are more than 64:
    // the head is then written with repeats joined.
    bool repeats = false;
    [[nodiscard]] bool goes_out(const Headers& headers, std::size_t i) const {
        return i < 64 ? (sent >> i & 1u) != 0 : sendable(headers.at(i));
    }
};

HeadPlan plan_head(const ClientRequest& request, const Target& t, bool has_body);

// Writes the request head into `out`: the request line, Host (unless the caller gave one), the
// caller's headers in their order, except that a repeated name (in any letter case) joins the
// last header of that name, and Content-Length last.
void write_head(std::string& out, const ClientRequest& request, const Target& t, const HeadPlan& plan);

}  // namespace vorn::core::http
