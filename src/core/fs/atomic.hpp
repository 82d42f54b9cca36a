#pragma once
// Replacing a file so that it is never missing and never half-written.
//
// The new bytes go to a temporary file in the target's folder, "<name>.vorn-tmp.<pid>.<n>"
// (process id and a counter, so two programs can save into one folder), which is written,
// flushed with fsync and renamed over the target; then the folder is fsynced. An optional
// backup of the old file is made first by hard link (or copy where links are not possible).
// The temporary file is created owner-only (0600) and gets its final mode once written: an
// existing target's mode; for a new file 0600 when secret, else 0666 less the umask. A target
// that is a link is followed: the file it points to is replaced and the link stays. Every
// write first removes the stale temporary files of its target (see remove_stale_temps).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/file_errors.hpp"
#include "core/result.hpp"

namespace vorn::core::fs {

struct ReplaceOptions {
    bool secret = false;               // a new file gets mode 0600 (else 0666 less the umask)
    std::optional<std::filesystem::path> backup;  // link or copy the current file here first
    bool keep_backup = false;          // leave the backup in place after success
    // The message of a failure to make the temporary file (a client's model list has its own).
    FileMessage temp_message = FileMessage::WriteTemp;
};

// Errors (each with the system's failure as cause):
//   "目标路径是目录，拒绝替换 {target}"   the target is a folder (left untouched)
//   "无法写入临时文件 {temp}"              creating, writing or flushing the temporary file
//                                           (the message of `temp_message`)
//   "无法备份 {target}"                    making the backup
//   "无法替换 {target}"                    the rename
//   "无法同步目录 {folder}"                the folder's fsync (the new file is already in place)
// On every error but the last the old file is untouched and no temporary file is left.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, const ReplaceOptions& options = {});

// A fresh temporary name for `target` beside it, "<name>.vorn-tmp.<pid>.<n>" (a counter of
// this process makes each one new); nothing is created.
std::filesystem::path new_temp_path(const std::filesystem::path& target);
// Flushes the entries of `folder` (fsync); 0 or the errno of the failure.
int sync_folder(const std::filesystem::path& folder);

// The backup a save of this process makes of `target` while it replaces it:
// "<name>.vorn-<pid>.backup" beside it.
std::filesystem::path backup_path(const std::filesystem::path& target);
// The file name and process id of a backup name "<name>.vorn-<pid>.backup"; nullopt for other
// names.
struct BackupName {
    std::string file_name;
    long pid = 0;
};
std::optional<BackupName> parse_backup_name(std::string_view name);
// A backup is stale when no save holds it any more: its process is gone, or it names this
// process and no save of this process is making or removing it now. A save keeps the target
// in place at every step (the backup is a link made before the rename and removed after it),
// so a stale backup never holds anything newer than the target has held since.
bool is_stale_backup(const std::filesystem::path& backup);
// Removes the stale backups in `folder` (of `file_name` when it is not empty); returns how many
// were removed. Failures are skipped. write_atomic does this for the file it saves.
std::size_t remove_stale_backups(const std::filesystem::path& folder, std::string_view file_name = {});

struct Loaded {
    std::string bytes;
    std::filesystem::path from;  // the file itself or the backup it was read from
};
// Reads `target`; when it is missing, reads the newest (by modification time) backup of it that
// a save still holds: a regular file in its folder named `backup_prefix` + process id +
// `backup_suffix` (for example "{name}.vorn-" and ".backup") that is not stale (see
// is_stale_backup: a stale backup is older than what the target held, and is never brought
// back). nullopt when neither exists.
Result<std::optional<Loaded>> read_with_backup_fallback(const std::filesystem::path& target,
                                                        std::string_view backup_prefix,
                                                        std::string_view backup_suffix);

// True for our temporary names: "<name>.vorn-tmp" and "<name>.vorn-tmp.<pid>.<n>".
bool is_temp_name(std::string_view file_name);
// Removes temporary files in `folder` (only those for `file_name` when it is not empty) whose
// writing process is gone: the process id in the name is not running, or names a process that
// started after the file was last changed (the id was taken over). Returns how many were
// removed. Failures are skipped.
std::size_t remove_stale_temps(const std::filesystem::path& folder, std::string_view file_name = {});
// The same for the temporary files of one target (links followed to the file they name), for
// a run that decides not to write it after all.
std::size_t remove_stale_temps_of(const std::filesystem::path& target);

namespace test_hooks {
enum class Step { CreateTemp, WriteTemp, SyncTemp, Backup, Rename, SyncFolder, RemoveBackup };
// Makes every later write_atomic fail at `step` (nullopt: no failure); with a file name, only
// the writes of a target of that name. For tests only. A failure to remove the backup leaves
// it in place and the write succeeds.
void fail_at(std::optional<Step> step, std::string_view file_name = {});
// Ends the process at once (_exit, as a kill would) when a later write_atomic reaches `step`,
// before it takes the step. For tests only, in a child process.
void exit_at(std::optional<Step> step);
}  // namespace test_hooks

}  // namespace vorn::core::fs
