/*
 * Decides whether a text may become a git argument or a folder name, and answers with ok or an
 * error that holds the message for the user. Addresses and proxy prefixes share a scheme test and
 * a scan for white space and control characters. Branches go through a byte-wise form of git's
 * reference rules, and repository ids are left to the routing module's path check.
 */
#include "store/git_checks.hpp"

#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "routing/stores/folder_copy.hpp"

namespace vorn::store {

namespace {

// Decodes the next scalar of well-formed UTF-8.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE4 shifted right by 4 is 0xE, so three bytes. A stray
    // continuation byte gives 0.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A broken or cut sequence still moves on by one byte, so the caller's loop ends.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each further byte adds six bits: E4 BD A0 goes from 0x4 to 0x13D to 0x4F60.
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool has_space_or_control(std::string_view text) {
    // Scanning scalars instead of bytes finds controls such as U+0085, which takes two bytes in
    // UTF-8.
    const std::string s = core::text::decode_lossy(text);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = next_scalar(s, i);
        if (is_control(cp) || core::text::is_white_space(cp)) return true;
    }
    return false;
}

bool has_http_scheme(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

// git's rules for a reference name, applied to "refs/heads/<branch>".
bool valid_ref_name(std::string_view branch) {
    if (branch.empty() || branch == "@") return false;
    if (branch.front() == '/' || branch.back() == '/' || branch.back() == '.') return false;
    if (branch.find("..") != std::string_view::npos || branch.find("@{") != std::string_view::npos ||
        branch.find("//") != std::string_view::npos)
        return false;
    // Bytes from 0x80 up pass, so names in other scripts are allowed.
    for (char c : branch) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
        switch (c) {
            case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\': return false;
            default: break;
        }
    }
    // These two rules hold for each part between slashes, so "a/.b" and "x.lock/y" are both
    // refused.
    std::size_t start = 0;
    while (start <= branch.size()) {
        auto slash = branch.find('/', start);
        std::string_view part = branch.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.starts_with('.') || part.ends_with(".lock")) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

core::Status check_clone_address(std::string_view address) {
    if (!has_http_scheme(address) || has_space_or_control(address))
        return core::fail("不支持的仓库地址：" + std::string(address));
    return core::ok();
}

core::Status check_branch(std::string_view branch) {
    // The reference rules let a leading "-" pass, but git would read it as an option.
    if (branch.starts_with('-') || !valid_ref_name(branch)) return core::fail("分支名不合法：" + std::string(branch));
    return core::ok();
}

core::Status check_proxy_prefix(std::string_view prefix) {
    // apply_github_proxy trims the prefix as well, so the text checked is the text used.
    std::string_view p = core::text::trim(prefix);
    if (p.empty()) return core::ok();
    if (!has_http_scheme(p) || has_space_or_control(p))
        return core::fail("GitHub 代理前缀必须以 http:// 或 https:// 开头");
    return core::ok();
}

core::Status check_repo_id(std::string_view id) {
    auto checked = routing::check_path_segment(id, routing::repo_id_label);
    if (!checked) return core::fail(std::move(checked.error()));
    return core::ok();
}

}  // namespace vorn::store
