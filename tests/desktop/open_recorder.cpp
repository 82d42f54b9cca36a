#include "desktop/open_recorder.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::test {

OpenRecorder::OpenRecorder(const std::filesystem::path& folder) : record_(folder / "xdg-open.txt") {
    const auto bin = folder / "bin";
    std::filesystem::create_directories(bin);
    const auto script = bin / "xdg-open";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nIFS=\"$(printf '\\t')\"\nprintf '%s\\n' \"$*\" >> '" << record_.native() << "'\n";
    }
    ::chmod(script.c_str(), 0755);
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
