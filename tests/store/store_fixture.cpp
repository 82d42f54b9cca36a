/*
 * Prepares store tests that run the real git, and lets them see how it was called. Setup finds the
 * real binary first; a test may then put a shell script named git ahead of it in PATH, which
 * appends each call to a log under the temp HOME. The call and environment readers parse that same
 * log, so they have results only once the script is installed and has run. A separate helper
 * searches /proc for running processes by command line.
 */
#include "store/store_fixture.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/process/run.hpp"

namespace vorn::test {

namespace stdfs = std::filesystem;

void StoreTest::SetUp() {
    TempHomeTest::SetUp();
    git_.emplace(home());
    // Resolved before a test can change PATH. Looked up after the recording script is installed,
    // it could name the script itself.
    real_git_ = git_->git();
    ASSERT_FALSE(real_git_.empty()) << "git is needed for the store tests";
}

void StoreTest::install_recording_git(bool failing) {
    auto bin = home() / "bin";
    stdfs::create_directories(bin);
    auto script = bin / "git";
    // Tabs separate the arguments, so one with spaces stays whole. The log is opened for
    // appending, so calls add up over a test.
    std::string body = "#!/bin/sh\n"
                       "{ printf 'ARGV'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n';\n"
                       "  printf 'ENV %s %s %s %s\\n' \"$GIT_TERMINAL_PROMPT\" \"$GIT_ASKPASS\" \"$GCM_INTERACTIVE\" "
                       "\"$GIT_ALLOW_PROTOCOL\"; } >> '" +
                       (home() / "git-calls.log").string() + "'\n";
    // Runs the real git by its full path, as the bare name would find this script again and loop.
    body += failing ? "exit 1\n" : "exec '" + real_git_.string() + "' \"$@\"\n";
    write_file(script, body);
    ::chmod(script.c_str(), 0755);
    const char* path = ::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

std::vector<std::vector<std::string>> StoreTest::git_calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(file_text(home() / "git-calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("ARGV")) continue;
        std::vector<std::string> argv;
        // Starts just after "ARGV", on the first tab. For "ARGV\tfetch\torigin" the next tab is at
        // 10, giving "fetch", and then the rest of the line gives "origin". Two tabs in a row give
        // an empty argument.
        std::size_t pos = 4;
        while (pos < line.size() && line[pos] == '\t') {
            auto next = line.find('\t', pos + 1);
            argv.push_back(line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
            pos = next == std::string::npos ? line.size() : next;
        }
        calls.push_back(std::move(argv));
    }
    return calls;
}

std::vector<std::string> StoreTest::git_envs() const {
    std::vector<std::string> out;
    std::istringstream in(file_text(home() / "git-calls.log"));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("ENV ")) out.push_back(line.substr(4));
    return out;
}

std::vector<int> processes_mentioning(const std::string& needle) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = file_text(entry.path() / "cmdline");
        // The kernel separates arguments with NUL bytes; spaces let a needle span several
        // arguments.
        for (auto& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace vorn::test
