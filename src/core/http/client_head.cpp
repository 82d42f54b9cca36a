// The request head: planned before a connection is chosen, then written in one piece.

#include "core/http/client_head.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vorn::core::http {

// Checks a request, settles what its head will hold, then writes that head as HTTP/1.1 text.
// plan_head walks the headers once, marking in a 64-bit mask which of them go out and noting
// whether a name comes twice; it stops at the first bad name or value, so a plan with `refused`
// set is only partly filled. write_head needs the same request and target the plan was made from,
// since the mask goes by header index. It takes the exact-size path for distinct names and the
// grouping path otherwise. One plan can serve several writes, so a retry on another connection
// needs no second check.
HeadPlan plan_head(const ClientRequest& request, const Target& t, bool has_body) {
    constexpr std::size_t longest = std::numeric_limits<std::uint16_t>::max();
    HeadPlan plan;
    if (!is_http_token(request.method)) {
        plan.refused = "invalid HTTP method";
        return plan;
    }
    plan.own_host = request.headers.contains("host");
    // The fixed characters of the request line and the closing blank line come to 14 (one space,
    // 11 for the version with its line end, 2 for the blank line), so 16 covers them.
    plan.bytes = request.method.size() + t.path.size() + 16;
    if (!plan.own_host) {
        if (t.host_header.size() + 2 > longest) throw std::length_error("field value too large");
        plan.bytes += t.host_header.size() + 8;
    }
    // The names that go out, to find a repeat without making their views again.
    std::array<std::string_view, 64> names;
    std::size_t named = 0;
    // More than 64 headers are never compared here: they count as repeats from the start, which
    // also keeps `names` within its 64 slots.
    plan.repeats = request.headers.size() > names.size();
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
        const auto h = request.headers.at(i);
        if (!is_http_token(h.name)) {
            plan.refused = "invalid HTTP header name";
            return plan;
        }
        if (!is_http_field_value(h.value)) {
            plan.refused = "invalid HTTP header value";
            return plan;
        }
        if (!sendable(h)) continue;
        if (i < 64) plan.sent |= std::uint64_t{1} << i;
        if (!plan.repeats) {
            for (std::size_t k = 0; k < named && !plan.repeats; ++k)
                plan.repeats = names[k].size() == h.name.size() && iequals(names[k], h.name);
            names[named++] = h.name;
        }
        // With the two characters that follow it counted in, a name of 65,533 bytes passes and one
        // of 65,534 throws; the value below has the same bound.
        if (h.name.size() + 2 > longest) throw std::length_error("field name too large");
        if (h.value.size() + 2 > longest) throw std::length_error("field value too large");
        plan.bytes += h.name.size() + h.value.size() + 4;
    }
    if (has_body) {
        if (request.method == "TRACE" && !request.body.empty()) throw std::invalid_argument("invalid request body");
        // An empty POST or PUT still announces its length, as 0, while an empty PATCH goes out
        // without the header.
        plan.content_length = !request.body.empty() || request.method == "OPTIONS" || request.method == "PUT" || request.method == "POST";
        // A Content-Length line takes at most 38: 16 for the name and separator, 20 digits, 2 for
        // the line end.
        plan.bytes += 40;
    }
    return plan;
}

namespace {

// The head of a request whose headers that go out all have names of their own: each in its
// place, sized first and written into room taken once.
void write_head_in_order(std::string& out, const ClientRequest& request, const Target& t, const HeadPlan& plan) {
    using namespace std::string_view_literals;
    const auto& headers = request.headers;
    const std::size_t n = headers.size();
    char digits[24];
    const std::string_view length(
        digits, plan.content_length
                    ? static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, request.body.size()).ptr - digits)
                    : 0);
    // This sum must match the puts below byte for byte, as they check no bounds. GET for /a with
    // the host header h: 3 + 1 + 2 + 11 + 2 = 19, and 9 for the Host line makes 28.
    std::size_t size = request.method.size() + 1 + t.path.size() + " HTTP/1.1\r\n"sv.size() + 2;
    if (!plan.own_host) size += "Host: "sv.size() + t.host_header.size() + 2;
    for (std::size_t i = 0; i < n; ++i) {
        if (!plan.goes_out(headers, i)) continue;
        const auto h = headers.at(i);
        size += h.name.size() + 2 + trimmed_value(h.value).size() + 2;
    }
    if (plan.content_length) size += "Content-Length: "sv.size() + length.size() + 2;
    // Reuses the string's room without filling it first, so the callback has to write all `size`
    // bytes itself.
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        const auto put = [&p](std::string_view s) {
            std::memcpy(p, s.data(), s.size());
            p += s.size();
        };
        put(request.method);
        put(" "sv);
        put(t.path);
        put(" HTTP/1.1\r\n"sv);
        if (!plan.own_host) {
            put("Host: "sv);
            put(t.host_header);
            put("\r\n"sv);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!plan.goes_out(headers, i)) continue;
            const auto h = headers.at(i);
            put(h.name);
            put(": "sv);
            put(trimmed_value(h.value));
            put("\r\n"sv);
        }
        if (plan.content_length) {
            put("Content-Length: "sv);
            put(length);
            put("\r\n"sv);
        }
        put("\r\n"sv);
        return size;
    });
}

}  // namespace

void write_head(std::string& out, const ClientRequest& request, const Target& t, const HeadPlan& plan) {
    using namespace std::string_view_literals;
    if (!plan.repeats) {
        write_head_in_order(out, request, t, plan);
        return;
    }
    out.clear();
    // Only a reservation: an estimate that fell short would cost a reallocation, not a wrong head.
    out.reserve(plan.bytes);
    out.append(request.method).append(" "sv).append(t.path).append(" HTTP/1.1\r\n"sv);
    if (!plan.own_host) out.append("Host: "sv).append(t.host_header).append("\r\n"sv);
    const auto& headers = request.headers;
    const std::size_t n = headers.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!plan.goes_out(headers, i)) continue;
        const auto h = headers.at(i);
        bool seen = false;  // an earlier header of this name has written it with its group
        for (std::size_t k = 0; k < i && !seen; ++k) {
            const auto e = headers.at(k);
            seen = e.name.size() == h.name.size() && iequals(e.name, h.name) && plan.goes_out(headers, k);
        }
        if (seen) continue;
        // Writes the whole group at the place of its first member: headers A, B, a go out as A, a,
        // B, and the later a is then skipped as seen.
        for (std::size_t j = i; j < n; ++j) {
            const auto r = headers.at(j);
            if (j != i && (r.name.size() != h.name.size() || !iequals(r.name, h.name) || !plan.goes_out(headers, j))) continue;
            out.append(r.name).append(": "sv).append(trimmed_value(r.value)).append("\r\n"sv);
        }
    }
    if (plan.content_length) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request.body.size());
        (void)ec;
        out.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
    }
    out.append("\r\n"sv);
}

}  // namespace vorn::core::http
