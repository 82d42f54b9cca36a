#pragma once
// The configuration folder's secret files as the approval screen sees them: every file there
// that holds a key (the settings, the client keys, the key pools, the web interface's token key,
// the environment file, takeover state, their backups), found by any path a command may name
// them by — relative, with "..", absolute, through a link or a hard link, or by a pattern that
// can match them.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/run/shell_words.hpp"

namespace vorn::agent {

// Where a command runs: its working folder, the configuration folder and the home folder.
struct ScreenPlace {
    std::filesystem::path work_dir;
    std::filesystem::path config_dir;
    std::filesystem::path home;
};

class SecretFiles {
public:
    explicit SecretFiles(const ScreenPlace& place);

    // The folder `base` joined with `path` ("~" not expanded here), links resolved.
    std::filesystem::path resolve(const std::filesystem::path& base, std::string_view path) const;
    // The word, read from `base`, can name a secret file. `assigned` are the variables the
    // command sets itself (their values are looked at where they are set).
    bool can_name_secret(const ShellWord& word, const std::filesystem::path& base,
                         const std::vector<std::string>& assigned) const;
    // The folder is the configuration folder or one above it: reading through it reaches the
    // secret files.
    bool holds_secrets(const std::filesystem::path& folder) const;
    const ScreenPlace& place() const { return place_; }
    // The secret files found in the configuration folder (resolved paths, sorted).
    const std::vector<std::filesystem::path>& files() const { return files_; }

private:
    bool is_secret(const std::filesystem::path& resolved) const;
    bool pattern_matches(const std::string& pattern, const std::filesystem::path& base) const;
    std::string pattern_of(const ShellWord& word, const std::filesystem::path& base,
                           const std::vector<std::string>& assigned) const;

    ScreenPlace place_;
    std::filesystem::path config_;               // resolved
    std::vector<std::filesystem::path> files_;   // resolved paths of the secret files
    std::vector<std::pair<dev_t, ino_t>> nodes_; // the same files, for hard links
};

}  // namespace vorn::agent
