#include "agent/run/secret_paths.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/text/text.hpp"

namespace vorn::agent {

namespace stdfs = std::filesystem;

namespace {

// Named files, and the name forms of other key-holding files (backups and copies included).
bool is_secret_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> named{
        "config.toml", "client-keys.json", "api-key-pools.json", "webui-token.key", "env.sh",
        "vorn-takeover-state.json", "takeover-profiles.json"};
    const std::string lower = core::text::ascii_lower(name);
    for (auto n : named)
        if (lower.starts_with(n)) return true;
    return lower.ends_with(".key") || lower.find("key") != std::string::npos ||
           lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos;
}

stdfs::path resolved(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path r = stdfs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    return r;
}

bool is_under(const stdfs::path& inner, const stdfs::path& outer) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) {
            // A trailing empty part ("dir/") matches.
            return o->empty() && std::next(o) == outer.end();
        }
    }
    return true;
}

// Escapes what fnmatch would read as a pattern.
void add_literal(std::string& out, std::string_view s) {
    for (char c : s) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
}

bool has_wildcard(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
            continue;
        }
        if (pattern[i] == '*') return true;
    }
    return false;
}

std::string unescape(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        out += pattern[i];
    }
    return out;
}

}  // namespace

SecretFiles::SecretFiles(const ScreenPlace& place) : place_(place), config_(resolved(place.config_dir)) {
    for (auto n : {"config.toml", "client-keys.json", "api-key-pools.json", "webui-token.key"})
        files_.push_back(config_ / n);
    // The other key-holding files: a bounded walk that leaves the project folders out.
    std::error_code ec;
    stdfs::recursive_directory_iterator it(config_, stdfs::directory_options::skip_permission_denied, ec), end;
    std::size_t seen = 0;
    for (; !ec && it != end && seen < 5000; it.increment(ec), ++seen) {
        const stdfs::path& p = it->path();
        if (it.depth() == 0 && it->is_directory(ec) && p.filename() == "projects") {
            it.disable_recursion_pending();
            continue;
        }
        if (it.depth() >= 3) it.disable_recursion_pending();
        if (!it->is_symlink(ec) && it->is_regular_file(ec) && is_secret_name(p.filename().string()))
            files_.push_back(p);
    }
    std::sort(files_.begin(), files_.end());
    files_.erase(std::unique(files_.begin(), files_.end()), files_.end());
    for (const auto& f : files_) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) nodes_.emplace_back(st.st_dev, st.st_ino);
    }
}

stdfs::path SecretFiles::resolve(const stdfs::path& base, std::string_view path) const {
    if (path.empty()) return resolved(base);
    stdfs::path p(path);
    return resolved(p.is_absolute() ? p : base / p);
}

bool SecretFiles::holds_secrets(const stdfs::path& folder) const { return is_under(config_, resolved(folder)); }

bool SecretFiles::is_secret(const stdfs::path& r) const {
    if (std::find(files_.begin(), files_.end(), r) != files_.end()) return true;
    if (is_under(r, config_) && !is_under(r, config_ / "projects") && is_secret_name(r.filename().string())) return true;
    struct stat st {};
    if (::stat(r.c_str(), &st) != 0) return false;
    return std::find(nodes_.begin(), nodes_.end(), std::make_pair(st.st_dev, st.st_ino)) != nodes_.end();
}

