/*
 * Unpacks an update archive and swaps the result into place beside the package. run_update_package
 * calls unpack_beside, which fills a temporary folder through unpack_archive, renames it to its
 * final name and returns it to be opened. Entries are judged by name, type and declared size
 * before they are written, and the size is counted again as data arrives. Links are checked once
 * more on the finished tree, since where they lead can depend on other links. The first failure
 * ends the run, and unpack_beside then clears its temporary folder.
 */
#include "desktop/update/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/blocking_guard.hpp"
#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "core/os/open.hpp"

namespace vorn::desktop::update {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view unpack_failed = "解压失败";

// The two deleters release libarchive's handles on every early return of unpack_archive.
struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// "解压失败：{why}": the page shows the message alone, so it carries the cause.
core::Error unpack_error(std::string_view why) { return core::Error(std::string(unpack_failed) + "：" + std::string(why)); }

// The entry is appended directly, so the reason has to bring its own colon.
core::Error refused(std::string why, std::string_view entry) { return unpack_error(why + core::json::quoted(entry)); }

// Takes whichever handle failed, reader or writer, because each keeps its own error text. An empty
// entry leaves the name out, for failures that belong to the archive as a whole.
core::Error library_failure(archive* a, std::string_view entry) {
    const char* text = archive_error_string(a);
    std::string why = text ? text : "archive error";
    if (!entry.empty()) why += ": " + core::json::quoted(entry);
    return unpack_error(why);
}

std::string mib_text(std::uint64_t bytes) {
    // A whole multiple of 1 MiB is shifted down, so 1073741824 gives "1024 MiB"; 1500 stays in
    // bytes.
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " 字节";
}

// The components of a relative path, "." and empty ones left out; nullopt when one is "..".
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
    // The parts are views into the path, so the caller's string must outlive them. "./a//b" gives
    // "a" and "b"; a name such as "..b" is accepted, since only a whole ".." component is refused.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Whether a link at `entry` (components) with the relative `target` stays inside the root when
// read as written (links on the way are checked after unpacking, on the real tree).
bool link_stays_inside(const std::vector<std::string_view>& entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Depth counts the folders between the root and the link. For the entry "a/b/link" it starts
    // at 2, so "../../x" goes 1, 0, 1 and passes, while a third ".." meets depth 0 and is refused,
    // even if the target would come back inside later.
    std::size_t depth = entry.empty() ? 0 : entry.size() - 1;
    while (!target.empty()) {
        auto slash = target.find('/');
        std::string_view part = target.substr(0, slash);
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

bool inside(const stdfs::path& root, const stdfs::path& p) {
    // Compares whole components, so "/a/bc" is not inside "/a/b". Both paths must be canonical, as
    // ".." and links are not resolved here; the root itself counts as inside.
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == p.end() || *r != *q) return false;
    return true;
}

// Every link of the unpacked tree must resolve to something inside it.
core::Status check_links(const stdfs::path& root) {
    std::error_code ec;
    // With no options set, the walk does not descend through links to folders, so it stays within
    // the tree.
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec);
    if (ec) return core::fail(unpack_error(core::fs::os_error(ec.value()).message));
    for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return core::fail(unpack_error(core::fs::os_error(ec.value()).message));
        if (!it->is_symlink(ec)) continue;
        const std::string shown = it->path().lexically_relative(root).generic_string();
        std::error_code resolve_ec;
        // Resolves through other links, which link_stays_inside cannot do. With "d" linking to "."
        // and "l" to "d/../x", the second looks harmless as written but leads to a sibling of the
        // root. A dangling link fails to resolve and is refused too.
        const stdfs::path real = stdfs::canonical(it->path(), resolve_ec);
        if (resolve_ec || !inside(root, real)) return core::fail(refused("符号链接指向解压目录之外：", shown));
    }
    return core::ok();
}

}  // namespace

