// The screen's dangerous forms: the patterns asked in every mode, and the commands that destroy
// what the system or the user cannot lose.

#include <algorithm>
#include <array>

#include "agent/run/screen.hpp"
#include "agent/run/screen_judge.hpp"
#include "core/text/text.hpp"

namespace vorn::agent::screening {

using core::text::ascii_lower;

namespace {

constexpr std::array<std::string_view, 11> dangerous_patterns{
    "rm -rf /", "rm -fr /", "rm -r /", "rm -rf /*", "mkfs", "dd if=", ":(){", "fork bomb",
    "diskutil erase", "format c:", "rd /s /q c:\\"};

// A disk or partition device (not /dev/null, /dev/zero, a terminal, …).
bool is_disk_device(std::string_view t) {
    static constexpr std::array<std::string_view, 9> disks{"/dev/sd", "/dev/hd", "/dev/vd", "/dev/xvd", "/dev/nvme",
                                                           "/dev/mmcblk", "/dev/disk", "/dev/mapper", "/dev/md"};
    return std::any_of(disks.begin(), disks.end(), [&](std::string_view d) { return t.starts_with(d); });
}

// A word naming what the system or the user cannot lose: "/", the home folder (by "~" or
// $HOME), a folder just below "/", a user's folder in /home, or a disk.
bool is_vital_path(const ShellWord& w) {
    std::string raw;
    for (char c : w.raw)
        if (c != '"') raw += c;
    auto only_contents = [](std::string_view rest) {
        return rest.empty() || rest == "/" || rest == "/*" || rest == "/." || rest == "/.*";
    };
    if (raw.starts_with("${HOME}")) return only_contents(std::string_view(raw).substr(7));
    if (raw.starts_with("$HOME")) return only_contents(std::string_view(raw).substr(5));
    if (!w.raw.empty() && w.raw.front() == '~') {
        std::string_view rest = w.raw;
        const std::size_t slash = rest.find('/');
        return only_contents(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    }
    std::string t = w.text;
    if (is_disk_device(t)) return true;
    if (t.empty() || t.front() != '/') return false;
    for (;;) {
        if (t.ends_with("/*")) t.resize(t.size() - 2);
        else if (t.ends_with("/.")) t.resize(t.size() - 2);
        else if (t.size() > 1 && t.ends_with("/")) t.pop_back();
        else break;
    }
    if (t.empty() || t == "/") return true;
    const std::size_t parts = static_cast<std::size_t>(std::count(t.begin(), t.end(), '/'));
    return parts == 1 || (parts == 2 && t.starts_with("/home/"));
}

}  // namespace

// A command that deletes, wipes, empties, moves or takes the rights of a vital path, or formats
// a disk, with its options in any order and behind any wrapper.
bool destroys_system(const ShellCommand& c) {
    static constexpr std::array<std::string_view, 10> formatters{"mke2fs", "mkswap", "wipefs", "blkdiscard", "fdisk",
                                                                 "sfdisk", "parted", "sgdisk", "mkntfs", "mkdosfs"};
    static constexpr std::array<std::string_view, 12> destroyers{"rm", "rmdir", "shred", "chmod", "chown", "chgrp",
                                                                 "mv", "truncate", "cp", "unlink", "srm", "find"};
    for (const auto& r : c.redirections)
        if (r.writes && is_disk_device(r.target.text)) return true;
    bool destroyer = false, find = false, find_acts = false;
    for (const auto& w : c.words) {
        const std::string name = ascii_lower(base_name(w.text));
        if (in(formatters, name) || name.starts_with("mkfs")) return true;
        const std::string t = ascii_lower(w.text);
        if ((t.starts_with("of=") || t.starts_with("if=")) && is_disk_device(std::string_view(w.text).substr(3)) &&
            t.starts_with("of="))
            return true;
        if (destroyer && is_vital_path(w) && (!find || find_acts)) return true;
        if (in(destroyers, name) && !destroyer) {
            destroyer = true;
            find = name == "find";
        }
        if (find && (t == "-delete" || t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir")) find_acts = true;
    }
    // find's action may come after the path.
    if (find && find_acts) {
        bool seen = false;
        for (const auto& w : c.words) {
            if (seen && is_vital_path(w)) return true;
            if (ascii_lower(base_name(w.text)) == "find") seen = true;
        }
    }
    return false;
}

}  // namespace vorn::agent::screening

namespace vorn::agent {

using namespace screening;
using core::text::ascii_lower;

bool is_dangerous_command(std::string_view text) {
    std::string t = ascii_lower(text);
    std::replace(t.begin(), t.end(), '\n', ' ');
    for (auto p : dangerous_patterns)
        if (contains(t, p)) return true;
    if (contains(t, "rm ")) {
        if (contains(t, " --no-preserve-root") || contains(t, " / ")) return true;
        if (t.size() >= 2 && t.ends_with(" /")) return true;
    }
    return false;
}

}  // namespace vorn::agent
