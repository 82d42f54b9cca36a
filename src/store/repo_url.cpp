/*
 * Takes a typed repository address apart into host, owner and repo, then builds the clone address
 * and label from those three. The SSH form and the URL or short forms go through separate branches
 * that meet in common checks, so each accepted form ends up with an https clone address. Until the
 * last step the pieces are views into the caller's text or a constant; the result holds its own
 * copies.
 */
#include "store/repo_url.hpp"

#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "store/constants.hpp"

namespace vorn::store {

namespace {

std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// One trailing ".git" goes; ".git" alone leaves nothing, which the common check refuses.
std::string_view strip_git_suffix(std::string_view repo) {
    if (repo.size() > 3 && repo.ends_with(".git")) repo.remove_suffix(4);
    return repo;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and empty text gives one empty part. The
// caller relies on this to count segments and to notice a missing owner.
std::vector<std::string_view> split_slashes(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto slash = s.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string one_segment_message() { return "无法解析，请填写完整地址，例如 " + std::string(example_repo_address); }

}  // namespace

core::Result<ParsedRepoUrl> parse_repo_url(std::string_view address) {
    std::string_view text = core::text::trim(address);
    if (text.empty()) return core::fail("git 地址不能为空");

    std::string_view host, owner, repo;
    if (text.starts_with("git@")) {
        std::string_view rest = text.substr(4);
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) return core::fail("SSH 地址格式应为 git@host:owner/repo");
        host = rest.substr(0, colon);
        std::string_view path = strip_slashes(rest.substr(colon + 1));
        // Slashes at both ends are already stripped, so a slash found here has a non-empty owner
        // before it.
        auto slash = path.find('/');
        if (slash == std::string_view::npos) return core::fail(path.empty() ? "无法解析 owner" : "无法解析 repo");
        owner = path.substr(0, slash);
        std::string_view after = path.substr(slash + 1);
        if (after.starts_with('/')) return core::fail("无法解析 repo");
        if (after.find('/') != std::string_view::npos) return core::fail("地址路径过深，请使用 host/owner/repo");
        repo = strip_git_suffix(after);
    } else {
        if (text.starts_with("https://")) text.remove_prefix(8);
        else if (text.starts_with("http://")) text.remove_prefix(7);
        text = strip_slashes(text);
        if (text.empty()) return core::fail("无法解析地址");
        auto parts = split_slashes(text);
        if (parts.size() == 1) return core::fail(one_segment_message());
        if (parts.size() >= 4) return core::fail("地址路径过深，请使用 https://host/owner/repo");
        // Two segments mean owner/repo on GitHub: "foo/bar.git" gives owner "foo" and, after the
        // suffix is cut, repo "bar".
        if (parts.size() == 2) {
            host = github_domain;
            owner = parts[0];
            repo = parts[1];
        } else {
            // The outer slashes are gone, so of three parts only the middle one can be empty, as
            // in "host//repo".
            if (parts[1].empty()) return core::fail(one_segment_message());
            host = parts[0];
            owner = parts[1];
            repo = parts[2];
        }
        repo = strip_git_suffix(repo);
    }

    // Catches "git@:owner/repo", which has no host, and a repo that was just ".git". The owner is
    // already known to be non-empty on both paths.
    if (repo.empty() || host.empty()) return core::fail("owner / repo / host 不能为空");
    if (owner.find(' ') != std::string_view::npos || repo.find(' ') != std::string_view::npos)
        return core::fail("地址含非法空格");

    ParsedRepoUrl parsed;
    parsed.host = std::string(host);
    parsed.owner = std::string(owner);
    parsed.repo = std::string(repo);
    parsed.clone_url = "https://" + parsed.host + "/" + parsed.owner + "/" + parsed.repo;
    parsed.label = parsed.owner + "/" + parsed.repo;
    parsed.is_github = core::text::ascii_iequals(host, github_domain) || core::text::ascii_iequals(host, github_www_domain);
    return parsed;
}

}  // namespace vorn::store
