#include "routing/settings/config_file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace vorn::routing::settings::detail {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> temp_counter{0};

std::string display(const fs::path& p) { return p.string(); }

fs::path folder_of(const fs::path& p) {
    auto parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string utc_stamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

}  // namespace

std::string os_error_text(int error) { return std::generic_category().message(error); }

FileText read_file(const fs::path& path) {
    FileText out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    std::string text;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = errno;
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out.text = std::move(text);
    return out;
}

core::Status replace_file(const fs::path& path, std::string_view text) {
    mode_t mode = 0600;
    struct stat st{};
    bool target_exists = ::stat(path.c_str(), &st) == 0;
    if (target_exists) mode = st.st_mode & 07777;

    fs::path temp = path;
    temp += ".vorn-tmp." + std::to_string(::getpid()) + "." + std::to_string(temp_counter.fetch_add(1));
    auto temp_failure = [&](int error) {
        ::unlink(temp.c_str());
        return core::fail(core::Error("无法写入临时文件 " + display(temp), {os_error_text(error)}));
    };

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return core::fail(core::Error("无法写入临时文件 " + display(temp), {os_error_text(errno)}));
    if (::fchmod(fd, mode) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return temp_failure(error);
    }
    if (::close(fd) != 0) return temp_failure(errno);

    fs::path backup = path;
    backup += ".vorn-" + std::to_string(::getpid()) + ".backup";
    bool have_backup = false;
    if (target_exists) {
        ::unlink(backup.c_str());
        have_backup = ::link(path.c_str(), backup.c_str()) == 0;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        if (have_backup) ::unlink(backup.c_str());
        return core::fail(core::Error("无法重命名配置文件 " + display(path), {os_error_text(error)}));
    }
    sync_folder(folder_of(path));
    if (have_backup) ::unlink(backup.c_str());
    return core::ok();
}

core::Result<fs::path> set_aside(const fs::path& path) {
    fs::path aside = path;
    aside += ".corrupt-" + utc_stamp();
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return core::fail(core::Error("无法移走无法读取的文件 " + display(path), {os_error_text(errno)}));
    sync_folder(folder_of(path));
    return aside;
}

std::optional<fs::path> newest_backup(const fs::path& path) {
    std::error_code ec;
    std::string prefix = path.filename().string() + ".vorn-";
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const auto& entry : fs::directory_iterator(folder_of(path), ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".backup")) continue;
        auto t = entry.last_write_time(ec);
        if (ec) continue;
        if (!best || t > best_time) {
            best = entry.path();
            best_time = t;
        }
    }
    return best;
}

}  // namespace vorn::routing::settings::detail
