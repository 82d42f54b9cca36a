#pragma once
// The head of an answer the server writes: the status line, the handler's headers, and the
// framing and connection headers the server adds. No Asio or Beast here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.hpp"

namespace vorn::core::http {

// What the server adds to the handler's headers, in the order it adds it.
struct AnswerHead {
    unsigned version = 11;  // 10 or 11
    unsigned status = 200;
    bool keep = true;  // the connection stays open
    // A Content-Length of this many bytes, after the Connection header (a whole answer) or
    // before it (the answer to HEAD).
    std::optional<std::uint64_t> length;
    bool length_first = false;
    bool chunked = false;  // Transfer-Encoding: chunked, before the Connection header
};

// Whether the head carries a header of that name (headers with an empty name or a line break
// or NUL in them are left out of heads).
bool head_has(const Headers& headers, std::string_view name);

// The head's bytes written straight from the headers, the same bytes Beast writes for them
// (left-out headers as above, values trimmed, the status's reason, the handler's own
// Content-Length replaced by a length given), when none of them needs Beast's editing: no
// Connection or Transfer-Encoding header, no name twice (Beast writes repeats together),
// nothing too long for Beast's fields, at most 32 headers, and a status Beast takes with such a body. False, with
// nothing written, otherwise.
bool append_answer_head(std::string& into, const Headers& headers, const AnswerHead& head);

// The same head as Beast writes it (what the server falls back on).
void append_answer_head_beast(std::string& into, const Headers& headers, const AnswerHead& head);

}  // namespace vorn::core::http
