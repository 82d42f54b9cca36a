/*
 * Keeps one journal pointer per thread, so a journal opened on one thread never notes another's
 * changes.
 */
#include "core/fs/open_journal.hpp"

#include <utility>

namespace vorn::core::fs {

namespace {
thread_local OpenJournal* t_active = nullptr;
}  // namespace

OpenJournal* OpenJournal::active() { return t_active; }

OpenJournal* OpenJournal::make_active(OpenJournal* journal) { return std::exchange(t_active, journal); }

}  // namespace vorn::core::fs