core::Status unpack_archive(const stdfs::path& archive_path, const stdfs::path& dest, const UnpackLimits& limits) {
    core::expect_blocking_allowed("unpack_archive");
    std::error_code ec;
    // The destination must already exist, or canonical fails. The canonical form also has no links
    // among its own components, which the secure-symlinks option would otherwise refuse when
    // writing below it.
    const stdfs::path root = stdfs::canonical(dest, ec);
    if (ec) return core::fail(unpack_error(core::fs::os_error(ec.value()).message));

    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return core::fail(unpack_error("out of memory"));
    // Compression and format are recognised from the content, so the package's extension plays no
    // part here.
    archive_read_support_filter_all(in.get());
    archive_read_support_format_all(in.get());
    // Entry names are checked below and written below the canonical root (an absolute path to
    // libarchive, hence no NOABSOLUTEPATHS); libarchive refuses ".." and writing through links.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return core::fail(library_failure(in.get(), {}));

    std::uint64_t written = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes get lower as they get worse: a result below ARCHIVE_WARN is a
        // failure, while a mere warning lets the work go on.
        if (r < ARCHIVE_WARN) return core::fail(library_failure(in.get(), {}));
        const char* raw_name = archive_entry_pathname(entry);
        // Copied, because the entry's pathname is replaced further down while the parts and the
        // messages still use this text.
        const std::string name = raw_name ? raw_name : "";
        if (name.empty() || name.front() == '/') return core::fail(refused("归档条目的路径不安全：", name));
        auto parts = plain_components(name);
        if (!parts) return core::fail(refused("归档条目的路径不安全：", name));
        if (parts->empty()) continue;  // "./": the root itself
        // A hard link can present itself as a regular file, so the type test below would not catch
        // it.
        if (archive_entry_hardlink(entry)) return core::fail(refused("归档条目是硬链接：", name));
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*parts, target))
                return core::fail(refused("符号链接指向解压目录之外：", name));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return core::fail(refused("归档条目的类型不受支持：", name));
        }
        // Keeps only the permission bits, which drops set-user-id, set-group-id and sticky.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        // The owner keeps full access to folders, so 0555 becomes 0755. Without it, check_links
        // might not be able to walk the tree, nor a later call remove it.
        if (type == AE_IFDIR) archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0777) | 0700);
        // Refuses early on the declared size: with a limit of 1024 MiB, 900 MiB written and 200
        // MiB declared, nothing of this file is created. The size may be absent or wrong, so the
        // loop below counts the real data too.
        if (type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            written + static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes)
            return core::fail(refused("解压内容超过上限 " + mib_text(limits.max_bytes) + "：", name));
        // Built from the checked parts rather than the raw name, so "./a//b" lands at "a/b" below
        // the root.
        stdfs::path full = root;
        for (auto part : *parts) full /= stdfs::path(std::string(part));
        archive_entry_set_pathname(entry, full.c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return core::fail(library_failure(out.get(), name));
        if (type == AE_IFREG) {
            for (;;) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                int got = archive_read_data_block(in.get(), &block, &size, &offset);
                if (got == ARCHIVE_EOF) break;
                if (got < ARCHIVE_WARN) return core::fail(library_failure(in.get(), name));
                written += size;
                // Tested before the write, so the block that would pass the limit never reaches
                // the disk.
                if (written > limits.max_bytes) return core::fail(refused("解压内容超过上限 " + mib_text(limits.max_bytes) + "：", name));
                // The offset is passed on so that gaps in a sparse file stay where they belong.
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    return core::fail(library_failure(out.get(), name));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return core::fail(library_failure(out.get(), name));
    }
    // Closing applies folder times and modes that libarchive holds back until the contents are
    // written. It is done explicitly because the deleter would discard an error, and before
    // check_links so that the finished tree is examined.
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return core::fail(library_failure(out.get(), {}));
    return check_links(root);
}

namespace {

// Removes what lies at `p` (a folder with its contents, or a file or link, never followed).
core::Status remove_any(const stdfs::path& p) {
    auto kind = core::fs::kind_of(p);
    if (!kind) return core::fail(std::move(kind.error()));
    // Nothing there counts as success, so callers can clear a name without testing for it first.
    if (*kind == core::fs::Kind::Missing) return core::ok();
    if (*kind == core::fs::Kind::Folder) return core::fs::remove_folder(p);
    return core::fs::remove_file(p);
}

core::Error place_failure(const std::error_code& ec, const stdfs::path& p) {
    return unpack_error(core::fs::display(p) + ": " + core::fs::os_error(ec.value()).message);
}

}  // namespace

