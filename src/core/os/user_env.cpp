#include "core/os/user_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/fs/atomic.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/process/env.hpp"
#include "core/text/shell_quote.hpp"
#include "core/text/text.hpp"
#include "core/fs/path_list.hpp"
#include "core/os/config_paths.hpp"
#include "core/os/rc_block.hpp"

namespace vorn::core::os {

namespace fs = core::fs;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vorn_lib::system";

struct Entry {
    std::string name;
    std::optional<std::string> value;  // nullopt: an "unset" entry

    bool operator==(const Entry&) const = default;
};

struct EnvFile {
    std::vector<Entry> entries;  // sorted by name, one per name
    bool had_foreign_lines = false;
};

// The value of a line's single-quoted words ('…' runs and \' between them); nullopt when the
// rest is not exactly that.
std::optional<std::string> unquote(std::string_view s) {
    std::string out;
    if (s.empty()) return std::nullopt;
    while (!s.empty()) {
        if (s.front() == '\'') {
            auto close = s.find('\'', 1);
            if (close == std::string_view::npos) return std::nullopt;
            out.append(s.substr(1, close - 1));
            s.remove_prefix(close + 1);
        } else if (s.starts_with("\\'")) {
            out += '\'';
            s.remove_prefix(2);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

EnvFile parse_env_file(std::string_view text) {
    EnvFile file;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty()) continue;
        std::optional<Entry> entry;
        if (line.starts_with("export ")) {
            std::string_view rest = line.substr(7);
            auto eq = rest.find('=');
            if (eq != std::string_view::npos && is_env_var_name(rest.substr(0, eq))) {
                if (auto v = unquote(rest.substr(eq + 1))) entry = Entry{std::string(rest.substr(0, eq)), std::move(v)};
            }
        } else if (line.starts_with("unset ")) {
            std::string_view name = line.substr(6);
            if (is_env_var_name(name)) entry = Entry{std::string(name), std::nullopt};
        }
        if (!entry) {
            file.had_foreign_lines = true;
            continue;
        }
        auto it = std::find_if(file.entries.begin(), file.entries.end(),
                               [&](const Entry& e) { return e.name == entry->name; });
        if (it != file.entries.end()) *it = std::move(*entry);  // the later line wins, as in a shell
        else file.entries.push_back(std::move(*entry));
    }
    std::sort(file.entries.begin(), file.entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return file;
}

std::string render_env_file(const std::vector<Entry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (e.value) out += "export " + e.name + "=" + core::text::shell_single_quote(*e.value) + "\n";
        else out += "unset " + e.name + "\n";
    }
    return out;
}

std::string block_text(const stdfs::path& env_file) {
    const std::string q = core::text::shell_single_quote(env_file.native());
    std::string text(kRcBlockBegin);
    text.append("\nif [ -f ").append(q).append(" ]; then . ").append(q).append("; fi\n").append(kRcBlockEnd).append("\n");
    return text;
}

// The rc files that carry the block, and whether each is created when missing.
struct RcFile {
    stdfs::path path;
    bool create;
};

std::vector<RcFile> rc_files(const stdfs::path& home) {
    return {{home / ".profile", true}, {home / ".bashrc", true}, {home / ".zshrc", false}};
}

// The rc files we created ourselves (absolute paths, one a line), so that the last entry's
// removal can take them away again; any other file stays, empty or not.
struct CreatedList {
    stdfs::path file;
    std::vector<std::string> paths;

    bool holds(const stdfs::path& p) const {
        return std::find(paths.begin(), paths.end(), p.native()) != paths.end();
    }
};

CreatedList read_created(const stdfs::path& file) { return {file, fs::read_path_list(file)}; }

core::Status write_created(const CreatedList& list) { return fs::write_path_list(list.file, list.paths); }

// What one rc file becomes: the new bytes (nullopt: removed), or nothing to do.
struct RcPlan {
    stdfs::path path;       // as named in the home folder
    stdfs::path target;     // the file a link leads to
    bool exists = false;
    bool change = false;
    std::optional<std::string> bytes;
};

// The file a link at `p` leads to (`p` itself when it is no link).
stdfs::path link_target(const stdfs::path& p) {
    stdfs::path target = p;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::error_code ec;
        stdfs::path to = stdfs::read_symlink(target, ec);
        if (ec) break;
        target = to.is_absolute() ? to : target.parent_path() / to;
    }
    return target;
}

// A file the user has made read-only (no write bit, or no write access for us) is never
// replaced, even where the folder would let a rename through.
core::Status check_writable(const RcPlan& plan) {
    if (!plan.exists) return core::ok();
    struct stat st;
    if (::stat(plan.target.c_str(), &st) != 0) return core::ok();
    if ((st.st_mode & 0222) == 0 || ::access(plan.target.c_str(), W_OK) != 0)
        return core::fail(fs::display(plan.path) + " 是只读文件，未做任何修改；请允许写入后重试");
    return core::ok();
}

core::Result<RcPlan> plan_block(const RcFile& rc, const std::string& block) {
    RcPlan plan{rc.path, link_target(rc.path), false, false, std::nullopt};
    auto current = fs::read_plain_file_if_exists(rc.path);
    if (!current) return core::fail(std::move(current.error()));
    plan.exists = current->has_value();
    if (!plan.exists && !rc.create) return plan;
    const std::string text = current->value_or("");
    if (plan.exists && holds_rc_block(text, block)) return plan;
    plan.change = true;
    plan.bytes = with_rc_block(text, block);
    return plan;
}

core::Result<RcPlan> plan_removal(const RcFile& rc, const CreatedList& created) {
    RcPlan plan{rc.path, link_target(rc.path), false, false, std::nullopt};
    auto current = fs::read_plain_file_if_exists(rc.path);
    if (!current) return core::fail(std::move(current.error()));
    plan.exists = current->has_value();
    if (!plan.exists || find_rc_blocks(**current).empty()) return plan;
    plan.change = true;
    std::string updated = without_rc_blocks(**current);
    // Nothing of the user's is left in a file we created: it goes again.
    if (!(updated.empty() && created.holds(rc.path) &&
          fs::kind_of(rc.path).value_or(fs::Kind::Other) == fs::Kind::File))
        plan.bytes = std::move(updated);
    return plan;
}

struct Files {
    stdfs::path env_file;
    stdfs::path lock_file;
    stdfs::path created_file;
    stdfs::path home;
};

core::Result<stdfs::path> env_file_path() {
    auto paths = core::os::config_paths();
    if (!paths) return core::fail(std::move(paths.error()));
    std::error_code ec;
    stdfs::path dir = stdfs::absolute(paths->config_dir, ec);
    if (ec) return core::fail(fs::os_error(ec.value()).wrap("无法解析配置目录"));
    return dir / "env.sh";
}

core::Result<Files> files() {
    auto env = env_file_path();
    if (!env) return core::fail(std::move(env.error()));
    auto home = core::os::home_dir();
    if (!home) return core::fail("无法解析用户主目录");
    Files f;
    f.env_file = *env;
    f.lock_file = env->parent_path() / "env.sh.lock";
    f.created_file = env->parent_path() / "env.sh.created";
    f.home = std::move(*home);
    return f;
}

// One read-modify-write of env.sh under its lock. `change` edits the entries and says whether
// anything changed; nothing is written when it did not. Then the rc files get or lose the
// block, following whether an entry is left.
template <typename Change>
core::Status update_env_file(Change&& change) {
    auto f = files();
    if (!f) return core::fail(std::move(f.error()));
    if (auto made = fs::create_folders(f->env_file.parent_path()); !made) return made;
    auto lock = fs::FileLock::acquire(f->lock_file);
    if (!lock) return core::fail(std::move(lock.error()));

    // What killed runs left behind goes, also when this one writes nothing.
    fs::remove_stale_temps(f->env_file.parent_path());
    for (const auto& rc : rc_files(f->home)) fs::remove_stale_temps_of(rc.path);

    auto text = fs::read_plain_file_if_exists(f->env_file);
    if (!text) return core::fail(std::move(text.error()));
    EnvFile file = parse_env_file(text->value_or(""));
    if (!change(file.entries)) return core::ok();

    // Every rc file is planned and checked before anything is written, so a file we may not
    // change stops the whole step with nothing half-done.
    CreatedList created = read_created(f->created_file);
    const std::string block = block_text(f->env_file);
    std::vector<RcPlan> plans;
    for (const auto& rc : rc_files(f->home)) {
        auto plan = file.entries.empty() ? plan_removal(rc, created) : plan_block(rc, block);
        if (!plan) return core::fail(std::move(plan.error()));
        if (plan->change)
            if (auto w = check_writable(*plan); !w) return w;
        plans.push_back(std::move(*plan));
    }

    if (file.had_foreign_lines) {
        auto aside = fs::move_aside_corrupt(f->env_file);
        core::log::warn(kLogTarget, "env.sh held lines that are not ours; the file was kept aside",
                        {{"path", fs::display(f->env_file)},
                         {"kept_as", aside ? fs::display(*aside) : std::string("(not moved)")}});
    }

    if (!file.entries.empty()) {
        fs::ReplaceOptions secret;
        secret.secret = true;
        if (auto w = fs::write_atomic(f->env_file, render_env_file(file.entries), secret); !w) return w;
    }
    bool created_changed = false;
    for (const auto& plan : plans) {
        if (!plan.change) continue;
        if (!plan.bytes) {
            if (auto r = fs::remove_file(plan.path); !r) return r;
            std::erase(created.paths, plan.path.native());
            created_changed = true;
            continue;
        }
        if (!plan.exists && !created.holds(plan.path)) {
            // Noted before the file exists, so a run cut off in between still knows it is ours.
            created.paths.push_back(plan.path.native());
            if (auto w = write_created(created); !w) return w;
        }
        if (auto w = fs::write_atomic(plan.path, *plan.bytes); !w) return w;
    }
    if (created_changed)
        if (auto w = write_created(created); !w) return w;
    if (file.entries.empty()) return fs::remove_file(f->env_file);
    return core::ok();
}

std::optional<std::vector<Entry>> read_entries() {
    auto path = env_file_path();
    if (!path) return std::nullopt;
    auto text = fs::read_plain_file_if_exists(*path);
    if (!text) return std::nullopt;
    return parse_env_file(text->value_or("")).entries;
}

core::Status check_name(std::string_view name) {
    if (!is_env_var_name(name)) return core::fail("环境变量名不合法：" + std::string(name));
    return core::ok();
}

core::Error write_failed(std::string_view name, core::Error cause) {
    return std::move(cause).wrap("写入用户环境变量 " + std::string(name) + " 失败");
}

// Puts `entry` in place of the entry of its name; false when that entry is already equal.
bool put_entry(std::vector<Entry>& entries, Entry entry) {
    auto it = std::lower_bound(entries.begin(), entries.end(), entry.name,
                               [](const Entry& e, const std::string& n) { return e.name < n; });
    if (it != entries.end() && it->name == entry.name) {
        if (*it == entry) return false;
        *it = std::move(entry);
        return true;
    }
    entries.insert(it, std::move(entry));
    return true;
}

}  // namespace

