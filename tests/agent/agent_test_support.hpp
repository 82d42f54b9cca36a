#pragma once
// Small helpers the agent tests share: streamed chat-completions answers for the fake
// upstream, shell fences, file reads, and a configuration whose one provider is the fake upstream.

#include <sys/stat.h>
#include <sys/types.h>

#include <map>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "routing/records/settings.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test::agent {

// One "data:" line of a streamed chat-completions answer carrying `text`.
inline std::string chunk(std::string_view text) {
    core::json::Value v = core::json::parse(R"({"choices":[{"index":0,"delta":{"content":""}}]})").value();
    v.pointer("/choices/0/delta")->set("content", core::json::Value(text));
    return "data: " + core::json::write(v) + "\n\n";
}

// Lets a held answer go when the test ends, however it ends (a failed assertion included), so
// that nothing waits on it after.
struct ReleaseAtEnd {
    std::shared_ptr<std::atomic<bool>> gate;
    ~ReleaseAtEnd() { gate->store(true); }
};

// A whole streamed answer of `text`, its head sent after `head_delay`.
inline ScriptedResponse streamed(std::string_view text,
                                 std::chrono::milliseconds head_delay = std::chrono::milliseconds(0)) {
    auto r = ScriptedResponse::sse({{std::chrono::milliseconds(0), chunk(text) + "data: [DONE]\n\n"}});
    r.head_delay = head_delay;
    return r;
}

inline std::string fence(std::string_view command) { return "```bash\n" + std::string(command) + "\n```"; }

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One enabled provider "p1" (key "sk-upstream-p1") at the fake upstream, active, no failover.
inline void use_upstream(routing::AppConfig& cfg, const FakeUpstream& upstream) {
    routing::ProviderConfig p;
    p.id = "p1";
    p.name = "p1";
    p.provider = "test";
    p.base_url = upstream.origin() + "/v1";
    p.api_key = "sk-upstream-p1";
    p.model_name = "up-model";
    p.enabled = true;
    p.tool_text_retry_enabled = false;
    cfg.providers = {p};
    cfg.active_provider_id = "p1";
    cfg.failover_enabled = false;
}

// The processes named `comm` whose environment holds `mark` (a NAME=value a test gave the
// program it started), found through /proc so that nothing else on the machine is mistaken
// for them.
inline std::vector<pid_t> marked_processes(std::string_view comm, std::string_view mark) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string c = read_file(entry.path() / "comm");
        while (!c.empty() && c.back() == '\n') c.pop_back();
        if (c != comm) continue;
        const std::string env = read_file(entry.path() / "environ");
        std::size_t at = 0;
        while (at < env.size()) {
            std::size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (std::string_view(env).substr(at, end - at) == mark) {
                out.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            at = end + 1;
        }
    }
    return out;
}

// Every path under `root` (links not followed) with what a change could touch: type, mode,
// owner, size, link count, modification and change times, link target, and a file's bytes.
inline std::map<std::string, std::string> tree_state(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    auto describe = [&](const std::filesystem::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::string("gone");
        std::ostringstream d;
        d << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ':' << st.st_gid << ' ' << st.st_size << ' '
          << st.st_nlink << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.'
          << st.st_ctim.tv_nsec;
        if (S_ISLNK(st.st_mode)) d << " -> " << std::filesystem::read_symlink(p, ec).string();
        if (S_ISREG(st.st_mode)) d << ' ' << read_file(p);
        return d.str();
    };
    out["."] = describe(root);
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out[std::filesystem::relative(it->path(), root).string()] = describe(it->path());
    return out;
}

// The first run of 12 characters of any of `keys` found in `text`, or "".
inline std::string key_fragment_in(std::string_view text, const std::vector<std::string>& keys) {
    for (const auto& key : keys)
        for (std::size_t i = 0; i + 12 <= key.size(); ++i)
            if (text.find(std::string_view(key).substr(i, 12)) != std::string_view::npos) return key.substr(i, 12);
    return "";
}

}  // namespace vorn::test::agent