core::Result<stdfs::path> unpack_beside(const stdfs::path& package, const UnpackLimits& limits) {
    core::expect_blocking_allowed("unpack_beside");
    // Two installs at once would share "extracted.tmp": one unpacks at a time.
    static std::mutex one_at_a_time;
    // Held until the function returns; otherwise the sweep of old names below could delete the
    // tree another call is still filling.
    std::lock_guard lock(one_at_a_time);
    stdfs::path parent = package.parent_path();
    // A bare file name such as "p.zip" has an empty parent, which canonical would reject.
    if (parent.empty()) parent = ".";
    std::error_code ec;
    const stdfs::path folder = stdfs::canonical(parent, ec);
    if (ec) return core::fail(place_failure(ec, parent));
    // Every name below is joined to the canonical folder: nothing outside it is touched.
    const stdfs::path temp = folder / "extracted.tmp";
    // The three names are siblings, so the renames below stay in one folder and move no file data.
    const stdfs::path old = folder / "extracted.old";
    const stdfs::path target = folder / "extracted";
    // Leftovers of an interrupted run would block the new folder or the rename to "extracted.old".
    for (const auto& stale : {temp, old})
        if (auto removed = remove_any(stale); !removed) return core::fail(unpack_error(removed.error().message));
    // create_directory returns false without an error when the folder already exists, so both
    // results are tested. The folder must be new, because unpack_archive does not overwrite files.
    if (!stdfs::create_directory(temp, ec) || ec) return core::fail(place_failure(ec, temp));

    if (auto unpacked = unpack_archive(package, temp, limits); !unpacked) {
        (void)core::fs::remove_folder(temp);
        // This error already begins with "解压失败", so it is passed on without another wrapper.
        return core::fail(std::move(unpacked.error()));
    }
    auto kind = core::fs::kind_of(target);
    if (!kind) {
        (void)core::fs::remove_folder(temp);
        return core::fail(unpack_error(kind.error().message));
    }
    if (*kind == core::fs::Kind::Folder) {
        // The earlier copy is moved aside, not deleted: a folder cannot be renamed over one that
        // has contents, and the copy may be needed again if the next rename fails.
        stdfs::rename(target, old, ec);
        if (ec) {
            (void)core::fs::remove_folder(temp);
            return core::fail(place_failure(ec, target));
        }
    } else if (*kind != core::fs::Kind::Missing) {
        // A file or link of that name has to go, since a folder cannot be renamed over it.
        if (auto removed = core::fs::remove_file(target); !removed) {
            (void)core::fs::remove_folder(temp);
            return core::fail(unpack_error(removed.error().message));
        }
    }
    stdfs::rename(temp, target, ec);
    if (ec) {
        // Put the earlier copy back.
        std::error_code back;
        // Uses its own error code so that the report below still gives the cause of the first
        // failure; kind still tells what stood at the target before the swap.
        if (*kind == core::fs::Kind::Folder) stdfs::rename(old, target, back);
        (void)core::fs::remove_folder(temp);
        return core::fail(place_failure(ec, target));
    }
    (void)core::fs::remove_folder(old);
    // The outcome of removing the old copy is ignored, as the new one is already in place and the
    // next call sweeps up a leftover.
    return target;
}

core::Result<PackageRun> run_update_package(const stdfs::path& package, const UnpackLimits& limits) {
    // Tested before anything is unpacked; lower-casing makes "Setup.EXE" match as well.
    if (core::text::ascii_lower(package.extension().native()) == ".exe")
        return core::fail("此平台通过便携包更新，不运行安装程序");
    auto folder = unpack_beside(package, limits);
    if (!folder) return core::fail(std::move(folder.error()));
    // If the folder cannot be opened, the call reports an error although the unpacked copy stays
    // in place.
    if (auto opened = core::os::open_in_explorer(*folder); !opened) return core::fail(std::move(opened.error()));
    // will_exit is false because this step starts nothing: the user launches the new copy from the
    // opened folder.
    return PackageRun{"已下载并解压便携包，请在打开的文件夹中运行 vorn。", false};
}

}  // namespace vorn::desktop::update
