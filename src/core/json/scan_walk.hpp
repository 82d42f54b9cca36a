#pragma once
// What the member scan, the splices and the sorted copies of "core/json/scan.hpp" share; for
// core/json alone.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/scan.hpp"
#include "core/json/write.hpp"

namespace vorn::core::json::detail {

// Notes one top-level member for `watched`.
void note_watched(WatchedMembers& watched, const ScannedMember& m);
void clear_watched(WatchedMembers& watched);
// The read left to the full parse: nothing watched, the tree (or not JSON).
TopLevelRead parsed_read(std::string_view text, WatchedMembers& watched, TopLevelRead read);

// One edit of a text: `erase` bytes at `at` give way to `insert`.
struct Splice {
    std::size_t at = 0;
    std::size_t erase = 0;
    std::string insert;
};

// The edits, in ascending order of position, that set `members` (pairs of name and JSON text)
// in a text in the sorted compact form (see set_sorted_members), from its scanned members.
template <class Pair>
std::optional<std::vector<Splice>> member_splices(std::string_view text, const std::vector<ScannedMember>& members_read,
                                                  std::span<const Pair> members,
                                                  std::span<const std::string_view> watched) {
    const std::vector<ScannedMember>* scanned = &members_read;
    // The compact form: "{", members `"key":value` joined by ",", "}", keys in order.
    std::size_t expected_begin = 1;
    std::string_view previous_key;
    for (std::size_t k = 0; k < scanned->size(); ++k) {
        const ScannedMember& m = (*scanned)[k];
        const std::size_t begin = static_cast<std::size_t>(m.key.data() - text.data()) - 1;
        if (begin != expected_begin || m.value_begin != begin + m.key.size() + 3 || text[m.value_begin - 1] != ':')
            return std::nullopt;
        if (k > 0 && m.key < previous_key) return std::nullopt;
        if (k > 0 && m.key == previous_key) {
            for (const auto& set : members)
                if (set.first == m.key) return std::nullopt;
            for (std::string_view w : watched)
                if (w == m.key) return std::nullopt;
        }
        previous_key = m.key;
        expected_begin = m.value_end + 1;
        if (k + 1 < scanned->size() && text[m.value_end] != ',') return std::nullopt;
    }
    if (text.empty() || text.front() != '{' || (scanned->empty() ? text != "{}" : expected_begin != text.size()))
        return std::nullopt;

    auto append_member = [](std::string& out, const Pair& set) {
        append_quoted(out, set.first);
        out += ':';
        out += set.second;
    };
    std::vector<Splice> splices;
    std::size_t next = 0;
    for (const ScannedMember& m : *scanned) {
        const std::size_t begin = static_cast<std::size_t>(m.key.data() - text.data()) - 1;
        std::string before;
        while (next < members.size() && members[next].first < m.key) {
            append_member(before, members[next++]);
            before += ',';
        }
        if (!before.empty()) splices.push_back({begin, 0, std::move(before)});
        if (next < members.size() && members[next].first == m.key) {
            std::string replaced;
            append_member(replaced, members[next++]);
            splices.push_back({begin, m.value_end - begin, std::move(replaced)});
        }
    }
    if (next < members.size()) {
        std::string after;
        for (bool first = scanned->empty(); next < members.size(); first = false) {
            if (!first) after += ',';
            append_member(after, members[next++]);
        }
        splices.push_back({text.size() - 1, 0, std::move(after)});
    }
    return splices;
}

// Appends `text` with `splices` made in it.
void append_spliced(std::string& out, std::string_view text, const std::vector<Splice>& splices);

}  // namespace vorn::core::json::detail
