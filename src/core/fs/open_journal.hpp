#pragma once
// The journal open on this thread, as the file functions meet it: write_atomic, remove_file and
// create_folders note each change in it before they make it. The journal itself, which keeps
// and puts back what they change, is core/fs/write_journal.hpp.

#include <filesystem>

#include "core/result.hpp"

namespace vorn::core::fs {

class OpenJournal {
public:
    // The journal open on this thread, if any.
    static OpenJournal* active();

    // Notes `target` (a file, links already followed) before it is written or removed; a failure
    // is that change's failure and nothing is changed.
    virtual Status before_change(const std::filesystem::path& target) = 0;
    // Notes the folders of `folder` that do not exist yet, before they are created.
    virtual void before_folders(const std::filesystem::path& folder) = 0;

protected:
    OpenJournal() = default;
    ~OpenJournal() = default;
    OpenJournal(const OpenJournal&) = delete;
    OpenJournal& operator=(const OpenJournal&) = delete;

    // Makes `journal` the one open on this thread (nullptr: none); answers the one open before.
    static OpenJournal* make_active(OpenJournal* journal);
};

}  // namespace vorn::core::fs
