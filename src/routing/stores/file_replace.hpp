#pragma once
// The one call through which the store files reach the file system's atomic replace.
//
// Store files go through `replace_file_atomically` only, so that they share the temp-file
// discipline of the rest of the program: a unique temp name beside the target
// ("<name>.vorn-tmp.<pid>.<counter>"), the bytes written and fsync'ed, the mode of the target
// kept (owner-only 0600 for a new file), the temp renamed over the target, the folder fsync'ed.
// Temp files of processes that are gone are removed on the way.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::routing::detail {

enum class ReplaceStep { WriteTemp, Rename };

struct ReplaceFailure {
    ReplaceStep step = ReplaceStep::WriteTemp;
    std::filesystem::path temp;  // the temp path that was (to be) written
    core::Error error;           // the operating system's failure
};

// Replaces `target` with `bytes`; `name` is the file name used for the temp name.
std::expected<void, ReplaceFailure> replace_file_atomically(const std::filesystem::path& target,
                                                            std::string_view name, std::string_view bytes);

// Fault injection for tests: the next replaces fail at the given step.
void inject_replace_fault(std::optional<ReplaceStep> step);

}  // namespace vorn::routing::detail
