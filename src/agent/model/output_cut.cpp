#include "agent/model/output_cut.hpp"

#include <algorithm>

#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace {

struct Shares {
    std::size_t head;
    std::size_t tail;
};

Shares shares_for(std::size_t max_chars) {
    std::size_t budget = max_chars > 280 ? max_chars - 280 : 0;
    budget = std::max<std::size_t>(budget, 64);
    std::size_t head = 2 * budget / 3;
    std::size_t tail = std::max<std::size_t>(budget - head, 16);
    return {head, tail};
}

std::string marker(std::uint64_t omitted, std::uint64_t lines) {
    return "\n\n…[omitted ~" + std::to_string(omitted) + " chars / ~" + std::to_string(lines) +
           " lines]…\n续读请用 sed -n 'START,ENDp' FILE 或 head/tail，不要再次 cat 整文件。\n"
           "To continue, use sed -n 'START,ENDp' FILE or head/tail — do not cat the whole file again.\n\n";
}

}  // namespace

std::uint64_t count_lines(std::string_view text) {
    std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

CutText truncate_output(std::string_view text, std::size_t max_chars) {
    std::size_t chars = core::text::scalar_count(text);
    if (chars <= max_chars) return {std::string(text), false};
    Shares s = shares_for(max_chars);
    std::string_view head = core::text::first_scalars(text, s.head);
    std::string_view tail = core::text::last_scalars(text, s.tail);
    std::size_t kept = core::text::scalar_count(head) + core::text::scalar_count(tail);
    std::uint64_t omitted = chars > kept ? chars - kept : 0;
    return {std::string(head) + marker(omitted, count_lines(text)) + std::string(tail), true};
}

CutText truncate_output_parts(std::string_view head_bytes, std::string_view tail_bytes, std::uint64_t total_chars,
                              std::uint64_t total_lines, std::size_t max_chars) {
    if (total_chars <= max_chars) return {std::string(head_bytes) + std::string(tail_bytes), false};
    Shares s = shares_for(max_chars);
    std::string_view head = core::text::first_scalars(head_bytes, s.head);
    std::string_view tail = core::text::last_scalars(tail_bytes, s.tail);
    std::size_t kept = core::text::scalar_count(head) + core::text::scalar_count(tail);
    std::uint64_t omitted = total_chars > kept ? total_chars - kept : 0;
    return {std::string(head) + marker(omitted, total_lines) + std::string(tail), true};
}

}  // namespace vorn::agent
