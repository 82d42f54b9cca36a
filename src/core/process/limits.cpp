#include "core/process/limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vorn::core::process {

namespace {

std::uint64_t as_count(rlim_t v) {
    return v == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

}  // namespace

Result<std::uint64_t> raise_open_file_limit(std::uint64_t wanted) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return fail(std::string("cannot read the open-file limit: ") + std::strerror(errno));
    }
    const std::uint64_t soft = as_count(lim.rlim_cur);
    const std::uint64_t hard = as_count(lim.rlim_max);
    const std::uint64_t target = wanted < hard ? wanted : hard;
    if (soft >= target) return soft;
    lim.rlim_cur = static_cast<rlim_t>(target);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return fail(std::string("cannot raise the open-file limit to ") + std::to_string(target) + ": " +
                    std::strerror(errno));
    }
    return target;
}

}  // namespace vorn::core::process
