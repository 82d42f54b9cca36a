#pragma once
// The declarations a record struct header needs: schema, enumeration and tagged-enumeration
// declarations and the time type, without the codec. Code that reads or writes records includes
// "core/record/record.hpp".
//
// A record is a plain struct plus one schema declared beside it:
//
//   struct KeyQuota { std::optional<std::uint64_t> request_limit, token_limit; };
//   template <> struct vorn::core::record::Schema<KeyQuota> {
//       static constexpr std::string_view name = "KeyQuota";
//       static constexpr auto fields = std::tuple{
//           field("requestLimit", &KeyQuota::request_limit).optional(),
//           field("tokenLimit", &KeyQuota::token_limit).optional()};
//   };
//
// Defaults ("default X" fields) are the struct's member initialisers: a read starts from a
// value-initialised record and leaves defaulted fields alone when their key is absent.
//
// Unit enumerations declare their spellings in the order error texts list them; `spelling`
// marks the written one, `alias` one that is only read:
//
//   template <> struct vorn::core::record::Enum<KeySelection> {
//       static constexpr std::string_view name = "KeySelection";
//       static constexpr auto spellings = std::array{
//           spelling(KeySelection::RoundRobin, "roundRobin"),
//           spelling(KeySelection::LeastUsed, "leastUsed")};
//   };
//
// Tagged enumerations are std::variant<Alternatives...> whose alternatives are records; the
// `Tagged` schema names the tag key and each alternative's tag value:
//
//   template <> struct vorn::core::record::Tagged<RuleScope> {
//       static constexpr std::string_view name = "RuleScope";
//       static constexpr std::string_view tag = "kind";
//       static constexpr auto variants = std::array<std::string_view, 4>{"default", ...};
//   };

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::core::json {
class Value;
}  // namespace vorn::core::json

namespace vorn::core::record {

using json::Value;

// ---------------------------------------------------------------------------------------------
// Schema declarations

enum class Presence : std::uint8_t {
    Required,      // absent key fails; in the positional form the element must be present
    Optional,      // absent key: not given; the positional element must be present (may be null)
    OptionalTail,  // absent key: not given; a trailing positional element may be left off
    Default,       // absent key: the member initialiser; a trailing element may be left off
};

inline constexpr std::size_t max_aliases = 4;

struct Reader;

template <class R, class M>
struct Field {
    using Record = R;
    using Member = M;

    std::string_view key;
    M R::*member;
    Presence presence = Presence::Required;
    std::array<std::string_view, max_aliases> aliases{};
    std::size_t alias_count = 0;
    bool (*skip)(const M&) = nullptr;          // written only when this returns false
    bool (*read_with)(M&, const Value&, Reader&) = nullptr;  // custom reader
    Value (*write_with)(const M&) = nullptr;   // custom writer

    constexpr Field optional() const { auto f = *this; f.presence = Presence::Optional; return f; }
    constexpr Field optional_tail() const { auto f = *this; f.presence = Presence::OptionalTail; return f; }
    constexpr Field defaulted() const { auto f = *this; f.presence = Presence::Default; return f; }
    constexpr Field alias(std::string_view a) const {
        auto f = *this;
        f.aliases[f.alias_count++] = a;
        return f;
    }
    constexpr Field skip_if(bool (*pred)(const M&)) const { auto f = *this; f.skip = pred; return f; }
    // Leaves an absent optional value out instead of writing null.
    constexpr Field skip_none() const {
        auto f = *this;
        f.skip = [](const M& m) { return !m.has_value(); };
        return f;
    }
    constexpr Field skip_empty() const {
        auto f = *this;
        f.skip = [](const M& m) { return m.empty(); };
        return f;
    }
    constexpr Field with(bool (*r)(M&, const Value&, Reader&), Value (*w)(const M&)) const {
        auto f = *this;
        f.read_with = r;
        f.write_with = w;
        return f;
    }

    [[nodiscard]] constexpr bool matches(std::string_view k) const {
        if (k == key) return true;
        for (std::size_t i = 0; i < alias_count; ++i)
            if (aliases[i] == k) return true;
        return false;
    }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return Field<R, M>{key, member};
}

// Specialise for each record: `name` and `fields`. Optional members:
//   static constexpr bool variant = true;   // a tagged alternative ("struct variant X")
//   static void after_read(T&);             // hook run after a successful read
template <class T>
struct Schema;

template <class E>
struct EnumSpelling {
    E value;
    std::string_view text;
    bool written;
};

template <class E>
constexpr EnumSpelling<E> spelling(E v, std::string_view text) { return {v, text, true}; }
template <class E>
constexpr EnumSpelling<E> alias(E v, std::string_view text) { return {v, text, false}; }

// Specialise for each unit enumeration: `name` and `spellings`.
template <class E>
struct Enum;

// Specialise for each tagged enumeration (a std::variant): `name`, `tag`, `variants`.
template <class V>
struct Tagged;

template <class T>
concept HasSchema = requires { Schema<T>::fields; };
template <class T>
concept HasEnum = requires { Enum<T>::spellings; };
template <class T>
concept HasTagged = requires { Tagged<T>::variants; };

// Points in time (UTC), read from RFC 3339 text with any offset, written with "Z" and the
// fewest fraction digits (0, 3, 6 or 9) that hold the value exactly.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

}  // namespace vorn::core::record
