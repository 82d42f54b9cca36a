/*
 * Applies computed splices to JSON text, either into a new string or in place. Both public
 * functions scan the object, have the member splices worked out from that scan, and then apply
 * them; if either step gives none, they report failure and leave the text alone.
 */
#include "core/json/scan.hpp"

#include "core/json/scan_walk.hpp"

namespace vorn::core::json {

namespace detail {

// Splices must be in ascending order and must not overlap, since one cursor runs forward through
// the text. For {"a":1}, a splice at 5 that erases 1 and inserts 22 copies the first 5 bytes, adds
// 22 and resumes at 6, giving {"a":22}. The text must not be a view into out, whose buffer may
// move.
void append_spliced(std::string& out, std::string_view text, const std::vector<Splice>& splices) {
    std::size_t size = text.size();
    for (const Splice& s : splices) size = size - s.erase + s.insert.size();
    out.reserve(out.size() + size);
    std::size_t at = 0;
    for (const Splice& s : splices) {
        out.append(text.substr(at, s.at - at));
        out += s.insert;
        at = s.at + s.erase;
    }
    out.append(text.substr(at));
}

}  // namespace detail

namespace {

using detail::append_spliced;
using detail::member_splices;
using detail::Splice;

std::optional<std::vector<Splice>> sorted_member_splices(
    std::string_view text, std::span<const std::pair<std::string_view, std::string>> members,
    std::span<const std::string_view> watched) {
    auto scanned = scan_object(text);
    if (!scanned) return std::nullopt;
    return member_splices(text, *scanned, members, watched);
}

}  // namespace

std::optional<std::string> set_sorted_members(std::string_view text,
                                              std::span<const std::pair<std::string_view, std::string>> members,
                                              std::span<const std::string_view> watched) {
    auto splices = sorted_member_splices(text, members, watched);
    if (!splices) return std::nullopt;
    std::string out;
    append_spliced(out, text, *splices);
    return out;
}

bool set_sorted_members_in_place(std::string& text, std::span<const std::pair<std::string_view, std::string>> members,
                                 std::span<const std::string_view> watched) {
    auto splices = sorted_member_splices(text, members, watched);
    if (!splices) return false;
    // Goes from the back so that a change in length never shifts a splice still to be applied.
    for (auto s = splices->rbegin(); s != splices->rend(); ++s) text.replace(s->at, s->erase, s->insert);
    return true;
}

}  // namespace vorn::core::json