std::string SecretFiles::pattern_of(const ShellWord& word, const stdfs::path& base,
                                    const std::vector<std::string>& assigned) const {
    std::string shape = word.shape.empty() ? word.text : word.shape;
    std::string out;
    std::size_t i = 0;
    // An unquoted leading "~" is the home folder ("~user" some other one).
    if (!word.raw.empty() && word.raw.front() == '~' && !shape.empty() && shape.front() == '~') {
        std::size_t e = shape.find('/');
        if (e == std::string::npos) e = shape.size();
        if (e == 1) add_literal(out, place_.home.string());
        else out += '*';
        i = e;
    }
    static constexpr std::array<std::string_view, 9> counters{"RANDOM", "LINENO", "SECONDS", "BASHPID", "PPID",
                                                              "UID", "EUID", "EPOCHSECONDS", "SRANDOM"};
    while (i < shape.size()) {
        const char c = shape[i];
        if (c == shape_any) {
            out += shape_any;  // may hold a "/": a leading one can be any path
            ++i;
        } else if (c == shape_glob) {
            out += '*';
            ++i;
        } else if (c == shape_variable) {
            const std::size_t e = shape.find(shape_end, i);
            const std::string name = shape.substr(i + 1, e == std::string::npos ? std::string::npos : e - i - 1);
            i = e == std::string::npos ? shape.size() : e + 1;
            if (name == "HOME") add_literal(out, place_.home.string());
            else if (name == "PWD") add_literal(out, base.string());
            else if (std::find(assigned.begin(), assigned.end(), name) != assigned.end() ||
                     std::find(counters.begin(), counters.end(), name) != counters.end() ||
                     (name.size() == 1 && std::string_view("0123456789?#$!-").find(name[0]) != std::string_view::npos))
                ;  // set by the command itself, or a number: its value is looked at where it is set
            else out += shape_any;
        } else {
            add_literal(out, std::string_view(&shape[i], 1));
            ++i;
        }
    }
    // A brace form "{a,b}" or "{1..3}" can stand for anything.
    if (word.dynamic && !word.quoted) {
        const std::size_t open = out.find('{'), close = out.rfind('}');
        if (open != std::string::npos && close != std::string::npos && close > open)
            out.replace(open, close - open + 1, std::string(1, shape_any));
    }
    return out;
}

bool SecretFiles::pattern_matches(const std::string& shaped, const stdfs::path& base) const {
    const bool anywhere = !shaped.empty() && shaped.front() == shape_any;
    std::string pattern = shaped;
    std::replace(pattern.begin(), pattern.end(), shape_any, '*');
    if (!has_wildcard(pattern)) return is_secret(resolve(base, unescape(pattern)));
    const std::size_t star = pattern.find('*');
    if (anywhere) {
        // Anything at all, an absolute path included.
        for (const auto& f : files_)
            if (::fnmatch(pattern.c_str(), f.c_str(), 0) == 0) return true;
        return false;
    }
    const std::size_t slash = pattern.rfind('/', star);
    const stdfs::path dir = slash == std::string::npos ? resolved(base) : resolve(base, unescape(pattern.substr(0, slash + 1)));
    const std::string rest = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    const std::string prefix = dir.string() + (dir.string().ends_with("/") ? "" : "/");
    for (const auto& f : files_) {
        const std::string s = f.string();
        if (s.starts_with(prefix) && ::fnmatch(rest.c_str(), s.c_str() + prefix.size(), 0) == 0) return true;
    }
    return false;
}

bool SecretFiles::can_name_secret(const ShellWord& word, const stdfs::path& base,
                                  const std::vector<std::string>& assigned) const {
    const std::string pattern = pattern_of(word, base, assigned);
    if (pattern.empty()) return false;
    std::vector<std::string> candidates{pattern};
    // The value of an option or assignment ("--file=…", "of=…", "X=…"), and the words of a
    // text that a program splits itself (env -S).
    if (const std::size_t eq = pattern.find('='); eq != std::string::npos) candidates.push_back(pattern.substr(eq + 1));
    if (pattern.find_first_of(" \t\n") != std::string::npos) {
        std::size_t b = 0;
        while (b < pattern.size()) {
            std::size_t e = pattern.find_first_of(" \t\n", b);
            if (e == std::string::npos) e = pattern.size();
            if (e > b) candidates.push_back(pattern.substr(b, e - b));
            b = e + 1;
        }
    }
    for (const auto& c : candidates) {
        if (c.empty()) continue;
        if (pattern_matches(c, base)) return true;
        // "-fFILE"-like short options carrying a path.
        if (c.size() > 2 && c[0] == '-' && c[1] != '-' && pattern_matches(c.substr(2), base)) return true;
    }
    return false;
}

}  // namespace vorn::agent
