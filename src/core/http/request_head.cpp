/*
 * Reads simple HTTP/1.x request heads straight from a buffer and decides from a set of header
 * fields how the request's body is framed. The reader accepts only a narrow, strictly written form
 * and returns nothing for the rest, including a head that is not complete yet. The framing check
 * works on a Headers object alone and answers with a status and reason when the fields contradict
 * each other or the version. Both compare a short key of the field name first and the name itself
 * only when the key matches, since different names may share a key.
 */
#include "core/http/request_head.hpp"

#include "core/text/words.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vorn::core::http {

namespace {

// Single bits, so that one table entry can put a byte in several classes.
enum : unsigned char { name_byte = 1, value_byte = 2, target_byte = 4, method_byte = 8 };

// Built at compile time. 'A' gets all four bits, 'a' all but the method bit, and a space only the
// value bit. Control bytes other than tab, DEL and everything from 0x80 up stay 0 and belong to no
// class. Names take letters, digits, '-', '_' and '.', so a name with another character is not
// plain.
constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0x21; c < 0x7F; ++c) t[c] = value_byte | target_byte;
    t[' '] = t['\t'] = value_byte;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] |= name_byte | method_byte;
    for (int c = 'a'; c <= 'z'; ++c) t[c] |= name_byte;
    for (int c = '0'; c <= '9'; ++c) t[c] |= name_byte;
    t['-'] |= name_byte;
    t['_'] |= name_byte;
    t['.'] |= name_byte;
    return t;
}();

// The cast matters where char is signed: a byte such as 0xE9 would otherwise be a negative index.
bool is(char c, unsigned char what) { return (byte_classes[static_cast<unsigned char>(c)] & what) != 0; }

// Whether every byte of [p, p + n) is one of `what`. Eight bytes are looked at together first:
// a word with no byte below `low` and none from DEL up holds only such bytes when `what` takes
// every byte from `low` to '~' (a word with another is looked at byte by byte).
bool all_are(const char* p, std::size_t n, unsigned char what, unsigned char low) {
    namespace words = text::words;
    // Adding one lifts DEL (0x7F) to 0x80, where the high-bit mask catches it. A tab in a value
    // lies below 0x20, so its word is passed to the bytewise test, which accepts it.
    return words::all_bytes(
        p, n, [low](std::uint64_t w) { return words::bytes_below(w, low) | words::high_bytes(w) | ((w + words::ones) & words::highs); },
        [what](char c) { return is(c, what); });
}

constexpr std::size_t most_head_bytes = 32u * 1024u;

// The names whose fields change how Beast reads the message, by the key they are looked for with.
constexpr std::uint32_t length_key = name_key("content-length"), connection_key = name_key("connection"),
                        transfer_key = name_key("transfer-encoding"), upgrade_key = name_key("upgrade"),
                        proxy_key = name_key("proxy-connection"), expect_key = name_key("expect");

}  // namespace

