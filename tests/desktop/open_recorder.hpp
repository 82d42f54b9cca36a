#pragma once
// A recording `xdg-open` first on PATH: each start appends its arguments (one line each) to a
// file, so a test sees what the program asked the desktop to open.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

// Writes the recording script `script` (mode 0700) that appends to `record`.
void write_open_recorder(const std::filesystem::path& script, const std::filesystem::path& record);

// The recorder first on this process's PATH while the object lives.
class OpenRecorder {
public:
    explicit OpenRecorder(const std::filesystem::path& folder);
    ~OpenRecorder();
    OpenRecorder(const OpenRecorder&) = delete;
    OpenRecorder& operator=(const OpenRecorder&) = delete;

    // The lines recorded so far, after waiting up to `wait` for at least `n` of them.
    std::vector<std::string> lines(std::size_t n = 0, std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

private:
    std::filesystem::path record_;
    std::optional<std::string> old_path_;
};

}  // namespace vorn::test
