#pragma once
// Reading and editing a few top-level members of a JSON object without parsing the rest: the
// scan walks the text as `parse` would accept it (nesting limit, strings, numbers, literals,
// white space) and notes where each top-level member's value stands, so a caller can splice a
// new value into the original bytes or parse one value alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/parse.hpp"

namespace vorn::core::json {

struct ScannedMember {
    std::string_view key;  // as written (the scan gives up on keys with escapes)
    std::size_t value_begin = 0;
    std::size_t value_end = 0;  // one past the value's last byte
};

// The top-level members of a text that is one JSON object, in their order. None when the text
// is not an object, is not valid JSON, nests deeper than `depth_limit`, or has a top-level key
// with an escape; callers then take the full parse.
std::optional<std::vector<ScannedMember>> scan_object(std::string_view text, int depth_limit = max_depth);

// Top-level members a caller looks for: the first member of each of `names` is noted in `found`
// (same index; none where it is missing), and `repeated` tells whether one of them is there more
// than once.
struct WatchedMembers {
    std::span<const std::string_view> names;
    std::span<std::optional<ScannedMember>> found;  // as many as `names`
    bool repeated = false;
    // With `within`, the walks of the sorted copy also note the members of the first top-level
    // member `names[within_of]` where that one is an object (the first of each name there).
    WatchedMembers* within = nullptr;
    std::size_t within_of = 0;
};

// The watched members of a text, in one walk that gathers nothing else. False where scan_object
// gives none.
bool scan_members(std::string_view text, WatchedMembers& watched);

// The sorted compact copy of an object made once for edits to come, with the members those edits
// set left open: each edit is then a copy of its bytes with the values put in (no walk).
struct OpenSortedCopy {
    static constexpr std::size_t max_open = 4;
    struct Open {
        std::string_view name;  // the edit's name (static texts: the copy keeps the view)
        std::size_t at = 0;     // where its value stands in `bytes`, or where the member goes in
        std::size_t size = 0;   // the value's bytes there (0 where the object has no such member)
        bool present = false;
        bool after_member = false;  // missing: another member comes before its place
    };
    std::string bytes;  // the copy with each open member as the text has it
    std::array<Open, max_open> open{};  // in name order
    std::size_t count = 0;
    // The edit's default member is left to it: the first of its holders the object has holds null,
    // or it has none of them.
    bool fill_open = false;
};

// How read_top_level_members read a text.
struct TopLevelRead {
    enum class Way {
        Scanned,  // one valid object, no watched member repeated: `watched` tells where each stands
        Parsed,   // read by the full parse (the scan cannot read it, or a watched member is repeated): `tree`
        NotJson,  // not one JSON value
    };
    Way way = Way::NotJson;
    std::optional<Value> tree;
    std::optional<OpenSortedCopy> open;  // made by the read that opens a copy
};

// The watched members of a text in one call: the scan where it reads the text and finds each
// watched member once at most, else the full parse (whose tree the caller reads, `find` giving
// the first member of a name as the scan does).
TopLevelRead read_top_level_members(std::string_view text, WatchedMembers& watched);

// The text with the value of its one top-level member `name` replaced by `value` (a JSON text),
// every other byte kept. None when the scan fails or `name` is not there exactly once.
std::optional<std::string> replace_member(std::string_view text, std::string_view name, std::string_view value);

// The value of the one top-level member `name`, parsed alone; none when the scan fails, the
// member is missing or repeated, or its value does not parse.
std::optional<Value> scanned_member(std::string_view text, std::string_view name);

// The value of top-level member `name` exactly as `parse(text)->find(name)` gives it (a
// repeated member: the one `find` picks), parsing only that value where the scan can read the
// text and the whole text otherwise. None when the text is not a valid JSON object or the
// member is missing.
std::optional<Value> top_level_member(std::string_view text, std::string_view name);

// How append_sorted_set_member made its copy.
struct SortedSetMember {
    enum class Outcome {
        Shaped,    // copied from the shape of the last text (see SortedShape), none of `watched` there
        Walked,    // copied by the walk, `watched` complete
        Parsed,    // written from the parsed tree, `tree` holding it with the member set
        NoMember,  // parsed (`tree`), but not an object with a top-level `name`: nothing written
        NotJson,   // not one JSON value: nothing written
    };
    Outcome outcome = Outcome::NotJson;
    std::optional<Value> tree;
};

// Appends to `out` the text the sorted compact writer gives for the parsed `text` once its first
// top-level member `name` holds the JSON text `value` (as the writer writes it): by a walk of the
// text that builds no tree where it can (members put in order from where they stand, strings
// without an escape, numbers and literals copied as they are), else from the full parse with the
// member set to the parsed `value` (the same bytes). The walk leaves to the parse a key with an
// escape, a number with an exponent or of more than 300 characters, and deep nesting. With
// `watched`, the text's members are noted in the walk (complete where it made the copy). Callers
// make one call and read the outcome; `out` gains nothing unless a copy was made.
SortedSetMember append_sorted_set_member(std::string& out, std::string_view text, std::string_view name,
                                         std::string_view value, WatchedMembers* watched = nullptr);

// A member an edit sets only where the object leaves it open: `name` gets `value` (a JSON text)
// unless the first of `holders` that the object has (looked up in their order, the first member
// of each name, as the text was sent) holds something other than null.
struct DefaultMember {
    std::string_view name;
    std::string_view value;
    std::span<const std::string_view> holders;
};

// The top-level members an edit of an object sets.
struct SortedEdit {
    // Names and JSON texts, names ascending and unlike `fill`'s: each replaces the value of the
    // first member of that name, or goes in at its place in the order where there is none.
    std::span<const std::pair<std::string_view, std::string_view>> set;
    std::optional<DefaultMember> fill;
    // The text is likely in the sorted compact form already (an edit's own output): the members
    // are set into it where they stand first.
    bool sorted_form = false;
};

// How append_sorted_edit made its copy.
struct SortedEditMade {
    enum class Outcome {
        Spliced,    // the text was in the sorted compact form: the members set into its bytes
        Walked,     // copied by the walk
        Parsed,     // written from the parsed tree with the members set
        NotObject,  // one JSON value but not an object: its tree written sorted, nothing set
        NotJson,    // not one JSON value: nothing written
    };
    Outcome outcome = Outcome::NotJson;
    bool filled = false;  // the default member was set
};

// Appends to `out` the text the sorted compact writer gives for the parsed `text` once the
// edit's members are set (for a JSON value that is not an object, its sorted text as it is):
// spliced into a text in that form where `sorted_form` says it may be, else by the walk of
// append_sorted_set_member, else from the full parse where the walk leaves the text to it. The
// bytes are the same whichever way makes them; callers make one call and read the outcome.
SortedEditMade append_sorted_edit(std::string& out, std::string_view text, const SortedEdit& edit);

// The same edit made to `text` itself: where it is spliced, in the text's own bytes (no second
// copy of a large text); else the text is replaced by the copy. A text that is not JSON is left
// as it was.
SortedEditMade edit_sorted(std::string& text, const SortedEdit& edit);

// The same edit made to a parsed value (outcome Parsed, or NotObject with nothing set): the
// tree the full parse of append_sorted_edit writes.
SortedEditMade edit_value(Value& doc, const SortedEdit& edit);

// The watched members of a text and, in the same walk, its sorted copy opened for edits that set
// the members `shape` names (its values are not read; set names and the default member's name
// count as open, its holders as watched): `open` holds it wherever the walk read the text (the
// way Scanned, or Parsed for a watched member that is repeated). Else, as read_top_level_members,
// the full parse (`tree`) or not JSON.
TopLevelRead read_top_level_members(std::string_view text, WatchedMembers& watched, const SortedEdit& shape);

// The edit of append_sorted_edit made from an opened copy of its text (the same bytes and the
// same `filled`, outcome Walked). None, with `out` as it was, where the edit sets a member the
// copy was not opened for.
std::optional<SortedEditMade> append_sorted_edit(std::string& out, const OpenSortedCopy& copy, const SortedEdit& edit);

// What append_sorted_set_member keeps from the last text it walked with a shape: that text,
// its copy, and where the string values without an escape stand in both. A next text that
// differs from it only inside those strings (the same keys, nesting, numbers, literals and white
// space, as one event of a stream after another) is copied by putting its strings into the last
// copy, without the walk; any other text takes the walk, which keeps its shape in turn. The
// strings the first text copied from a shape has as the shape's own text had them are fixed
// bytes from then on (a text where they differ takes the walk). Callers only hold it (one per
// stream); its capacity is reused from text to text.
struct SortedShape {
    struct Hole {
        std::size_t text_begin = 0;  // the string's content in `text`
        std::size_t text_end = 0;
        std::size_t copy_begin = 0;  // and in `copy`
        std::size_t copy_end = 0;
    };
    static constexpr std::size_t max_holes = 16;  // strings after these count as fixed bytes

