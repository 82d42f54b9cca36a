#include "routing/stores/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/crypto/crypto.hpp"
#include "core/json/write.hpp"
#include "core/text/utf8.hpp"
#include "routing/stores/file_replace.hpp"

namespace vorn::routing {

namespace fs = std::filesystem;

namespace {

std::string os_message(int err) { return std::error_code(err, std::system_category()).message(); }

// The file name used for the temp and backup names.
std::string replace_name(const fs::path& target, std::string_view fallback_base) {
    std::string name = target.filename().string();
    if (name.empty() || !core::text::is_valid_utf8(name)) return std::string(fallback_base);
    return name;
}

fs::path backup_path(const fs::path& target, std::string_view name) {
    return target.parent_path() / (std::string(name) + ".vorn-" + std::to_string(::getpid()) + ".backup");
}

// Reads a whole file; on failure returns the errno.
int read_file(const fs::path& p, std::string& out) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out = std::move(data);
    return 0;
}

// Copies `from` to a new owner-only file `to` (fsync'ed); false on failure with errno set.
bool copy_file_private(const fs::path& from, const fs::path& to) {
    std::string data;
    if (int err = read_file(from, data); err != 0) {
        errno = err;
        return false;
    }
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string_view rest = data;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(to.c_str());
            errno = err;
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    bool ok = ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(to.c_str());
        errno = err;
    }
    return ok;
}

// A second name for `from` at `to`: a hard link, else an owner-only copy. Returns errno or 0.
int link_or_copy(const fs::path& from, const fs::path& to) {
    ::unlink(to.c_str());
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    if (copy_file_private(from, to)) return 0;
    return errno;
}

// "20250102T030405.123456789Z": the time part of a kept-aside file's name.
std::string corrupt_stamp() {
    std::string t = core::record::format_utc(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    std::string out;
    for (char c : t)
        if (c != '-' && c != ':') out += c;
    return out;
}

// One lock per store file, so saves of one store within the process run one after another.
std::mutex& save_lock(const fs::path& target) {
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(target, ec);
    if (ec) key = fs::absolute(target, ec);
    std::lock_guard guard(registry_lock);
    auto& slot = locks[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

std::optional<fs::path> newest_backup(const fs::path& folder, std::string_view name) {
    const std::string prefix = std::string(name) + ".vorn-";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const auto& entry : it) {
        std::string file = entry.path().filename().string();
        if (!file.starts_with(prefix) || !file.ends_with(".backup")) continue;
        std::string_view pid = std::string_view(file).substr(prefix.size());
        pid.remove_suffix(std::string_view(".backup").size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        if (!entry.is_regular_file(ec)) continue;
        auto when = entry.last_write_time(ec);
        if (ec) continue;
        if (!best || when > best_time) {
            best = entry.path();
            best_time = when;
        }
    }
    return best;
}

}  // namespace

std::string new_record_id() { return core::crypto::uuid_v4(); }

std::string display_path(const fs::path& p) { return core::text::decode_lossy(p.string()); }

StoreText read_store_text(const fs::path& folder, const StoreTexts& store) {
    StoreText out;
    out.path = folder / std::string(store.file_name);
    std::string data;
    int err = read_file(out.path, data);
    if (err == ENOENT) {
        auto backup = newest_backup(folder, store.file_name);
        if (!backup || read_file(*backup, data) != 0) return out;
        out.path = *backup;
        err = 0;
        out.source = StoreSource::Backup;
    } else {
        out.source = StoreSource::File;
    }
    if (err == 0) {
        struct stat st {};
        // Reading a folder "succeeds" on some systems; it is not a store file.
        if (::stat(out.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    }
    if (err != 0) {
        out.source = StoreSource::Unreadable;
        out.error = os_message(err);
        return out;
    }
    if (!core::text::is_valid_utf8(data)) {
        out.source = StoreSource::Unreadable;
        out.error = "stream did not contain valid UTF-8";
        return out;
    }
    out.text = std::move(data);
    return out;
}

void log_store_warning(const StoreWarning& w) {
    // Until the structured logger is in place the event goes to standard error.
    std::fprintf(stderr, "WARN %.*s: %s error=%s path=%s\n", static_cast<int>(w.target.size()), w.target.data(),
                 w.message.c_str(), w.error.c_str(), w.path.c_str());
}

namespace detail {

StoreWarning read_warning(const StoreTexts& store, const StoreText& text) {
    return {store.log_target, std::string(store.read_failure), text.error, display_path(text.path)};
}

StoreWarning invalid_warning(const StoreTexts& store, const fs::path& path, std::string error) {
    return {store.log_target, std::string(store.invalid_json), std::move(error), display_path(path)};
}

StoreWarning backup_warning(const StoreTexts& store, const fs::path& path) {
    return {store.log_target, "存储文件缺失，已从备份读取", std::string(), display_path(path)};
}

Status write_store_value(const fs::path& folder, const StoreTexts& store, core::json::Value document,
                         DocumentCheck check) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return core::fail(core::Error("无法创建配置目录 " + display_path(folder), {ec.message()}));

    std::string bytes = core::json::write(document, core::json::Style::Pretty);
    const fs::path target = folder / std::string(store.file_name);

    std::lock_guard guard(save_lock(target));

    // A file that is there but is not a readable document is never overwritten silently: it is
    // kept under "<name>.corrupt-<time>" first.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::string current;
        bool readable = read_file(target, current) == 0 && core::text::is_valid_utf8(current) && check(current);
        if (!readable) {
            std::string name = replace_name(target, store.fallback_base);
            fs::path aside = folder / (name + ".corrupt-" + corrupt_stamp());
            if (int err = link_or_copy(target, aside); err != 0)
                return core::fail(core::Error("无法备份 " + display_path(target), {os_message(err)}));
            log_store_warning({store.log_target, "无法读取的存储文件已另存", std::string(), display_path(aside)});
        }
    }
    return safe_replace_file(target, bytes, store.fallback_base);
}

}  // namespace detail

Status safe_replace_file(const fs::path& target, std::string_view bytes, std::string_view fallback_base) {
    const std::string name = replace_name(target, fallback_base);

    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec)))
        return core::fail(core::Error("目标路径是目录，拒绝替换 " + display_path(target), {"Is a directory"}));

    // The previous file keeps a second name until the new one is in place.
    const fs::path backup = backup_path(target, name);
    struct stat st {};
    bool had_target = ::lstat(target.c_str(), &st) == 0;
    if (had_target) {
        if (int err = link_or_copy(target, backup); err != 0)
            return core::fail(core::Error("无法备份 " + display_path(target), {os_message(err)}));
    }

    auto replaced = detail::replace_file_atomically(target, name, bytes);
    if (had_target) ::unlink(backup.c_str());
    if (!replaced) {
        const auto& f = replaced.error();
        if (f.step == detail::ReplaceStep::WriteTemp)
            return core::fail(core::Error("无法写入临时文件 " + display_path(f.temp), {f.error.chain()}));
        return core::fail(core::Error("无法替换 " + display_path(target), {f.error.chain()}));
    }
    return core::ok();
}

}  // namespace vorn::routing
