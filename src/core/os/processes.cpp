#include "core/os/processes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <charconv>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/process/pid.hpp"
#include "core/text/text.hpp"

namespace vorn::core::os {

namespace proc = core::process;
namespace stdfs = std::filesystem;

namespace {

constexpr std::chrono::seconds kGrace{3};

// A pid we may signal: above 1, within pid_t, not our own.
bool may_signal(std::uint64_t pid) {
    return pid > 1 && pid <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) &&
           static_cast<pid_t>(pid) != proc::current_pid();
}

}  // namespace

bool is_process_running(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    return proc::is_alive(static_cast<pid_t>(pid));
}

void kill_process_by_pid(std::uint32_t pid) {
    if (!may_signal(pid)) return;
    proc::terminate(static_cast<pid_t>(pid), kGrace);
}

void kill_process_by_image(std::string_view image_name) {
    std::string_view name = image_name;
    if (name.size() > 4 && core::text::ascii_iequals(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
    if (name.empty() || name.find('/') != std::string_view::npos) return;

    std::vector<pid_t> matches;
    std::error_code ec;
    for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().native();
        std::uint64_t pid = 0;
        auto [p, err] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
        if (err != std::errc() || p != entry.data() + entry.size() || !may_signal(pid)) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        auto exe = proc::exe_path(static_cast<pid_t>(pid));
        if (!exe || exe->filename().native() != name) continue;
        matches.push_back(static_cast<pid_t>(pid));
    }
    for (pid_t pid : matches) proc::terminate(pid, kGrace);
}

}  // namespace vorn::core::os
