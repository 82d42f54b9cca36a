#pragma once
// The persona's memory ("me-memory.json"): the name it goes by, whether its gender stance is
// recorded, and the personality notes the user asked it to keep; the memory block of the
// agent's instructions; and the short one-line list summaries of the context blocks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"

namespace vorn::agent {

inline constexpr std::size_t max_memory_notes = 24;
inline constexpr std::size_t max_memory_note_chars = 240;

struct SoulMemory {
    std::vector<std::string> notes;
    bool gender_stance_saved = false;
    std::optional<std::string> preferred_name;
    std::int64_t updated_at = 0;  // whole seconds since the epoch; null reads as 0
    bool operator==(const SoulMemory&) const = default;
};

core::Result<SoulMemory> read_soul_memory(std::string_view text);

// The memory of the configuration folder; a missing, unreadable or invalid file gives the
// defaults (and is left as it is).
SoulMemory load_agent_memory(const std::filesystem::path& config_dir);
// Writes "me-memory.json" (a damaged file there is moved aside first).
core::Status save_agent_memory(const SoulMemory& memory, const std::filesystem::path& config_dir);

// The block for the agent's instructions; empty when nothing is recorded.
std::string memory_block(const SoulMemory& memory, bool chinese);

// Adds a trimmed note (cut to 240 characters) unless it is empty or already there; keeps the
// newest 24 and stamps `updated_at`.
void add_memory_note(SoulMemory& memory, std::string_view text,
                     const core::time::Clock& clock = core::time::system_clock());

// Whole seconds since the epoch, 0 before it.
std::int64_t unix_seconds(const core::time::Clock& clock = core::time::system_clock());

// The first `limit` items joined by " / ", then " … +N" for the N left out; `none_text` for
// an empty list.
std::string join_limited(const std::vector<std::string>& items, std::size_t limit, std::string_view none_text);

}  // namespace vorn::agent

namespace vorn::core::record {

namespace detail_agent {
inline bool read_seconds(std::int64_t& out, const Value& v, Reader& r) {
    if (v.is_null()) {
        out = 0;
        return true;
    }
    return Codec<std::int64_t>::read(out, v, r);
}
inline Value write_seconds(const std::int64_t& v) { return Value(v); }
}  // namespace detail_agent

template <>
struct Schema<agent::SoulMemory> {
    using T = agent::SoulMemory;
    static constexpr std::string_view name = "SoulMemory";
    static constexpr auto fields = std::tuple{
        field("notes", &T::notes).defaulted(),
        field("gender_stance_saved", &T::gender_stance_saved).defaulted(),
        field("preferred_name", &T::preferred_name).defaulted(),
        field("updated_at", &T::updated_at).defaulted().with(detail_agent::read_seconds, detail_agent::write_seconds)};
};

}  // namespace vorn::core::record
