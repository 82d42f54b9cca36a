#include "routing/stores/file_replace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace vorn::routing::detail {

namespace fs = std::filesystem;

namespace {

std::atomic<int> injected_fault{-1};
std::atomic<std::uint64_t> temp_counter{0};

core::Error os_error(int err) { return core::Error(std::error_code(err, std::system_category()).message()); }

bool process_alive(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

// Removes "<name>.vorn-tmp" and "<name>.vorn-tmp.<pid>.<n>" files whose process is gone.
void remove_stale_temps(const fs::path& folder, std::string_view name) {
    const std::string prefix = std::string(name) + ".vorn-tmp";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    const long self = static_cast<long>(::getpid());
    for (const auto& entry : it) {
        std::string file = entry.path().filename().string();
        if (!file.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(file).substr(prefix.size());
        bool stale = rest.empty();
        if (!stale && rest.front() == '.') {
            rest.remove_prefix(1);
            long pid = 0;
            auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
            if (err != std::errc() || end == rest.data() + rest.size() || *end != '.') continue;
            stale = pid != self && !process_alive(pid);
        }
        if (stale) fs::remove(entry.path(), ec);
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void inject_replace_fault(std::optional<ReplaceStep> step) {
    injected_fault.store(step ? static_cast<int>(*step) : -1);
}

std::expected<void, ReplaceFailure> replace_file_atomically(const fs::path& target, std::string_view name,
                                                            std::string_view bytes) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    remove_stale_temps(folder, name);

    const fs::path temp = folder / (std::string(name) + ".vorn-tmp." + std::to_string(::getpid()) + "." +
                                    std::to_string(temp_counter.fetch_add(1)));
    auto failure = [&](ReplaceStep step, int err) {
        return std::unexpected(ReplaceFailure{step, temp, os_error(err)});
    };

    // Keep the target's permission bits; a new file is owner-only.
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

    if (injected_fault.load() == static_cast<int>(ReplaceStep::WriteTemp)) return failure(ReplaceStep::WriteTemp, EIO);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failure(ReplaceStep::WriteTemp, errno);
    bool written = write_all(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        ::unlink(temp.c_str());
        return failure(ReplaceStep::WriteTemp, err);
    }

    int rename_err = 0;
    if (injected_fault.load() == static_cast<int>(ReplaceStep::Rename)) rename_err = EIO;
    else if (::rename(temp.c_str(), target.c_str()) != 0) rename_err = errno;
    if (rename_err != 0) {
        ::unlink(temp.c_str());
        return failure(ReplaceStep::Rename, rename_err);
    }
    sync_folder(folder);
    return {};
}

}  // namespace vorn::routing::detail
