#include "core/os/rc_block.hpp"


namespace vorn::core::os {

namespace {

struct Line {
    std::size_t begin, end;  // [begin, end) with the line end
    std::string_view content;  // without the line end and a CR before it
    bool has_end;
};

std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        const bool has_end = nl != std::string_view::npos;
        const std::size_t stop = has_end ? nl : text.size();
        std::string_view content = text.substr(pos, stop - pos);
        if (has_end && content.ends_with('\r')) content.remove_suffix(1);
        lines.push_back({pos, has_end ? nl + 1 : text.size(), content, has_end});
        pos = has_end ? nl + 1 : text.size();
    }
    return lines;
}

// The content lines of a block text.
std::vector<std::string_view> contents(std::string_view text) {
    std::vector<std::string_view> out;
    for (const auto& l : split_lines(text)) out.push_back(l.content);
    return out;
}

}  // namespace

std::vector<RcBlockSpan> find_rc_blocks(std::string_view text) {
    std::vector<RcBlockSpan> out;
    const auto lines = split_lines(text);
    constexpr std::size_t none = std::string_view::npos;
    std::size_t open = none;  // where the block being read began
    for (const auto& line : lines) {
        if (line.content == kRcBlockBegin) {
            open = line.begin;
        } else if (line.content == kRcBlockEnd && open != none) {
            RcBlockSpan span{open, line.end};
            // Closing the file without a line end: the line feed before it came with the block.
            if (!line.has_end && span.begin > 0 && text[span.begin - 1] == '\n') --span.begin;
            out.push_back(span);
            open = none;
        }
    }
    return out;
}

std::string without_rc_blocks(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (const auto& b : find_rc_blocks(text)) {
        out.append(text.substr(pos, b.begin - pos));
        pos = b.end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string with_rc_block(std::string_view text, std::string_view block) {
    std::string out = without_rc_blocks(text);
    if (out.empty()) return std::string(block);
    if (out.back() == '\n') return out + std::string(block);
    std::string_view body = block;
    if (body.ends_with('\n')) body.remove_suffix(1);
    return out + "\n" + std::string(body);
}

bool holds_rc_block(std::string_view text, std::string_view block) {
    const auto blocks = find_rc_blocks(text);
    if (blocks.size() != 1) return false;
    auto got = contents(text.substr(blocks[0].begin, blocks[0].end - blocks[0].begin));
    // A block that owns the line feed before it starts with that empty line.
    if (!got.empty() && got.front().empty()) got.erase(got.begin());
    return got == contents(block);
}

}  // namespace vorn::core::os
