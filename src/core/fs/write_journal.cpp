/*
 * Notes the state of each path before its first change and puts those states back in reverse
 * order. The outermost journal on a thread registers itself as active and owns the entries; one
 * opened inside it only forwards its notes there. before_change and before_folders fill the
 * entries, and either commit or roll_back ends the journal by setting done_, after which later
 * changes pass unrecorded. The destructor rolls back a journal that neither has ended.
 */
#include "core/fs/write_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"

namespace vorn::core::fs {

namespace {

Path folder_of(const Path& p) { return p.parent_path().empty() ? Path(".") : p.parent_path(); }

// A hard link to `target` under a temp name beside it; nothing when no link can be made.
std::optional<Path> keep_by_link(const Path& target) {
    // Only a taken name is worth another try; any other failure, such as a file system without
    // hard links, sends before_change to copying the bytes.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const Path kept = new_temp_path(target);
        if (::link(target.c_str(), kept.c_str()) == 0) return kept;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// A journal's own work (keeping and putting back) is not journaled again.
struct WriteJournal::Suspend {
    // While one lives, active() is null on this thread, so the write_atomic in roll_back does not
    // call back into the journal.
    OpenJournal* saved;
    Suspend() : saved(make_active(nullptr)) {}
    ~Suspend() { make_active(saved); }
    Suspend(const Suspend&) = delete;
    Suspend& operator=(const Suspend&) = delete;
};

WriteJournal::WriteJournal(Probe probe) : probe_(std::move(probe)) {
    if (OpenJournal* open = active()) {
        // owner_ stays false, so commit, roll_back and the destructor of this inner journal do
        // nothing.
        outer_ = open;
        return;
    }
    owner_ = true;
    make_active(this);
}

WriteJournal::~WriteJournal() {
    if (!owner_) return;
    if (!done_) (void)roll_back();
    // An ended journal is still the active one until here; left registered, it would dangle.
    if (active() == this) make_active(nullptr);
}

bool WriteJournal::knows(const Path& target) const {
    const Path normal = target.lexically_normal();
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.target == normal; });
}

Status WriteJournal::before_change(const Path& target_in) {
    if (!owner_) return outer_->before_change(target_in);
    if (done_) return ok();
    // Asked before the check for a known path, so a second change to the same file is asked about
    // too.
    if (probe_)
        if (auto allowed = probe_(target_in); !allowed) return allowed;
    const Path target = target_in.lexically_normal();
    // The first note wins: for a file written twice, a second note would keep the group's own
    // first write as the state to restore.
    if (knows(target)) return ok();
    Suspend suspend;
    Entry entry;
    entry.target = target;
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return fail(os_error(errno).wrap("无法备份 " + display(target)));
        entry.was = Entry::Was::Missing;
    } else if (S_ISLNK(st.st_mode)) {
        auto to = read_link(target);
        if (!to) return fail(std::move(to.error()).wrap("无法备份 " + display(target)));
        entry.was = Entry::Was::Link;
        entry.link_to = *to;
    } else if (S_ISREG(st.st_mode)) {
        entry.was = Entry::Was::File;
        if (auto kept = keep_by_link(target)) {
            entry.kept = *kept;
        } else {
            auto bytes = read_file(target);
            if (!bytes) return fail(std::move(bytes.error()).wrap("无法备份 " + display(target)));
            entry.bytes = std::move(*bytes);
        }
    } else {
        return fail("无法备份 " + display(target));
    }
    entries_.push_back(std::move(entry));
    return ok();
}

void WriteJournal::before_folders(const Path& folder) {
    if (!owner_) return outer_->before_folders(folder);
    if (done_) return;
    std::vector<Path> missing;
    // Walks up to the nearest path that exists. With only "a" there, "a/b/c" collects "a/b/c" and
    // "a/b", which are then noted as "a/b", "a/b/c".
    for (Path p = folder.lexically_normal(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p.parent_path() == p) break;
    }
    // The outermost first, so that rolling back (last first) removes the deepest first.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (knows(*it)) continue;
        Entry entry;
        entry.target = *it;
        entry.was = Entry::Was::Folder;
        entries_.push_back(std::move(entry));
    }
}

void WriteJournal::commit() {
    if (!owner_ || done_) return;
    done_ = true;
    for (const auto& e : entries_)
        if (!e.kept.empty()) ::unlink(e.kept.c_str());
    entries_.clear();
}

std::vector<WriteJournal::Unrestored> WriteJournal::roll_back() {
    if (!owner_ || done_) return {};
    // Set before the work, so the destructor does not roll back a second time.
    done_ = true;
    Suspend suspend;
    std::vector<Unrestored> failed;
    auto note = [&](const Entry& e, int err) { failed.push_back({e.target, os_error(err).message}); };
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        const Entry& e = *it;
        struct stat st;
        // st is filled only when this is true, so each use of it below tests present first.
        const bool present = ::lstat(e.target.c_str(), &st) == 0;
        switch (e.was) {
            case Entry::Was::File:
                if (!e.kept.empty()) {
                    if (::rename(e.kept.c_str(), e.target.c_str()) != 0) note(e, errno);
                } else if (auto back = write_atomic(e.target, *e.bytes); !back) {
                    failed.push_back({e.target, back.error().chain()});
                }
                break;
            case Entry::Was::Link:
                // symlink does not replace an existing name, so whatever stands there goes first.
                if (present && ::unlink(e.target.c_str()) != 0) {
                    note(e, errno);
                    break;
                }
                if (::symlink(e.link_to.c_str(), e.target.c_str()) != 0) note(e, errno);
                break;
            case Entry::Was::Missing:
                // A folder now standing where nothing was is left alone here; one the journal
                // noted has its own Folder entry.
                if (present && !S_ISDIR(st.st_mode) && ::unlink(e.target.c_str()) != 0) note(e, errno);
                break;
            case Entry::Was::Folder:
                // Only an empty one: what others put there meanwhile stays.
                if (present && S_ISDIR(st.st_mode)) (void)::rmdir(e.target.c_str());
                break;
        }
        (void)sync_folder(folder_of(e.target));
    }
    entries_.clear();
    return failed;
}

}  // namespace vorn::core::fs
