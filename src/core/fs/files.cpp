/*
 * Reads, inspects, removes and sets aside files, turning system failures into Result errors. The
 * whole-file readers share read_impl and differ in how they take a missing file, a size limit or
 * something that is not a plain file. Creating folders and removing a single file tell the active
 * OpenJournal first, while the old state is still on disk. Removals also consult a test hook that
 * can make one path fail.
 */
#include "core/fs/files.hpp"

#include "core/blocking_guard.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/fs/open_journal.hpp"
#include "core/process/run.hpp"
#include "core/text/utf8.hpp"
#include "core/time/clock.hpp"

namespace vorn::core::fs {

std::string display(const Path& p) { return text::decode_lossy(p.native()); }

namespace {

// Only values of the system and generic categories are errno numbers; for other categories the
// number means something else, so just the text is kept.
Error error_code_error(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error(ec.value());
    return Error(ec.message());
}

// Folders pass too: opening one does not block, and the read that follows reports the system's own
// error for it.
bool is_plain(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

Error not_plain(const Path& p) { return Error(display(p) + " 不是普通文件（命名管道、设备或套接字），已拒绝读取"); }

// Reads the whole file; `missing` is set (and an empty string returned) when it does not exist.
// More than `limit` bytes is an error. `plain_only`: see read_plain_file.
Result<std::string> read_impl(const Path& p, bool* missing, std::size_t limit = std::string::npos,
                              bool plain_only = false) {
    expect_blocking_allowed("fs::read_file");
    int flags = O_RDONLY | O_CLOEXEC;
    if (plain_only) {
        // A named pipe would wait for a writer, a device could do anything when opened.
        struct stat st;
        // A failed stat is not reported here; the open below meets the same path and gives the
        // errno, which also decides whether the file counts as missing.
        if (::stat(p.c_str(), &st) == 0 && !is_plain(st)) return fail(not_plain(p));
        // If a pipe takes the path's place after the look, this lets the open return at once
        // instead of waiting for a writer.
        flags |= O_NONBLOCK;
    }
    int fd = ::open(p.c_str(), flags);
    if (fd < 0) {
        int e = errno;
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist
        // either. Callers that pass no `missing` get both cases as errors.
        if (missing && (e == ENOENT || e == ENOTDIR)) {
            *missing = true;
            return std::string();
        }
        return fail(os_error(e));
    }
    if (plain_only) {
        // The path may have been replaced between the look and the open.
        struct stat st;
        // Judges the opened descriptor, which no later change of the path can swap.
        if (::fstat(fd, &st) != 0 || !is_plain(st)) {
            ::close(fd);
            return fail(not_plain(p));
        }
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(os_error(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after each chunk, so a file of exactly `limit` bytes passes, and at most one
        // buffer (65536 bytes) beyond the limit is held before the read stops. The default npos
        // sets no limit.
        if (out.size() > limit) {
            ::close(fd);
            return fail("file is larger than " + std::to_string(limit) + " bytes");
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<std::string> read_file(const Path& p) { return read_impl(p, nullptr); }

Result<std::string> read_file_limited(const Path& p, std::size_t limit) { return read_impl(p, nullptr, limit); }

Result<std::optional<std::string>> read_file_if_exists(const Path& p) {
    bool missing = false;
    auto r = read_impl(p, &missing);
    if (!r) return fail(std::move(r.error()));
    // The flag tells a missing file from an empty one, since read_impl returns an empty string for
    // both.
    if (missing) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*r));
}

Result<std::string> read_plain_file(const Path& p) { return read_impl(p, nullptr, std::string::npos, true); }

Result<std::optional<std::string>> read_plain_file_if_exists(const Path& p) {
    bool missing = false;
    auto r = read_impl(p, &missing, std::string::npos, true);
    if (!r) return fail(std::move(r.error()));
    if (missing) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*r));
}

Result<std::string> read_text(const Path& p) {
    auto r = read_file(p);
    if (r && !text::is_valid_utf8(*r)) return fail("stream did not contain valid UTF-8");
    return r;
}

// False also stands for a failed look or read. A link gives false even when the file it names has
// these bytes, because kind_of does not follow links.
bool holds_exactly(const Path& p, std::string_view bytes) {
    auto kind = kind_of(p);
    if (!kind || *kind != Kind::File) return false;
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    // Comparing sizes first spares reading a file that cannot match.
    if (ec || size != bytes.size()) return false;
    auto current = read_file(p);
    return current && *current == bytes;
}

std::vector<Path> folder_entries(const Path& folder) {
    expect_blocking_allowed("fs::folder_entries");
    std::vector<Path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    // An error ends the walk without being reported: a folder that cannot be opened gives an empty
    // list, and a failure midway gives the entries found so far.
    for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

Result<Kind> kind_of(const Path& p) {
    expect_blocking_allowed("fs::kind_of");
    struct stat st;
    // lstat looks at the path itself, so a link is reported as Symlink even when its target is
    // gone.
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
        return fail(os_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return Kind::Symlink;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return Kind::Other;
}

Result<Path> read_link(const Path& p) {
    expect_blocking_allowed("fs::read_link");
    std::error_code ec;
    Path target = std::filesystem::read_symlink(p, ec);
    if (ec) return fail(error_code_error(ec));
    return target;
}

Result<mode_t> file_mode(const Path& p) {
    expect_blocking_allowed("fs::file_mode");
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return fail(os_error(errno));
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    // Unlike kind_of, this follows links.
    return static_cast<mode_t>(st.st_mode & 07777);
}

Status create_folders(const Path& p) {
    expect_blocking_allowed("fs::create_folders");
    // Must come before the creation, after which new folders could not be told from old ones.
    if (OpenJournal* journal = OpenJournal::active()) journal->before_folders(p);
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return fail(error_code_error(ec));
    return ok();
}

namespace {
std::mutex removal_hook_lock;
std::optional<Path> failing_removal;

bool removal_fails(const Path& p) {
    std::lock_guard lock(removal_hook_lock);
    // Paths are compared as written, so "a/b" does not match "a/./b".
    return failing_removal && *failing_removal == p;
}
}  // namespace

void test_hooks::fail_removal_of(std::optional<Path> path) {
    std::lock_guard lock(removal_hook_lock);
    failing_removal = std::move(path);
}

Status remove_file(const Path& p) {
    expect_blocking_allowed("fs::remove_file");
    if (removal_fails(p)) return fail(os_error(EACCES));
    if (OpenJournal* journal = OpenJournal::active()) {
        struct stat st;
        // The journal hears only of a path that exists; a link counts as itself. If the journal
        // cannot note the change, nothing is removed.
        if (::lstat(p.c_str(), &st) == 0)
            if (auto noted = journal->before_change(p); !noted) return noted;
    }
    // A file that is already gone counts as removed.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    return ok();
}

Status remove_folder(const Path& p) {
    expect_blocking_allowed("fs::remove_folder");
    if (removal_fails(p)) return fail(os_error(EACCES));
    std::error_code ec;
    // Removes a link itself, not what it points to.
    std::filesystem::remove_all(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(error_code_error(ec));
    return ok();
}

Result<Path> move_aside_corrupt(const Path& p) {
    expect_blocking_allowed("fs::move_aside_corrupt");
    auto now = time::now();
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    auto day = std::chrono::floor<std::chrono::days>(secs);
    std::chrono::year_month_day ymd(day);
    // The time of day is what remains after the start of the day, so the stamp needs no time zone
    // conversion.
    std::chrono::hh_mm_ss hms(secs - day);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    const std::string base = p.filename().native() + ".corrupt-" + stamp;
    // The first name has no number: "a.corrupt-<stamp>", then "a.corrupt-<stamp>-2" and so on up
    // to 999. Numbers matter when several files of one name are moved within the same second.
    for (int n = 1; n < 1000; ++n) {
        Path dest = p.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        // The kernel checks and renames in one step, so an earlier set-aside file is never
        // overwritten; a separate existence check would leave a gap.
        if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return dest;
        int e = errno;
        if (e == EEXIST) continue;
        if (e == EINVAL || e == ENOSYS) {
            // No RENAME_NOREPLACE on this file system: a hard link never overwrites either.
            if (::link(p.c_str(), dest.c_str()) == 0) {
                ::unlink(p.c_str());
                return dest;
            }
            if (errno == EEXIST) continue;
            e = errno;
        }
        return fail(os_error(e).wrap("无法移走无法读取的文件 " + display(p)));
    }
    return fail("无法移走无法读取的文件 " + display(p));
}

bool is_executable_file(const Path& p) { return process::is_executable_file(p); }

}  // namespace vorn::core::fs