    bool valid = false;
    bool settled = false;  // the strings that stayed the same from its first text to the next are fixed bytes
    std::string text;
    std::string copy;
    std::string name;   // the member set and its value
    std::string value;
    bool watched_none = false;  // made with watched members, none of them there
    std::string watched_names;  // those names, each after its length
    std::vector<Hole> holes;            // in text order
    std::vector<std::uint8_t> in_copy;  // hole indexes in copy order
    std::uint64_t reused = 0;           // texts copied from the shape
    std::uint64_t made = 0;             // changes of `copy` or `holes`
    // The strings the last text copied from the shape put into the holes (views into it).
    std::array<std::string_view, max_holes> strings;
};

// The same copy, made from the shape of the last text first where this one has it (outcome
// Shaped), and by a walk that keeps its shape in `shape` for the next one after that.
SortedSetMember append_sorted_set_member(std::string& out, std::string_view text, std::string_view name,
                                         std::string_view value, WatchedMembers* watched, SortedShape& shape);

}  // namespace vorn::core::json

namespace vorn::core::json::detail {

// The scan's own steps that the copies and edits of core/json take too (not for other callers).
// Notes one top-level member for `watched`.
void note_watched(WatchedMembers& watched, const ScannedMember& m);
void clear_watched(WatchedMembers& watched);
// The read left to the full parse: nothing watched, the tree (or not JSON).
TopLevelRead parsed_read(std::string_view text, WatchedMembers& watched, TopLevelRead read);

}  // namespace vorn::core::json::detail
