#include "core/fs/atomic.hpp"

#include "core/blocking_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <fstream>
#include <set>

#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/fs/open_journal.hpp"
#include "core/process/pid.hpp"

namespace vorn::core::fs {

namespace {

constexpr std::string_view kTempTag = ".vorn-tmp";

std::atomic<int> g_fail_step{-1};
std::atomic<int> g_exit_step{-1};
std::atomic<unsigned long> g_counter{0};

// The backups that saves of this process hold now (made and not yet removed).
std::mutex g_held_mutex;
std::set<std::string> g_held_backups;

void hold_backup(const Path& p, bool held) {
    std::lock_guard lock(g_held_mutex);
    if (held) g_held_backups.insert(p.lexically_normal().native());
    else g_held_backups.erase(p.lexically_normal().native());
}

bool backup_held(const Path& p) {
    std::lock_guard lock(g_held_mutex);
    return g_held_backups.contains(p.lexically_normal().native());
}

std::mutex& fail_name_lock() {
    static std::mutex m;
    return m;
}
std::string& fail_name() {
    static std::string name;
    return name;
}

// errno for an injected failure of a write of `target`, else 0; an injected end of the
// process ends it here.
int injected(test_hooks::Step s, const Path& target) {
    if (g_exit_step.load(std::memory_order_relaxed) == static_cast<int>(s)) ::_exit(137);
    if (g_fail_step.load(std::memory_order_relaxed) != static_cast<int>(s)) return 0;
    std::lock_guard lock(fail_name_lock());
    return fail_name().empty() || fail_name() == target.filename().native() ? EIO : 0;
}

Error failure(int e, std::string message) { return os_error(e).wrap(std::move(message)); }
// The message is formatted here, once the step has failed.
Error failure(int e, FileMessage message, const Path& path) { return os_error(e).wrap(file_message(message, path)); }

// 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Copies `from` to `to` (replacing it), flushed, with `mode`.
int copy_file(const Path& from, const Path& to, mode_t mode) {
    auto bytes = read_file(from);
    if (!bytes) return EIO;
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int e = 0;
    e = write_all(fd, *bytes);
    if (!e && ::fchmod(fd, mode) != 0) e = errno;
    if (!e && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && !e) e = errno;
    return e;
}

// The process's file creation mask (from /proc; 022 when it cannot be read). Read, not set:
// umask() would change it for every thread for a moment.
mode_t current_umask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Umask:")) continue;
        unsigned long mask = 0;
        std::string_view digits = std::string_view(line).substr(6);
        while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 8);
        if (ec == std::errc()) return static_cast<mode_t>(mask & 0777);
    }
    return 022;
}

}  // namespace

int sync_folder(const Path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return e;
}

Path new_temp_path(const Path& target) {
    const Path folder = target.parent_path().empty() ? Path(".") : target.parent_path();
    return folder / (target.filename().native() + std::string(kTempTag) + "." + std::to_string(::getpid()) + "." +
                     std::to_string(g_counter.fetch_add(1)));
}

namespace test_hooks {
void fail_at(std::optional<Step> step, std::string_view file_name) {
    std::lock_guard lock(fail_name_lock());
    fail_name() = std::string(file_name);
    g_fail_step.store(step ? static_cast<int>(*step) : -1);
}
void exit_at(std::optional<Step> step) { g_exit_step.store(step ? static_cast<int>(*step) : -1); }
}  // namespace test_hooks

namespace {

// The file a link names (the path itself when it is no link).
Path followed(const Path& target_in) {
    Path target = target_in;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat lst;
        if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
        std::error_code ec;
        Path to = std::filesystem::read_symlink(target, ec);
        if (ec) break;
        target = to.is_absolute() ? to : target.parent_path() / to;
    }
    return target;
}

}  // namespace

std::size_t remove_stale_temps_of(const Path& target_in) {
    const Path target = followed(target_in);
    const Path folder = target.parent_path().empty() ? Path(".") : target.parent_path();
    return remove_stale_temps(folder, target.filename().native());
}

