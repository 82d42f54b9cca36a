/*
 * Deletes expired daily log files and reads back the end of the newest one. Both jobs split the
 * log path into a folder and a name prefix and list that folder afresh on each call. A path that
 * cannot be split, or a folder that cannot be listed, counts as having no logs, whereas failing to
 * open or read the chosen file is returned as an error.
 */
#include "core/log/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "core/time/format.hpp"

namespace vorn::core::log {

namespace stdfs = std::filesystem;

namespace {

struct Place {
    stdfs::path folder;
    std::string prefix;
};

// The folder and prefix named by a log path, when both are there and the name is UTF-8.
std::optional<Place> place_of(const stdfs::path& log_path) {
    stdfs::path parent = log_path.parent_path();
    std::string name = log_path.filename().native();
    // A bare "vorn.log" has no parent and a path ending in a slash has no file name; both give
    // nothing.
    if (parent.empty() || name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
    return Place{parent, name};
}

}  // namespace

std::uint64_t cleanup_old_logs(const stdfs::path& log_path, std::uint32_t days, const time::Clock& clock) {
    if (days == 0) return 0;
    auto place = place_of(log_path);
    if (!place) return 0;
    // Beyond this no file date can lie before the cut-off (and the calendar would overflow).
    if (days > 3'000'000) return 0;
    // Widened to a signed type before negating, since minus on an unsigned 32-bit 7 would wrap to
    // 4294967289. On the 10th with 7 days the cut-off is the 3rd: a file of the 3rd stays, one of
    // the 2nd goes.
    const time::Date cutoff = time::utc_date(clock.now()).plus_days(-static_cast<long long>(days));

    std::error_code ec;
    stdfs::directory_iterator it(place->folder, ec), end;
    if (ec) return 0;
    std::uint64_t deleted = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const stdfs::path path = it->path();
        const std::string name = text::decode_lossy(path.filename().native());
        if (!name.starts_with(place->prefix)) continue;
        std::optional<time::Date> date;
        if (name.size() > place->prefix.size()) {
            // With the prefix "vorn.log", "vorn.logs" is skipped here. The bare prefix, or a
            // suffix that does not parse as a date, leaves `date` empty, so the modification time
            // decides below.
            if (name[place->prefix.size()] != '.') continue;
            date = time::Date::parse(std::string_view(name).substr(place->prefix.size() + 1));
        }
        struct stat st;
        // lstat does not follow symbolic links, so a link is skipped like a folder and its
        // target's age is never consulted.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!date) {
            date = time::utc_date(time::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)));
        }
        if (*date >= cutoff) continue;
        if (::unlink(path.c_str()) == 0) {
            ++deleted;
        } else {
            warn("vorn_lib::logging", "删除过期日志失败",
                 {{"error", fs::os_error(errno).message}, {"path", fs::display(path)}});
        }
    }
    return deleted;
}

std::optional<stdfs::path> latest_log_file(const stdfs::path& log_path) {
    auto place = place_of(log_path);
    if (!place) return std::nullopt;
    std::error_code ec;
    stdfs::directory_iterator it(place->folder, ec), end;
    if (ec) return std::nullopt;
    std::optional<std::pair<std::string, stdfs::path>> best;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = text::decode_lossy(it->path().filename().native());
        if (!name.starts_with(place->prefix)) continue;
        std::error_code e2;
        if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
        // Year-first dates sort by bytes as they do by time, and a dated name beats the bare
        // prefix because it extends it.
        if (!best || name > best->first) best.emplace(std::move(name), it->path());
    }
    if (!best) return std::nullopt;
    return best->second;
}

Result<std::vector<std::string>> read_log_tail(const stdfs::path& log_path, std::size_t count) {
    auto file = latest_log_file(log_path);
    if (!file) return std::vector<std::string>();
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fs::os_error(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return fail(fs::os_error(e));
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t window = 65536;
    for (;;) {
        // The length is fixed before the loop, so lines appended meanwhile are left out. For a 200
        // KiB file the first pass reads the last 64 KiB; if that holds too few lines, the next
        // window of 256 KiB covers the whole file.
        const std::uint64_t start = window < length ? length - window : 0;
        std::string bytes;
        bytes.resize(static_cast<std::size_t>(length - start));
        std::size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                ::close(fd);
                return fail(fs::os_error(e));
            }
            if (n == 0) break;  // the file was cut meanwhile
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        const std::string decoded = text::decode_lossy(bytes);

        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < decoded.size()) {
            auto lf = decoded.find('\n', pos);
            if (lf == std::string::npos) {
                lines.emplace_back(decoded.substr(pos));
                break;
            }
            std::size_t end = lf;
            // The `end > pos` test keeps an empty line from looking back past its own start.
            if (end > pos && decoded[end - 1] == '\r') --end;
            lines.emplace_back(decoded.substr(pos, end - pos));
            pos = lf + 1;
        }
        // A window that starts inside the file may begin mid-line or mid-character, so its first
        // piece is dropped before the lines are counted.
        if (window < length && !lines.empty()) lines.erase(lines.begin());
        if (window >= length || lines.size() >= count) {
            ::close(fd);
            if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
            return lines;
        }
        window = window > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                         : window * 4;
    }
}

}  // namespace vorn::core::log