bool is_env_var_name(std::string_view name) {
    if (name.empty()) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

core::Result<stdfs::path> user_env_file() { return env_file_path(); }

std::vector<RegValue> reg_query_values(std::string_view key) {
    if (!core::text::ascii_iequals(key, kUserEnvironmentKey)) return {};
    std::vector<RegValue> out;
    for (auto& e : read_entries().value_or(std::vector<Entry>{}))
        if (e.value) out.push_back({std::move(e.name), std::move(*e.value)});
    return out;
}

std::optional<std::string> read_user_env_var(std::string_view name) {
    for (auto& e : read_entries().value_or(std::vector<Entry>{}))
        if (e.name == name) return std::move(e.value);
    return std::nullopt;
}

bool user_env_var_cleared(std::string_view name) {
    for (const auto& e : read_entries().value_or(std::vector<Entry>{}))
        if (e.name == name) return !e.value;
    return false;
}

core::Status set_user_env_var(std::string_view name, std::string_view value) {
    if (auto s = check_name(name); !s) return s;
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return core::fail("环境变量 " + std::string(name) + " 的值不能包含换行或空字符");
    auto written = update_env_file([&](std::vector<Entry>& entries) {
        return put_entry(entries, Entry{std::string(name), std::string(value)});
    });
    if (!written) return core::fail(write_failed(name, std::move(written.error())));
    core::process::set_process_env(name, value);
    return core::ok();
}

core::Status clear_user_env_var(std::string_view name) {
    if (auto s = check_name(name); !s) return s;
    auto written = update_env_file([&](std::vector<Entry>& entries) {
        return put_entry(entries, Entry{std::string(name), std::nullopt});
    });
    if (!written) return core::fail(write_failed(name, std::move(written.error())));
    core::process::unset_process_env(name);
    return core::ok();
}

void delete_user_env_var(std::string_view name) {
    bool was_set = false;
    if (is_env_var_name(name)) {
        auto written = update_env_file([&](std::vector<Entry>& entries) {
            auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
            if (it == entries.end()) return false;
            was_set = it->value.has_value();
            entries.erase(it);
            return true;
        });
        if (!written)
            core::log::warn(kLogTarget, "删除用户环境变量失败",
                            {{"name", std::string(name)}, {"error", written.error().chain()}});
    }
    if (was_set) core::process::unset_process_env(name);
    else core::process::forget_process_env(name);
}

}  // namespace vorn::core::os