Status write_atomic(const Path& target_in, std::string_view bytes, const ReplaceOptions& options) {
    expect_blocking_allowed("fs::write_atomic");
    using test_hooks::Step;
    // A link is followed to the file it names, so the link itself stays.
    const Path target = followed(target_in);

    struct stat st;
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return fail("目标路径是目录，拒绝替换 " + display(target_in));
    // A group of changes in progress keeps what is here first, to take it back if the group fails.
    if (OpenJournal* journal = OpenJournal::active())
        if (auto noted = journal->before_change(target); !noted) return noted;

    const Path folder = target.parent_path().empty() ? Path(".") : target.parent_path();
    const std::string name = target.filename().native();
    const Path temp = new_temp_path(target);

    // Temps of this file that killed writes left behind go first.
    remove_stale_temps(folder, name);

    // The temp is owner-only while it fills (it may hold a key); it gets its final mode, the
    // target's or a new file's, once it is written.
    const mode_t final_mode = exists ? (st.st_mode & 07777) : options.secret ? 0600 : (0666 & ~current_umask());
    int fd = -1;
    const FileMessage temp_msg = options.temp_message;
    if (int e = injected(Step::CreateTemp, target_in)) return fail(failure(e, temp_msg, temp));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(failure(errno, temp_msg, temp));

    auto abandon = [&](int e, FileMessage message, const Path& path) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return fail(failure(e, message, path));
    };

    if (int e = injected(Step::WriteTemp, target_in)) return abandon(e, temp_msg, temp);
    if (int e = write_all(fd, bytes)) return abandon(e, temp_msg, temp);
    if (int e = injected(Step::SyncTemp, target_in)) return abandon(e, temp_msg, temp);
    if (::fsync(fd) != 0) return abandon(errno, temp_msg, temp);
    // The mode of the file being replaced is kept (the umask does not apply to it).
    if (final_mode != 0600 && ::fchmod(fd, final_mode) != 0) return abandon(errno, temp_msg, temp);
    int close_rc = ::close(fd);
    fd = -1;
    if (close_rc != 0) return abandon(errno, temp_msg, temp);

    bool made_backup = false;
    // Held from before the link until after its removal, so that no other save of this
    // process takes it for a stale one.
    struct Hold {
        const std::optional<Path>& backup;
        explicit Hold(const std::optional<Path>& b) : backup(b) {
            if (backup) hold_backup(*backup, true);
        }
        ~Hold() {
            if (backup) hold_backup(*backup, false);
        }
    } hold(options.backup);
    if (options.backup) {
        // Backups that earlier saves left behind when they were killed go first.
        if (auto parsed = parse_backup_name(options.backup->filename().native())) {
            Path backup_folder = options.backup->parent_path().empty() ? Path(".") : options.backup->parent_path();
            remove_stale_backups(backup_folder, parsed->file_name);
        }
    }
    if (exists && options.backup) {
        const Path& backup = *options.backup;
        if (int e = injected(Step::Backup, target_in)) return abandon(e, FileMessage::Backup, target_in);
        ::unlink(backup.c_str());
        if (::link(target.c_str(), backup.c_str()) != 0) {
            int e = errno;
            if (e == EEXIST) return abandon(e, FileMessage::Backup, target_in);
            if (int ce = copy_file(target, backup, st.st_mode & 07777)) {
                ::unlink(backup.c_str());
                return abandon(ce, FileMessage::Backup, target_in);
            }
        }
        made_backup = true;
    }

    int rename_err = injected(Step::Rename, target_in);
    if (!rename_err && ::rename(temp.c_str(), target.c_str()) != 0) rename_err = errno;
    if (rename_err) {
        // The old file never left its place; only our own leftovers go.
        if (made_backup && !options.keep_backup) ::unlink(options.backup->c_str());
        return abandon(rename_err, FileMessage::Replace, target_in);
    }

    int sync_err = injected(Step::SyncFolder, target_in);
    if (!sync_err) sync_err = sync_folder(folder);
    if (made_backup && !options.keep_backup && !injected(Step::RemoveBackup, target_in)) ::unlink(options.backup->c_str());
    if (sync_err) return fail(failure(sync_err, "无法同步目录 " + display(folder)));
    return ok();
}

Path backup_path(const Path& target) {
    return target.parent_path() / (target.filename().native() + ".vorn-" + std::to_string(::getpid()) + ".backup");
}

