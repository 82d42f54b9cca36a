#include "commands/request_id.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorn::commands {

std::string next_request_id() {
    static std::atomic<std::uint64_t> counter{0};
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const std::uint64_t seq = counter.fetch_add(1);
    return std::to_string(ms > 0 ? static_cast<std::uint64_t>(ms) : 0) + "-" + std::to_string(seq);
}

}  // namespace vorn::commands