// Returns nothing as soon as the head leaves the plain form. The method and target are views into
// `bytes`, so the buffer must outlive them. Fields are added as they are read: a refusal further
// on leaves those already added in `headers`.
std::optional<PlainRequestHead> read_plain_request_head(std::string_view bytes, std::size_t header_limit,
                                                        Headers& headers, bool whole_body) {
    // Nothing past this bound is looked at, so a head that does not end within it is refused like
    // an incomplete one.
    const std::size_t room = std::min({bytes.size(), header_limit, most_head_bytes});
    const char* const begin = bytes.data();
    const char* const end = begin + room;
    const char* p = begin;
    PlainRequestHead head;
    // Marks where this head's fields begin, so that grouping leaves earlier entries alone.
    const std::size_t first = headers.size();
    RepeatWatch repeats;

    // The request line.
    while (p != end && is(*p, method_byte)) ++p;
    // Refuses an empty method, one that fills the whole room, and one broken off by a byte other
    // than a space, such as a lower-case letter.
    if (p == begin || p == end || *p != ' ') return std::nullopt;
    head.method = std::string_view(begin, static_cast<std::size_t>(p - begin));
    const char* const target = ++p;
    p = static_cast<const char*>(std::memchr(target, ' ', static_cast<std::size_t>(end - target)));
    if (p == nullptr || p == target || !all_are(target, static_cast<std::size_t>(p - target), target_byte, 0x21))
        return std::nullopt;
    head.target = std::string_view(target, static_cast<std::size_t>(p - target));
    ++p;
    // Ten bytes are "HTTP/1.1" with its line end, so the comparison covers both at once.
    if (end - p < 10) return std::nullopt;
    const std::string_view version(p, 10);
    if (version == "HTTP/1.1\r\n") head.version = 11;
    else if (version == "HTTP/1.0\r\n") head.version = 10;
    else return std::nullopt;
    p += 10;

    // The fields, up to the blank line.
    for (;;) {
        if (end - p < 2) return std::nullopt;
        if (p[0] == '\r') {
            if (p[1] != '\n') return std::nullopt;
            p += 2;
            break;
        }
        const char* const name = p;
        // The search may run past the end of a line that has no colon. The name then contains
        // '\r', which is no name byte, and is refused below.
        p = static_cast<const char*>(std::memchr(name, ':', static_cast<std::size_t>(end - name)));
        if (p == nullptr || p == name) return std::nullopt;
        unsigned char all = name_byte;
        // The bit survives only if each byte of the name has it, which saves a branch per byte. A
        // space before the colon clears it too.
        for (const char* c = name; c != p; ++c) all &= byte_classes[static_cast<unsigned char>(*c)];
        if (all == 0) return std::nullopt;
        const std::string_view field(name, static_cast<std::size_t>(p - name));
        ++p;
        while (p != end && (*p == ' ' || *p == '\t')) ++p;
        const char* const value = p;
        p = static_cast<const char*>(std::memchr(value, '\r', static_cast<std::size_t>(end - value)));
        if (p == nullptr || !all_are(value, static_cast<std::size_t>(p - value), value_byte, 0x20)) return std::nullopt;
        // The line's end, and a next line that does not continue this one.
        if (end - p < 3 || p[1] != '\n' || p[2] == ' ' || p[2] == '\t') return std::nullopt;
        const char* last = p;
        while (last != value && (last[-1] == ' ' || last[-1] == '\t')) --last;
        const std::string_view text(value, static_cast<std::size_t>(last - value));
        // Steps over the line end to the next line's first byte, which the check above has shown
        // to be there.
        p += 2;

        const std::uint32_t key = name_key(field);
        if (key == length_key && iequals(field, "content-length")) {
            // A second length, even an equal one, is refused. Eighteen digits stay below 10^18, so
            // the sum below cannot overflow 64 bits.
            if (head.length || text.empty() || text.size() > 18) return std::nullopt;
            std::uint64_t n = 0;
            for (const char c : text) {
                if (c < '0' || c > '9') return std::nullopt;
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            head.length = n;
        } else if (key == connection_key && iequals(field, "connection")) {
            // Only a lone token passes; a list such as "keep-alive, upgrade" is not plain.
            if (!iequals(text, "close") && !iequals(text, "keep-alive")) return std::nullopt;
        } else if ((key == transfer_key && iequals(field, "transfer-encoding")) ||
                   (key == upgrade_key && iequals(field, "upgrade")) ||
                   (key == proxy_key && iequals(field, "proxy-connection")) ||
                   (key == expect_key && iequals(field, "expect"))) {
            return std::nullopt;
        }
        // Repeats are watched by key, so two names with one key can raise a false alarm. That
        // costs only an unneeded grouping.
        repeats.saw(key);
        headers.add(field, text);
    }
    head.size = static_cast<std::size_t>(p - begin);
    // Beast takes a head only when its blank line ends within the limit, a byte to spare.
    if (head.size >= header_limit) return std::nullopt;
    // Counts against the whole buffer, not the bounded room: a head of 120 bytes with a length of
    // 30 needs 150 bytes. The head lies within the buffer, so the subtraction cannot wrap.
    if (whole_body && head.length && bytes.size() - head.size < *head.length) return std::nullopt;
    if (repeats.maybe_repeats()) headers.group_repeats(first);
    return head;
}

namespace {

constexpr std::uint32_t host_key = name_key("host");

// The elements of a field's comma-separated list, white space around them cut and empty ones
// skipped, handed to `each` until it returns false.
template <class Each>
void for_each_element(std::string_view list, Each&& each) {
    // For "a, ,b" the calls are for "a" and "b". Without a comma, substr takes the whole rest and
    // the loop ends after it.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element = trimmed_value(list.substr(0, comma));
        if (!element.empty() && !each(element)) return;
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

// Gathers what all the fields say before judging, because a field may come several times and in
// any order. The first rule broken decides the answer.
RequestFraming request_framing(const Headers& headers, unsigned version) noexcept {
    RequestFraming out;
    bool close = false, keep_alive = false;
    std::size_t hosts = 0, codings = 0, chunkeds = 0;
    bool last_chunked = false;
    bool any_coding_field = false, any_length = false, bad_length = false;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::uint32_t key = headers.name_key_at(i);
        if (key != host_key && key != connection_key && key != transfer_key && key != length_key) continue;
        const HeaderView h = headers.at(i);
        if (key == host_key && iequals(h.name, "host")) {
            ++hosts;
        } else if (key == connection_key && iequals(h.name, "connection")) {
            for_each_element(h.value, [&](std::string_view token) {
                if (iequals(token, "close")) close = true;
                else if (iequals(token, "keep-alive")) keep_alive = true;
                return true;
            });
        } else if (key == transfer_key && iequals(h.name, "transfer-encoding")) {
            any_coding_field = true;
            // The counters run on across repeated fields, so last_chunked tells of the last coding
            // overall. "gzip, chunked" ends as 501, "chunked, gzip" as 400.
            for_each_element(h.value, [&](std::string_view coding) {
                ++codings;
                last_chunked = iequals(coding, "chunked");
                if (last_chunked) ++chunkeds;
                return true;
            });
        } else if (key == length_key && iequals(h.name, "content-length")) {
            bool empty = true;
            for_each_element(h.value, [&](std::string_view text) {
                empty = false;
                std::uint64_t n = 0;
                for (const char c : text) {
                    const auto digit = static_cast<std::uint64_t>(c - '0');
                    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5
                    // gives exactly UINT64_MAX and passes, while a 6 is refused.
                    if (c < '0' || c > '9' || n > (UINT64_MAX - digit) / 10) {
                        bad_length = true;
                        return false;
                    }
                    n = n * 10 + digit;
                }
                // Equal repeats such as "5, 5" are accepted as one length; "5, 6" is not.
                if (any_length && n != length) bad_length = true;
                any_length = true;
                length = n;
                return !bad_length;
            });
            // A field with no element at all, such as an empty value or a lone comma, gives no
            // length and counts as malformed.
            if (empty) bad_length = true;
        }
    }
    const auto refuse = [&](int status, std::string_view reason) {
        out.refused = status;
        out.reason = reason;
        return out;
    };
    if (any_coding_field) {
        if (version < 11) return refuse(400, "malformed request: transfer-encoding in an HTTP/1.0 request");
        if (any_length || bad_length) return refuse(400, "malformed request: both transfer-encoding and content-length");
        // Chunked once and last: the body's end is known (codings before it are not decoded
        // here); anything else leaves the body's end to guesswork.
        if (codings == 0 || !last_chunked || chunkeds != 1)
            return refuse(400, "malformed request: transfer-encoding other than chunked");
        if (codings != 1) return refuse(501, "transfer coding not implemented");
    }
    if (bad_length) return refuse(400, "malformed request: content-length values differ");
    if (hosts > 1) return refuse(400, "malformed request: more than one host");
    if (hosts == 0 && version >= 11) return refuse(400, "malformed request: no host");
    // From HTTP/1.1 on a connection persists unless told to close; before that it must ask for
    // keep-alive. If both tokens are present, close wins.
    out.keep_alive = version >= 11 ? !close : keep_alive && !close;
    // Any transfer-encoding that gets this far is a single "chunked".
    out.chunked = any_coding_field;
    return out;
}

}  // namespace vorn::core::http
