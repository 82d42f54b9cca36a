/*
 * Puts a shell script named `xdg-open` ahead of the other PATH entries and reads back what it
 * logged. The constructor writes the script and changes the environment, child processes started
 * after that inherit it, and the destructor puts the old value back.
 */
#include "desktop/open_recorder.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::test {

void write_open_recorder(const std::filesystem::path& script, const std::filesystem::path& record) {
    std::filesystem::create_directories(script.parent_path());
    {
        // The inner block closes the stream, so the script is complete on disk before it becomes
        // executable.
        std::ofstream out(script);
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

OpenRecorder::OpenRecorder(const std::filesystem::path& folder) : record_(folder / "xdg-open.txt") {
    const auto bin = folder / "bin";
    write_open_recorder(bin / "xdg-open", record_);
    // An unset PATH is kept apart from an empty one, so the destructor can unset it again.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    const std::string path = bin.native() + (old_path_ ? ":" + *old_path_ : std::string());
    ::setenv("PATH", path.c_str(), 1);
}

OpenRecorder::~OpenRecorder() {
    if (old_path_)
        ::setenv("PATH", old_path_->c_str(), 1);
    else
        ::unsetenv("PATH");
}

// Rereads the whole file every 20 ms. At the deadline it returns what is there, even if that is
// fewer than `n` lines; with `n` 0 the first read returns.
std::vector<std::string> OpenRecorder::lines(std::size_t n, std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::vector<std::string> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        if (out.size() >= n || std::chrono::steady_clock::now() >= until) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vorn::test
