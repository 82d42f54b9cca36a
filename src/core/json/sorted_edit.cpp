/*
 * Sets members, and optionally one default member, in the text of a JSON object whose output keeps
 * its keys sorted. An edit first tries splices on text already in the sorted form, then an indexed
 * walk that copies the text, and last a full parse and rewrite. For text that is read before the
 * edit is known, the reader makes an open copy with a slot noted for each member that may be set,
 * and the second append_sorted_edit fills those slots without going back to the source. The merges
 * rely on the edit's set members coming in ascending name order.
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

using detail::append_spliced;
using detail::clear_watched;
using detail::member_splices;
using detail::parsed_read;
using detail::Splice;
using detail::SetMember;
using detail::SortedCopy;

namespace {

// Whether a default member goes in, from where its holders stand: `value_of(name)` gives the
// value text of the first member of that name, or none.
template <class ValueOf>
bool fill_wanted(const DefaultMember& fill, ValueOf&& value_of) {
    // The first holder that is present decides, and later ones are not asked. With holders x and
    // y, x absent and y null gives true, while x holding 1 gives false whatever y holds. With no
    // holder present the default goes in.
    for (std::string_view holder : fill.holders)
        if (const std::optional<bool> is_null = value_of(holder)) return *is_null;
    return true;
}

// Sizes the stack arrays that record where each holder was found. A default member with more
// holders than this rules out both the splices and the walk.
constexpr std::size_t max_holders = 4;

// The members an edit sets, in name order, the default one among them (on until its holders
// say); none where the edit sets more than the walk takes.
struct EditMembers {
    std::array<SetMember, SortedCopy::max_set> members;
    std::size_t count = 0;
    // The value max_set means "not placed", which no stored member can have as its index.
    std::size_t fill_at = SortedCopy::max_set;
    bool walkable = false;

    // The set size has to stay strictly below max_set, because the default member may need one
    // more slot in the array. The stored names and values come from the edit, which has to stay
    // unchanged while they are in use.
    explicit EditMembers(const SortedEdit& edit)
        : walkable(edit.set.size() < SortedCopy::max_set && (!edit.fill || edit.fill->holders.size() <= max_holders)) {
        if (!walkable) return;
        for (const auto& [name, value] : edit.set) {
            // The default goes in just before the first set name that is greater than it. Setting
            // a and c with the default b stores a, b, c and leaves fill_at at 1.
            if (edit.fill && fill_at == SortedCopy::max_set && edit.fill->name < name) {
                fill_at = count;
                members[count++] = {edit.fill->name, edit.fill->value};
            }
            members[count++] = {name, value};
        }
        // No set name was greater than the default one, or nothing is set, so it goes last.
        if (edit.fill && fill_at == SortedCopy::max_set) {
            fill_at = count;
            members[count++] = {edit.fill->name, edit.fill->value};
        }
    }
    [[nodiscard]] std::span<SetMember> to_set() { return {members.data(), count}; }
    // To be asked only when walkable is true: otherwise nothing was stored and fill_at still
    // points past the array.
    [[nodiscard]] bool filled(const SortedEdit& edit) const { return edit.fill && members[fill_at].on; }
};

// The splices that make the edit in a text in the sorted compact form (the default member's
// `on` decided by its holders there); none, with the members as they were, for a text in another
// form.
std::optional<std::vector<Splice>> edit_splices(std::string_view text, const SortedEdit& edit, EditMembers& m) {
    // A failed scan returns before any member's flag is touched.
    auto scanned = scan_object(text);
    if (!scanned) return std::nullopt;
    const std::span<const std::string_view> holders = edit.fill ? edit.fill->holders : std::span<const std::string_view>();
    if (edit.fill) {
        m.members[m.fill_at].on = fill_wanted(*edit.fill, [&](std::string_view holder) -> std::optional<bool> {
            // The scan's first member of that name answers, and its value counts as null only when
            // its text is exactly the four letters.
            for (const ScannedMember& sm : *scanned)
                if (sm.key == holder) return text.substr(sm.value_begin, sm.value_end - sm.value_begin) == "null";
            return std::nullopt;
        });
    }
    // Only members that are on are handed over, still in name order, so a default that is not
    // wanted produces no splice.
    std::array<std::pair<std::string_view, std::string_view>, SortedCopy::max_set> pairs;
    std::size_t on = 0;
    for (const SetMember& sm : m.to_set())
        if (sm.on) pairs[on++] = {sm.name, sm.value};
    auto splices = member_splices(
        text, *scanned, std::span<const std::pair<std::string_view, std::string_view>>(pairs.data(), on), holders);
    // The flag was decided for splices that did not come about, so it goes back to its starting
    // state for the next attempt.
    if (!splices && edit.fill) m.members[m.fill_at].on = true;
    return splices;
}

}  // namespace

// Nothing is appended to out until one of the three ways is known to work, so text that does not
// parse leaves out as it was.
SortedEditMade append_sorted_edit(std::string& out, std::string_view text, const SortedEdit& edit) {
    SortedEditMade made;
    EditMembers m(edit);
    const bool walkable = m.walkable;
    auto& members = m.members;
    const std::size_t fill_at = m.fill_at;
    const std::span<SetMember> to_set = m.to_set();
    const std::span<const std::string_view> holders = edit.fill ? edit.fill->holders : std::span<const std::string_view>();

    if (walkable && edit.sorted_form) {
        if (auto splices = edit_splices(text, edit, m)) {
            append_spliced(out, text, *splices);
            made.outcome = SortedEditMade::Outcome::Spliced;
            made.filled = m.filled(edit);
            return made;
        }
    }

    if (walkable) {
        std::array<std::optional<ScannedMember>, max_holders> found;
        // The positions in found match those in holders, which is how the lookup below gets from a
        // holder's name to its value.
        WatchedMembers watched{holders, std::span(found.data(), holders.size())};
        SortedCopy copy(text, to_set, edit.fill ? &watched : nullptr);
        if (copy.index()) {
            if (edit.fill) {
                // This has to stand between index() and write(): the first fills found, and the
                // second needs the default member's flag settled.
                members[fill_at].on = fill_wanted(*edit.fill, [&](std::string_view holder) -> std::optional<bool> {
                    const std::size_t k = static_cast<std::size_t>(std::find(holders.begin(), holders.end(), holder) - holders.begin());
                    if (!found[k]) return std::nullopt;
                    return text.substr(found[k]->value_begin, found[k]->value_end - found[k]->value_begin) == "null";
                });
            }
            copy.write(out);
            made.outcome = SortedEditMade::Outcome::Walked;
            made.filled = edit.fill && members[fill_at].on;
            return made;
        }
    }

    auto doc = parse(text);
    if (!doc) return made;
    std::size_t room = text.size();
    // The 4 covers two quotes, a colon and a comma for each member.
    for (const auto& [name, value] : edit.set) room += name.size() + value.size() + 4;
    if (edit.fill) room += edit.fill->name.size() + edit.fill->value.size() + 4;
    made = edit_value(*doc, edit);
    out.reserve(out.size() + std::max<std::size_t>(128, room));
    // A document that is not an object comes through here as well: it is written out unedited in
    // the sorted style, and the outcome says NotObject.
    write_to(out, *doc, Style::Sorted);
    return made;
}

SortedEditMade edit_value(Value& doc, const SortedEdit& edit) {
    SortedEditMade made;
    if (!doc.is_object()) {
        made.outcome = SortedEditMade::Outcome::NotObject;
        return made;
    }
    // Decided before any member is set, since the edit may itself set a holder. If holder x is
    // absent and the edit sets x to 1, the default still goes in.
    const bool fill = edit.fill && fill_wanted(*edit.fill, [&](std::string_view holder) -> std::optional<bool> {
        const Value* v = doc.find(holder);
        if (!v) return std::nullopt;
        return v->is_null();
    });
    const auto set = [&](std::string_view name, std::string_view value) {
        auto parsed = parse(value);
        // A value text that does not parse is stored as null instead of stopping the edit.
        doc.set(name, parsed ? std::move(*parsed) : Value());
    };
    for (const auto& [name, value] : edit.set) set(name, value);
    if (fill) set(edit.fill->name, edit.fill->value);
    made.outcome = SortedEditMade::Outcome::Parsed;
    made.filled = fill;
    return made;
}

SortedEditMade edit_sorted(std::string& text, const SortedEdit& edit) {
    EditMembers m(edit);
    if (m.walkable && edit.sorted_form) {
        if (auto splices = edit_splices(text, edit, m)) {
            // Working from the last splice to the first keeps the earlier offsets valid: replacing
            // at 20 moves nothing at 5.
            for (auto s = splices->rbegin(); s != splices->rend(); ++s) text.replace(s->at, s->erase, s->insert);
            SortedEditMade made;
            made.outcome = SortedEditMade::Outcome::Spliced;
            made.filled = m.filled(edit);
            return made;
        }
    }
    SortedEdit rest = edit;
    rest.sorted_form = false;  // the splice was tried
    std::string out;
    // The result is built in a separate string because text is still being read as the source. It
    // replaces text for every outcome but NotJson, so on that one the caller's string is
    // unchanged.
    const SortedEditMade made = append_sorted_edit(out, text, rest);
    if (made.outcome != SortedEditMade::Outcome::NotJson) text = std::move(out);
    return made;
}

TopLevelRead read_top_level_members(std::string_view text, WatchedMembers& watched, const SortedEdit& shape) {
    TopLevelRead read;
    clear_watched(watched);
    const std::span<const std::string_view> holders =
        shape.fill ? shape.fill->holders : std::span<const std::string_view>();
    constexpr std::size_t max_watched = 8;
    // Strictly fewer set members than max_open leaves a slot for the default one. The found span
    // must match the names one for one, because results are copied back by position.
    const bool walkable = shape.set.size() < OpenSortedCopy::max_open && holders.size() <= max_holders &&
                          watched.names.size() <= max_watched && watched.found.size() == watched.names.size();
    if (walkable) {
        // The members to open in name order, the default one among them.
        std::array<SetMember, OpenSortedCopy::max_open> members;
        std::size_t count = 0;
        std::size_t fill_at = OpenSortedCopy::max_open;
        for (const auto& set : shape.set) {
            if (shape.fill && fill_at == OpenSortedCopy::max_open && shape.fill->name < set.first) {
                fill_at = count;
                members[count++] = {shape.fill->name, {}, false};
            }
            members[count++] = {set.first, {}, false};
        }
        if (shape.fill && fill_at == OpenSortedCopy::max_open) {
            fill_at = count;
            members[count++] = {shape.fill->name, {}, false};
        }
        // The caller's names and the holders, watched in the same walk.
        std::array<std::string_view, max_watched + max_holders> names;
        std::array<std::optional<ScannedMember>, max_watched + max_holders> found;
        // The caller's names take the first positions and the holders follow, so with 3 watched
        // names the second holder is at index 4.
        std::copy(watched.names.begin(), watched.names.end(), names.begin());
        std::copy(holders.begin(), holders.end(), names.begin() + static_cast<std::ptrdiff_t>(watched.names.size()));
        const std::size_t all = watched.names.size() + holders.size();
        WatchedMembers both{std::span(names.data(), all), std::span(found.data(), all), false, watched.within,
                            watched.within_of};
        OpenSortedCopy open;
        SortedCopy copy(text, std::span<SetMember>(members.data(), count), &both);
        if (copy.index()) {
            copy.note_slots(open.open.data());
            copy.write(open.bytes);
            open.count = count;
            // Slot k of the open copy belongs to members[k], so the names carry over by index.
            for (std::size_t k = 0; k < count; ++k) open.open[k].name = members[k].name;
            if (shape.fill) {
                // The answer is kept with the copy, because the later edit has only the copy and
                // can no longer look up the holders.
                open.fill_open = fill_wanted(*shape.fill, [&](std::string_view holder) -> std::optional<bool> {
                    const std::size_t k = watched.names.size() +
                                          static_cast<std::size_t>(std::find(holders.begin(), holders.end(), holder) - holders.begin());
                    if (!found[k]) return std::nullopt;
                    return text.substr(found[k]->value_begin, found[k]->value_end - found[k]->value_begin) == "null";
                });
            }
            std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(watched.names.size()), watched.found.begin());
            bool repeated = both.repeated;
            if (repeated) {
                // Whether one of the caller's names was the repeated one (a repeated holder
                // matters to none of the caller's readings): a scan of those alone.
                repeated = false;
                std::array<std::optional<ScannedMember>, max_watched> again;
                WatchedMembers mine{watched.names, std::span(again.data(), watched.names.size())};
                // A scan that fails counts as a repeat, which sends the reading to the parser.
                if (!scan_members(text, mine) || mine.repeated) repeated = true;
            }
            watched.repeated = repeated;
            // Stored before the check on repeats, so the open copy is also passed along when the
            // watched members have to be read by parsing.
            read.open = std::move(open);
            if (!repeated) {
                read.way = TopLevelRead::Way::Scanned;
                return read;
            }
        }
    }
    return parsed_read(text, watched, std::move(read));
}

// Gives none, with out untouched, when the edit names a member that was not opened. This holds for
// the default member's name even if the default would not go in.
std::optional<SortedEditMade> append_sorted_edit(std::string& out, const OpenSortedCopy& copy, const SortedEdit& edit) {
    // The value each open member gets; none: left as the text has it.
    std::array<std::optional<std::string_view>, OpenSortedCopy::max_open> values;
    for (const auto& [name, value] : edit.set) {
        std::size_t k = 0;
        while (k < copy.count && copy.open[k].name != name) ++k;
        if (k == copy.count) return std::nullopt;
        values[k] = value;
    }
    bool filled = false;
    if (edit.fill) {
        std::size_t k = 0;
        while (k < copy.count && copy.open[k].name != edit.fill->name) ++k;
        if (k == copy.count) return std::nullopt;
        // A value the edit sets for the same name wins over the default.
        if (copy.fill_open && !values[k]) {
            values[k] = edit.fill->value;
            filled = true;
        }
    }
    std::size_t size = copy.bytes.size();
    for (std::size_t k = 0; k < copy.count; ++k)
        if (values[k]) size += values[k]->size() + copy.open[k].name.size() + 4;
    out.reserve(out.size() + size);
    // A missing member goes in at its place with a comma before it when a member comes before it.
    // One that goes in first in the object (its place right after the "{") has the member that
    // follows it in the copy take a comma.
    std::size_t at = 0;
    bool set_before = false;    // a missing member went in before this place
    bool comma_next = false;    // the copy's next member follows a member put in first
    const auto copy_to = [&](std::size_t end) {
        // Returning here without clearing comma_next matters when two missing members share the
        // place after the brace: the comma is still owed to the member that follows both.
        if (end == at) return;
        // A quote here starts a member, while a closing brace means the object was empty. Putting
        // a:2 into {"b":1} gives {"a":2,"b":1}, and into {} gives {"a":2}.
        if (comma_next && copy.bytes[at] == '"') out += ',';
        comma_next = false;
        out.append(copy.bytes, at, end - at);
        at = end;
    };
    // The slots have to come in ascending offsets, as name order in a sorted copy gives, since
    // copy_to cannot go back.
    for (std::size_t k = 0; k < copy.count; ++k) {
        const OpenSortedCopy::Open& m = copy.open[k];
        if (!values[k]) continue;
        copy_to(m.at);
        if (m.present) {
            out += *values[k];
            // Skips the old value's bytes; the key and colon before them were already copied.
            at = m.at + m.size;
            continue;
        }
        const bool after = m.after_member || set_before;
        if (after) out += ',';
        else comma_next = true;
        append_quoted(out, m.name);
        out += ':';
        out += *values[k];
        set_before = true;
    }
    copy_to(copy.bytes.size());
    SortedEditMade made;
    made.outcome = SortedEditMade::Outcome::Walked;
    made.filled = filled;
    return made;
}

}  // namespace vorn::core::json
