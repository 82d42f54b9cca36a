/*
 * Keeps a text file of folder paths and edits it by reading the whole list, changing it and
 * writing it back. A caller takes missing_folders before it creates anything, creates the folders,
 * then passes that same list to note_created_folders; taken afterwards, the list would be empty.
 * Both functions that change the record go through update_record, which spans the read and the
 * write with its locks, so two updates cannot lose each other's entries. Paths are compared as
 * normalised text, without resolving symbolic links.
 */
#include "store/created_folders.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>

#include "core/fs/atomic.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/files.hpp"
#include "core/fs/path_list.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::store {

namespace fs = core::fs;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kRecordName = "created-folders.txt";

std::mutex& record_mutex() {
    static std::mutex m;
    return m;
}

std::optional<stdfs::path> record_file() {
    auto paths = core::os::config_paths();
    if (!paths) return std::nullopt;
    return paths->config_dir / std::string(kRecordName);
}

// Runs `change` on the record under the process mutex and the record's file lock.
template <class Change>
void update_record(Change&& change) {
    // A step that fails before the change ends the update without a word, so callers cannot tell a
    // skipped update from one with nothing to do.
    auto file = record_file();
    if (!file) return;
    std::lock_guard guard(record_mutex());
    if (!fs::create_folders(file->parent_path())) return;
    auto lock = fs::FileLock::acquire(file->native() + ".lock");
    if (!lock) return;
    auto paths = fs::read_path_list(*file);
    if (change(paths)) (void)fs::write_path_list(*file, paths);
}

std::string key(const stdfs::path& p) { return p.lexically_normal().native(); }

}  // namespace

std::vector<stdfs::path> missing_folders(const stdfs::path& folder) {
    std::vector<stdfs::path> out;
    for (stdfs::path p = folder.lexically_normal(); !p.empty(); p = p.parent_path()) {
        // A path whose kind cannot be read counts as existing and ends the walk. With only /h
        // present, /h/a/b gives /h/a/b, then /h/a.
        if (fs::kind_of(p).value_or(fs::Kind::Other) != fs::Kind::Missing) break;
        out.push_back(p);
        // The root is its own parent; without this the loop would not end.
        if (p == p.parent_path()) break;
    }
    return out;
}

void note_created_folders(const std::vector<stdfs::path>& folders) {
    if (folders.empty()) return;
    update_record([&](std::vector<std::string>& paths) {
        bool changed = false;
        for (const auto& f : folders) {
            if (std::find(paths.begin(), paths.end(), key(f)) != paths.end()) continue;
            paths.push_back(key(f));
            changed = true;
        }
        return changed;
    });
}

bool created_by_us(const stdfs::path& folder) {
    auto file = record_file();
    if (!file) return false;
    std::lock_guard guard(record_mutex());
    auto paths = fs::read_path_list(*file);
    return std::find(paths.begin(), paths.end(), key(folder)) != paths.end();
}

void remove_created_if_empty(const stdfs::path& folder) {
    update_record([&](std::vector<std::string>& paths) {
        bool changed = false;
        for (stdfs::path p = folder.lexically_normal(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
            auto it = std::find(paths.begin(), paths.end(), key(p));
            if (it == paths.end()) break;
            // A folder that is already gone only loses its entry, and the walk goes on to its
            // parent.
            if (fs::kind_of(p).value_or(fs::Kind::Other) == fs::Kind::Missing) {
                paths.erase(it);
                changed = true;
                continue;
            }
            // rmdir refuses a folder with content, so the entry stays for a later attempt.
            if (::rmdir(p.c_str()) != 0) break;  // not empty (or not ours to remove)
            paths.erase(it);
            changed = true;
        }
        return changed;
    });
}

}  // namespace vorn::store
