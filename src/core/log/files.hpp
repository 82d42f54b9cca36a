#pragma once
// The log viewer's and the retention sweep's operations on the daily log files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/time/clock.hpp"

namespace vorn::core::log {

// Deletes the log files (named by the prefix of `log_path`, in its folder) whose date lies
// strictly before today (UTC) minus `days`; files without a date in their name go by their
// modification date. 0 days deletes nothing. Returns the number deleted; never fails (a file
// that cannot be deleted is logged and kept).
std::uint64_t cleanup_old_logs(const std::filesystem::path& log_path, std::uint32_t days,
                               const time::Clock& clock = time::system_clock());

// The newest log file: the regular file whose name begins with the prefix and is greatest by bytes.
std::optional<std::filesystem::path> latest_log_file(const std::filesystem::path& log_path);

// At most `count` last lines (oldest first) of the newest log file; empty when there is none.
Result<std::vector<std::string>> read_log_tail(const std::filesystem::path& log_path, std::size_t count);

}  // namespace vorn::core::log
