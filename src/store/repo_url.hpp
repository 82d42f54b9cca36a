#pragma once
// The one parser of repository addresses a user types (https, git@host:owner/repo, host/owner/repo
// and owner/repo). It does no network access and checks the host against no list.

#include <string_view>

#include "core/result.hpp"
#include "store/records.hpp"

namespace vorn::store {

// The parsed address, or one of the parser's messages as the whole error text:
// "git 地址不能为空", "SSH 地址格式应为 git@host:owner/repo", "无法解析 owner", "无法解析 repo",
// "地址路径过深，请使用 host/owner/repo", "无法解析地址", "无法解析，请填写完整地址，例如 …",
// "地址路径过深，请使用 https://host/owner/repo", "owner / repo / host 不能为空", "地址含非法空格".
core::Result<ParsedRepoUrl> parse_repo_url(std::string_view address);

}  // namespace vorn::store