std::optional<BackupName> parse_backup_name(std::string_view name) {
    constexpr std::string_view tag = ".vorn-", suffix = ".backup";
    if (!name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    auto at = name.rfind(tag);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view digits = name.substr(at + tag.size());
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return BackupName{std::string(name.substr(0, at)), pid};
}

bool is_stale_backup(const Path& backup) {
    auto parsed = parse_backup_name(backup.filename().native());
    if (!parsed) return false;  // not one of ours
    if (parsed->pid == static_cast<long>(::getpid())) return !backup_held(backup);
    return !process::is_alive(static_cast<pid_t>(parsed->pid));
}

namespace {

// Unlinks the regular files (not links) in `folder` that `stale` picks; how many went.
// Failures are skipped.
template <class Stale>
std::size_t remove_files_in(const Path& folder, Stale stale) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return 0;
    std::size_t removed = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (!stale(it->path())) continue;
        std::error_code e2;
        if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace

std::size_t remove_stale_backups(const Path& folder, std::string_view file_name) {
    return remove_files_in(folder, [&](const Path& p) {
        auto parsed = parse_backup_name(p.filename().native());
        if (!parsed || (!file_name.empty() && parsed->file_name != file_name)) return false;
        return is_stale_backup(p);
    });
}

Result<std::optional<Loaded>> read_with_backup_fallback(const Path& target, std::string_view prefix,
                                                        std::string_view suffix) {
    expect_blocking_allowed("fs::read_with_backup_fallback");
    auto main = read_file_if_exists(target);
    if (!main) return fail(std::move(main.error()));
    if (*main) return std::optional<Loaded>(Loaded{std::move(**main), target});

    Path folder = target.parent_path().empty() ? Path(".") : target.parent_path();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return std::optional<Loaded>();
    std::optional<Path> best;
    std::filesystem::file_time_type best_time{};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        std::string_view pid = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        if (is_stale_backup(it->path())) continue;
        std::error_code e2;
        if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
        auto t = it->last_write_time(e2);
        if (e2) continue;
        if (!best || t > best_time) {
            best = it->path();
            best_time = t;
        }
    }
    if (!best) return std::optional<Loaded>();
    auto bytes = read_file(*best);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::optional<Loaded>(Loaded{std::move(*bytes), *best});
}

bool is_temp_name(std::string_view name) {
    auto pos = name.rfind(kTempTag);
    if (pos == std::string_view::npos || pos == 0) return false;
    std::string_view rest = name.substr(pos + kTempTag.size());
    if (rest.empty()) return true;
    // ".<pid>.<n>"
    if (rest[0] != '.') return false;
    rest.remove_prefix(1);
    auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
    for (char c : rest)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return rest.find('.', dot + 1) == std::string_view::npos;
}

namespace {

// Whether the process named in a temp's name can still be writing it: it runs, and it is the
// process that made the file (one that started after the file's last change only took over
// the id of a process that is gone).
bool temp_writer_alive(const Path& temp, pid_t pid) {
    if (pid == ::getpid()) return true;
    if (!process::is_alive(pid)) return false;
    auto started = process::start_time(pid);
    struct stat st;
    if (!started || ::lstat(temp.c_str(), &st) != 0) return true;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // Boot time and start ticks are coarse: a start within two seconds of the change counts
    // as the writer.
    return *started <= changed + std::chrono::seconds(2);
}

}  // namespace

std::size_t remove_stale_temps(const Path& folder, std::string_view file_name) {
    expect_blocking_allowed("fs::remove_stale_temps");
    return remove_files_in(folder, [&](const Path& p) {
        const std::string name = p.filename().native();
        if (!is_temp_name(name)) return false;
        auto pos = name.rfind(kTempTag);
        if (!file_name.empty() && std::string_view(name).substr(0, pos) != file_name) return false;
        std::string_view rest = std::string_view(name).substr(pos + kTempTag.size());
        if (!rest.empty()) {
            rest.remove_prefix(1);
            std::string_view pid_text = rest.substr(0, rest.find('.'));
            long pid = 0;
            std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
            if (pid > 0 && temp_writer_alive(p, static_cast<pid_t>(pid))) return false;
        }
        return true;
    });
}

}  // namespace vorn::core::fs
