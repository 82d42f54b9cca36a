/*
 * Makes the sorted compact copy of a JSON object with one member set, trying first to reuse the
 * copy of an earlier text. A walk records in a `SortedShape` the text, its copy and where plain
 * string values (the holes) stand in both. A text that differs from the recorded one only inside
 * the holes is copied by splicing its strings between the recorded bytes. Other texts go to a
 * fresh walk, which replaces the shape, and `append_sorted_set_member` then falls back to the full
 * parse.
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

namespace {

// Each name goes in behind its length, so {"ab", "c"} and {"a", "bc"} encode differently though
// their joined letters are the same.
void encode_names(std::string& into, std::span<const std::string_view> names) {
    into.clear();
    for (std::string_view n : names) {
        const std::size_t size = n.size();
        into.append(reinterpret_cast<const char*>(&size), sizeof size);
        into.append(n);
    }
}

bool same_names(std::string_view encoded, std::span<const std::string_view> names) {
    for (std::string_view n : names) {
        std::size_t size = 0;
        if (encoded.size() < sizeof size) return false;
        std::memcpy(&size, encoded.data(), sizeof size);
        encoded.remove_prefix(sizeof size);
        if (size != n.size() || !encoded.starts_with(n)) return false;
        encoded.remove_prefix(size);
    }
    return encoded.empty();
}

// The holes' indexes in copy order (an insertion sort: a few holes).
void order_holes(SortedShape& shape) {
    // For {"b":"x","a":"y"} hole 0 is x and hole 1 is y, but the copy has the second member first,
    // so `in_copy` becomes {1, 0}.
    shape.in_copy.clear();
    for (std::size_t k = 0; k < shape.holes.size(); ++k) {
        std::size_t j = shape.in_copy.size();
        shape.in_copy.push_back(static_cast<std::uint8_t>(k));
        for (; j > 0 && shape.holes[shape.in_copy[j - 1]].copy_begin > shape.holes[k].copy_begin; --j)
            shape.in_copy[j] = shape.in_copy[j - 1];
        shape.in_copy[j] = static_cast<std::uint8_t>(k);
    }
}

// The copy of `text` made from the shape of the last one: the bytes between the holes must be
// those of the last text, each hole a string content without an escape or a control byte (and
// valid UTF-8). False, with `out` untouched, for any other text.
bool copy_by_shape(std::string& out, std::string_view text, const SortedShape& shape,
                   std::array<std::string_view, SortedShape::max_holes>& strings) {
    const std::string_view was = shape.text;
    const char* const end = text.data() + text.size();
    std::size_t q = 0;
    std::size_t p = 0;
    // Starts from the old copy's length and swaps each hole's old length for the new one: a
    // 40-byte copy whose hole goes from 3 to 5 bytes comes to 42.
    std::size_t size = shape.copy.size();
    for (std::size_t k = 0; k < shape.holes.size(); ++k) {
        const SortedShape::Hole& h = shape.holes[k];
        // Holes leave out their quotes, so the opening quote is the last of these fixed bytes, and
        // the closing one, where `q` stops, is the first of the next stretch.
        const std::size_t fixed = h.text_begin - p;
        if (text.size() - q < fixed || std::memcmp(text.data() + q, was.data() + p, fixed) != 0) return false;
        q += fixed;
        const std::size_t begin = q;
        bool high = false;
        for (;;) {
            q += high ? detail::plain_run<false>(text.data() + q, end) : detail::plain_run<true>(text.data() + q, end);
            if (q >= text.size()) return false;
            const auto c = static_cast<unsigned char>(text[q]);
            if (c == '"') break;
            if (c < 0x80) return false;  // an escape or a control byte: left to the walk
            high = true;
            ++q;
        }
        strings[k] = text.substr(begin, q - begin);
        if (high && !core::text::is_valid_utf8(strings[k])) return false;
        size = size - (h.copy_end - h.copy_begin) + strings[k].size();
        p = h.text_end;
    }
    // The tail must agree in length too, or a text with more after it would match. Nothing is
    // written before this point, so a caller can still walk into the same `out`.
    if (text.size() - q != was.size() - p || std::memcmp(text.data() + q, was.data() + p, was.size() - p) != 0)
        return false;
    out.reserve(out.size() + size);
    std::size_t at = 0;
    for (const std::uint8_t k : shape.in_copy) {
        const SortedShape::Hole& h = shape.holes[k];
        out.append(shape.copy, at, h.copy_begin - at);
        out.append(strings[k]);
        at = h.copy_end;
    }
    out.append(shape.copy, at);
    return true;
}

}  // namespace

bool append_sorted_from_shape(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                              WatchedMembers* watched, SortedShape& shape) {
    std::array<std::string_view, SortedShape::max_holes>& strings = shape.strings;
    // A shape made while watching, with no watched name found, also serves a call that watches
    // nothing; the reverse is refused, since a walk without watching never looked for those names.
    if (!shape.valid || shape.name != name || shape.value != value ||
        (watched && !(shape.watched_none && same_names(shape.watched_names, watched->names))) ||
        !copy_by_shape(out, text, shape, strings))
        return false;
    if (watched) clear_watched(*watched);  // the same top-level keys: none of them there
    ++shape.reused;
    if (!shape.settled) {
        // The strings the second text of this shape has as the first had them (an id, an
        // object type) are taken as fixed bytes from now on: fewer pieces to match and write.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < shape.holes.size(); ++k) {
            const SortedShape::Hole& h = shape.holes[k];
            // A dropped hole keeps its bytes from `shape.text`: if a third text has another string
            // there, the match fails and a walk makes a new shape. Survivors move down together
            // with their `strings` entry, so both keep the same indexes.
            if (strings[k] == std::string_view(shape.text).substr(h.text_begin, h.text_end - h.text_begin)) continue;
            strings[kept] = strings[k];
            shape.holes[kept++] = h;
        }
        shape.holes.resize(kept);
        order_holes(shape);
        shape.settled = true;
        ++shape.made;
    }
    return true;
}

bool append_sorted_with_member(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                               WatchedMembers* watched, SortedShape& shape) {
    return append_sorted_from_shape(out, text, name, value, watched, shape) ||
           detail::walk_keeping_shape(out, text, name, value, watched, shape);
}

SortedSetMember append_sorted_set_member(std::string& out, std::string_view text, std::string_view name,
                                         std::string_view value, WatchedMembers* watched, SortedShape& shape) {
    SortedSetMember made;
    if (append_sorted_from_shape(out, text, name, value, watched, shape)) {
        made.outcome = SortedSetMember::Outcome::Shaped;
        return made;
    }
    if (detail::walk_keeping_shape(out, text, name, value, watched, shape)) {
        made.outcome = SortedSetMember::Outcome::Walked;
        return made;
    }
    return detail::parsed_set_member(out, text, name, value);
}

bool detail::walk_keeping_shape(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                                WatchedMembers* watched, SortedShape& shape) {
    if (watched) clear_watched(*watched);
    // Invalid until the very end, so that an early return, even after a good copy, leaves no
    // half-replaced shape to be reused.
    shape.valid = false;
    shape.holes.clear();
    SetMember set[] = {{name, value}};
    SortedCopy copy(text, set, watched, &shape.holes);
    if (!copy.index() || !copy.found(0)) return false;
    const std::size_t mark = out.size();
    copy.write(out);
    if (watched) {
        // The copy is already written, but a shape is kept only where no watched member was found:
        // reuse reports none and works out no positions for a new text.
        if (watched->repeated) return true;
        for (const auto& f : watched->found)
            if (f) return true;
    }
    shape.text.assign(text);
    shape.copy.assign(out, mark);
    shape.name.assign(name);
    shape.value.assign(value);
    shape.watched_none = watched != nullptr;
    if (watched) encode_names(shape.watched_names, watched->names);
    for (SortedShape::Hole& h : shape.holes) {
        // The write counts from the start of `out`, the shape from the start of the copy: with 10
        // bytes in `out` before, an offset of 16 becomes 6.
        h.copy_begin -= mark;
        h.copy_end -= mark;
    }
    order_holes(shape);
    shape.settled = false;
    shape.valid = true;
    ++shape.made;
    return true;
}

}  // namespace vorn::core::json
