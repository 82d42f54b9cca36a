#include "store/store_fixture.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/process/run.hpp"
#include "store/constants.hpp"

namespace vorn::test {

namespace stdfs = std::filesystem;

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

std::string file_text(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string must_run(const std::vector<std::string>& argv, const std::optional<stdfs::path>& cwd) {
    core::process::RunOptions o;
    o.cwd = cwd;
    o.timeout = std::chrono::seconds(60);
    auto r = core::process::run(argv, o);
    if (!r) {
        ADD_FAILURE() << argv[0] << ": " << r.error().chain();
        return {};
    }
    if (r->exit_code != 0) ADD_FAILURE() << argv[1] << " failed: " << r->err.bytes() << r->out.bytes();
    return r->out.bytes();
}

namespace {

const std::vector<std::string>& store_domains() {
    static const std::vector<std::string> d = {
        std::string(store::github_domain), std::string(store::github_www_domain), std::string(store::gitee_domain),
        std::string(store::atomgit_domain), std::string(store::gitlab_domain), std::string(store::bitbucket_domain),
        std::string(store::gitcode_domain)};
    return d;
}

}  // namespace

void StoreTest::SetUp() {
    TempHomeTest::SetUp();
    auto git = core::process::find_program("git");
    ASSERT_TRUE(git) << "git is needed for the store tests";
    real_git_ = *git;
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_ALLOW_PROTOCOL", "file");
    env_.set("GIT_CONFIG_GLOBAL", std::nullopt);
    env_.set("XDG_CONFIG_HOME", (home() / ".config").string());
    env_.set("GIT_DIR", std::nullopt);
    env_.set("GIT_WORK_TREE", std::nullopt);
    write_gitconfig();
}

stdfs::path StoreTest::upstream_path(const std::string& domain, const std::string& owner,
                                     const std::string& repo) const {
    return home() / "upstreams" / domain / owner / repo;
}

stdfs::path StoreTest::make_upstream(const std::string& domain, const std::string& owner, const std::string& repo,
                                     const std::map<std::string, std::string>& files, const std::string& branch) {
    auto bare = upstream_path(domain, owner, repo);
    stdfs::create_directories(bare);
    must_run({real_git_.string(), "init", "-q", "--bare", "-b", branch, bare.string()});
    auto work = home() / "work" / domain / owner / repo;
    stdfs::create_directories(work);
    must_run({real_git_.string(), "init", "-q", "-b", branch, work.string()});
    must_run({real_git_.string(), "-C", work.string(), "remote", "add", "origin", "file://" + bare.string()});
    commit_and_push(work, files, branch);
    return work;
}

void StoreTest::commit_and_push(const stdfs::path& work, const std::map<std::string, std::string>& files,
                                const std::string& branch) {
    for (const auto& [name, bytes] : files) write_file(work / name, bytes);
    must_run({real_git_.string(), "-C", work.string(), "add", "-A"});
    must_run({real_git_.string(), "-C", work.string(), "commit", "-q", "-m", "update"});
    must_run({real_git_.string(), "-C", work.string(), "push", "-q", "origin", branch});
}

void StoreTest::write_gitconfig(const std::map<std::string, std::string>& overrides,
                                const std::map<std::string, std::string>& extra) {
    std::string text = "[user]\n\tname = Store Test\n\temail = store@test.invalid\n[init]\n\tdefaultBranch = main\n";
    for (const auto& domain : store_domains()) {
        auto it = overrides.find(domain);
        std::string base = it != overrides.end() ? it->second : "file://" + (home() / "upstreams" / domain).string() + "/";
        text += "[url \"" + base + "\"]\n\tinsteadOf = https://" + domain + "/\n";
    }
    for (const auto& [prefix, base] : extra) text += "[url \"" + base + "\"]\n\tinsteadOf = " + prefix + "\n";
    write_file(home() / ".gitconfig", text);
}

void StoreTest::install_recording_git(bool failing) {
    auto bin = home() / "bin";
    stdfs::create_directories(bin);
    auto script = bin / "git";
    std::string body = "#!/bin/sh\n"
                       "{ printf 'ARGV'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n';\n"
                       "  printf 'ENV %s %s %s %s\\n' \"$GIT_TERMINAL_PROMPT\" \"$GIT_ASKPASS\" \"$GCM_INTERACTIVE\" "
                       "\"$GIT_ALLOW_PROTOCOL\"; } >> '" +
                       (home() / "git-calls.log").string() + "'\n";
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
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = file_text(entry.path() / "cmdline");
        for (auto& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace vorn::test
