/*
 * Makes the sorted copy with one member set, without keeping a shape. The walk by `SortedCopy` is
 * tried first, and it writes nothing unless the text indexes and the member is there. When it
 * declines, the text is parsed into a tree, the member's value is replaced and the tree is written
 * sorted.
 */
#include "core/json/scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/json/parse.hpp"
#include "core/json/scan_walk.hpp"
#include "core/json/sorted_copy.hpp"
#include "core/json/write.hpp"
#include "core/text/utf8.hpp"

namespace vorn::core::json {

using detail::clear_watched;
using detail::SetMember;
using detail::SortedCopy;

bool append_sorted_with_member(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                               WatchedMembers* watched) {
    if (watched) clear_watched(*watched);
    SetMember set[] = {{name, value}};
    SortedCopy copy(text, set, watched);
    if (!copy.index() || !copy.found(0)) return false;
    copy.write(out);
    return true;
}

SortedSetMember append_sorted_set_member(std::string& out, std::string_view text, std::string_view name,
                                         std::string_view value, WatchedMembers* watched) {
    if (append_sorted_with_member(out, text, name, value, watched)) {
        SortedSetMember made;
        made.outcome = SortedSetMember::Outcome::Walked;
        return made;
    }
    return detail::parsed_set_member(out, text, name, value);
}

SortedSetMember detail::parsed_set_member(std::string& out, std::string_view text, std::string_view name,
                                          std::string_view value) {
    SortedSetMember made;
    auto doc = parse(text);
    if (!doc) return made;
    // The tree is handed to the result before the member is looked up, so a `NoMember` outcome
    // carries it unchanged.
    made.tree = std::move(*doc);
    Value* member = made.tree->is_object() ? made.tree->find(name) : nullptr;
    // Without a member the value is not parsed, and the default `expected` counts as a success, so
    // the test below needs `!member` too.
    auto parsed_value = member ? parse(value) : std::expected<Value, ParseError>();
    if (!member || !parsed_value) {
        made.outcome = SortedSetMember::Outcome::NoMember;
        return made;
    }
    *member = std::move(*parsed_value);
    out.reserve(out.size() + std::max<std::size_t>(128, text.size() + value.size()));
    write_to(out, *made.tree, Style::Sorted);
    made.outcome = SortedSetMember::Outcome::Parsed;
    return made;
}

}  // namespace vorn::core::json
