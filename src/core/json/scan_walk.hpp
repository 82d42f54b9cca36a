#pragma once
// What the splices, the sorted copies and the sorted edits of "core/json/scan.hpp" share, and
// the ways of making a copy that the calls there try in turn (each one on its own, for core/json
// and its tests alone). The scan's own steps they take are declared with the scan.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/scan.hpp"
#include "core/json/write.hpp"

namespace vorn::core::json {

// The text of an object written in the sorted compact form (no white space, keys in ascending
// byte order) with the given top-level members set (name and JSON text, names in ascending
// order): a member that is there gets the new value, a missing one goes in its place in the
// order; every other byte is kept, so the result is what the sorted writer gives for the edited
// value. None when the scan fails, the keys are not in order, or a member to set or to watch is
// there more than once; callers then take the full parse.
std::optional<std::string> set_sorted_members(std::string_view text,
                                              std::span<const std::pair<std::string_view, std::string>> members,
                                              std::span<const std::string_view> watched = {});

// The same edit made in `text` itself (no second copy of a large text); false, with `text` as it
// was, where set_sorted_members gives none.
bool set_sorted_members_in_place(std::string& text,
                                 std::span<const std::pair<std::string_view, std::string>> members,
                                 std::span<const std::string_view> watched = {});

// Appends to `out` the text the sorted compact writer gives for the parsed `text` (an object)
// once its first top-level member `name` holds the JSON text `value` (as the writer writes it),
// without building the tree: members are put in order from where they stand, strings without an
// escape, numbers and literals are copied as they are. False, with `out` as it was, where the text
// is not one valid object, has no top-level `name`, or holds what is left to the full parse (a key
// with an escape, a number with an exponent or of more than 300 characters, deep nesting).
// With `watched`, its members are noted in the same walk (complete only when the copy is made).
// (append_sorted_set_member: this walk, else the full parse.)
bool append_sorted_with_member(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                               WatchedMembers* watched = nullptr);

// The same copy, made from the shape of the last text where this one has it; `shape` is kept
// up to date. The bytes written are always those append_sorted_with_member writes.
bool append_sorted_with_member(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                               WatchedMembers* watched, SortedShape& shape);

// That copy made from the shape alone: false, with `out` as it was and the shape kept, where the
// text does not have the shape of the last one (nothing else is tried).
bool append_sorted_from_shape(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                              WatchedMembers* watched, SortedShape& shape);

}  // namespace vorn::core::json

namespace vorn::core::json::detail {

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

// The walk of append_sorted_with_member that keeps the text's shape in `shape` (the shape itself
// not tried).
bool walk_keeping_shape(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                        WatchedMembers* watched, SortedShape& shape);
// The full parse of append_sorted_set_member: `text` parsed, its first top-level `name` set to
// the parsed `value` and the tree written sorted to `out`.
SortedSetMember parsed_set_member(std::string& out, std::string_view text, std::string_view name,
                                  std::string_view value);

}  // namespace vorn::core::json::detail
