#pragma once
// A group of file changes that stays whole or is taken back whole.
//
// While a journal is open on a thread, every write_atomic, remove_file and create_folders of
// that thread notes first what it is about to change: a file that is there is kept under a hard
// link beside it, "<name>.vorn-tmp.<pid>.<n>" (a temp name, so the sweep of stale temps removes
// it once this process is gone); a missing file or folder is noted as missing. Commit keeps the
// changes and drops the links. Rolling back (the destructor does it unless committed) renames
// each link back over its file, removes the files that were missing and the folders that were
// missing once they are empty, the last change first. Renames need no room on the disk, so a
// group that failed because the disk is full is still taken back whole.
//
// A journal opened while another is open on the same thread is the same journal (the outer one
// decides). A journal is for one thread: its changes are the blocking work of one call.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/open_journal.hpp"
#include "core/result.hpp"

namespace vorn::core::fs {

class WriteJournal final : public OpenJournal {
public:
    // Asked before each change (a write or a removal) with its path: a failure is that change's
    // failure and nothing is changed. Tests make a chosen write fail here, as a full disk would.
    using Probe = std::function<Status(const std::filesystem::path&)>;

    explicit WriteJournal(Probe probe = {});
    ~WriteJournal();
    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;

    // Keeps every change; the kept copies go.
    void commit();
    // A change that could not be taken back, and why.
    struct Unrestored {
        std::filesystem::path path;
        std::string error;
    };
    // Takes every change back (see above). Answers the changes that could not be taken back; an
    // empty list means everything is as it was.
    std::vector<Unrestored> roll_back();

    // Notes `target` (a file, links already followed) before it is written or removed, and asks
    // the probe. Called by the file functions.
    Status before_change(const std::filesystem::path& target) override;
    // Notes the folders of `folder` that do not exist yet, before they are created.
    void before_folders(const std::filesystem::path& folder) override;

private:
    struct Suspend;
    struct Entry {
        std::filesystem::path target;
        enum class Was { File, Missing, Link, Folder } was = Was::Missing;
        std::filesystem::path kept;                // Was::File: the hard link
        std::optional<std::string> bytes;          // Was::File without a link: the bytes
        std::filesystem::path link_to;             // Was::Link: what the link named
    };
    bool knows(const std::filesystem::path& target) const;

    Probe probe_;
    std::vector<Entry> entries_;
    OpenJournal* outer_ = nullptr;
    bool owner_ = false;
    bool done_ = false;
};

}  // namespace vorn::core::fs
