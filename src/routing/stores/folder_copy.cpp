#include "routing/stores/folder_copy.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/time/clock.hpp"

namespace vorn::routing {

namespace fs = std::filesystem;

namespace {

core::Error code_error(const std::error_code& ec) { return core::Error(ec.message()); }

bool is_within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == p.end() || *r != *q) return false;
    return true;
}

core::Status copy_tree(const fs::path& root, const fs::path& source, const fs::path& dest) {
    if (auto made = core::fs::create_folders(dest); !made) return made;
    std::error_code ec;
    fs::directory_iterator it(source, ec), end;
    if (ec) return core::fail(code_error(ec).wrap("无法读取目录 " + core::fs::display(source)));
    for (; it != end; it.increment(ec)) {
        if (ec) return core::fail(code_error(ec).wrap("无法读取目录 " + core::fs::display(source)));
        const fs::path from = it->path();
        if (is_vcs_metadata(from.filename().native())) continue;
        const fs::path to = dest / from.filename();
        auto kind = core::fs::kind_of(from);
        if (!kind) return core::fail(kind.error());
        fs::path file = from;
        if (*kind == core::fs::Kind::Folder) {
            if (auto copied = copy_tree(root, from, to); !copied) return copied;
            continue;
        }
        if (*kind == core::fs::Kind::Symlink) {
            fs::path resolved = fs::canonical(from, ec);
            if (ec || !is_within(root, resolved) || !fs::is_regular_file(resolved, ec))
                return core::fail("拒绝复制链接 " + core::fs::display(from));
            file = resolved;
        } else if (*kind != core::fs::Kind::File) {
            return core::fail("拒绝复制特殊文件 " + core::fs::display(from));
        }
        fs::copy_file(file, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return core::fail(code_error(ec).wrap("无法复制文件 " + core::fs::display(from)));
    }
    return core::ok();
}

// Length of the UTF-8 sequence led by `c` (1 for ASCII and stray bytes).
std::size_t sequence_length(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

// The name between double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = std::min(sequence_length(c), s.size() - i);
        char32_t cp = c;
        if (len == 2) cp = static_cast<char32_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
        if (len > 2 || (len == 1 && c >= 0x80) || (len == 2 && cp > 0x9F)) {
            out.append(s.substr(i, len));
        } else if (cp == '"') {
            out += "\\\"";
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == 0) {
            out += "\\0";
        } else if (cp < 0x20 || cp >= 0x7F) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
        i += len;
    }
    out += '"';
    return out;
}

// The longest beginning of `s` of at most `max` bytes that ends at a character boundary.
std::string_view byte_prefix(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

// Room left in a working folder's name for the name it stands beside.
constexpr std::size_t sibling_room = 200;
// Bytes of an over-long name an error shows.
constexpr std::size_t shown_bytes = 40;

bool has_forbidden_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

bool is_vcs_metadata(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

std::string sibling_name(std::string_view name, std::string_view tag, std::string_view stamp) {
    return "." + std::string(byte_prefix(name, sibling_room)) + "." + std::string(tag) + "-" + std::string(stamp);
}

core::Status copy_dir_recursive(const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    fs::path root = fs::canonical(source, ec);
    if (ec) return core::fail(code_error(ec).wrap("无法读取目录 " + core::fs::display(source)));
    return copy_tree(root, root, dest);
}

core::Status replace_dir_staged(const fs::path& source, const fs::path& target_in) {
    fs::path target = target_in;
    if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
    if (target.empty() || !target.has_relative_path())
        return core::fail("目标目录没有父目录：" + core::fs::display(target_in));
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    if (auto made = core::fs::create_folders(parent); !made) return made;

    std::string name = target.filename().string();
    if (name.empty() || !core::text::is_valid_utf8(name)) name = "dir";
    auto since = core::time::now().time_since_epoch().count();
    const std::string ns = std::to_string(since < 0 ? 0 : since);
    const fs::path stage = parent / sibling_name(name, "vorn-stage", ns);
    const fs::path old = parent / sibling_name(name, "vorn-old", ns);

    if (auto removed = core::fs::remove_folder(stage); !removed) return removed;
    if (auto copied = copy_dir_recursive(source, stage); !copied) {
        (void)core::fs::remove_folder(stage);
        return copied;
    }

    auto kind = core::fs::kind_of(target);
    if (!kind) {
        (void)core::fs::remove_folder(stage);
        return core::fail(kind.error());
    }
    const bool existed = *kind != core::fs::Kind::Missing;
    std::error_code ec;
    if (existed) {
        auto cleared = core::fs::remove_folder(old);
        if (cleared) fs::rename(target, old, ec);
        if (!cleared || ec) {
            (void)core::fs::remove_folder(stage);
            if (!cleared) return cleared;
            return core::fail(code_error(ec).wrap("无法移走旧目录 " + core::fs::display(target)));
        }
    }
    fs::rename(stage, target, ec);
    if (ec) {
        std::error_code ignored;
        if (existed) fs::rename(old, target, ignored);
        (void)core::fs::remove_folder(stage);
        return core::fail(code_error(ec).wrap("无法替换目录 " + core::fs::display(target)));
    }
    if (existed) (void)core::fs::remove_folder(old);
    return core::ok();
}

core::Status remove_dir_if_exists(const fs::path& folder) { return core::fs::remove_folder(folder); }

core::Result<std::string> check_path_segment(std::string_view name, std::string_view label) {
    if (name.size() > name_max_bytes)
        return core::fail("非法" + std::string(label) + "：超过文件系统允许的 " + std::to_string(name_max_bytes) +
                          " 字节（共 " + std::to_string(name.size()) + " 字节，开头为 " +
                          debug_quoted(byte_prefix(name, shown_bytes)) + "…）");
    bool ok = !name.empty() && core::text::trim(name).size() == name.size() &&
              name.find_first_not_of('.') != std::string_view::npos && !has_forbidden_char(name);
    if (!ok) return core::fail("非法" + std::string(label) + "：" + debug_quoted(name));
    return std::string(name);
}

}  // namespace vorn::routing
