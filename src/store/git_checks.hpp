#pragma once
// The checks every value passes before it reaches git's argument list: an address to clone, a
// branch and the GitHub proxy prefix. A value that fails never starts a process.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::store {

// An address git may clone: "https://" or "http://" first, no white space or control
// character anywhere. Else "不支持的仓库地址：{address}".
core::Status check_clone_address(std::string_view address);

// A branch git accepts as "refs/heads/<branch>" (its ref-name rules) that does not begin with
// "-". Else "分支名不合法：{branch}".
core::Status check_branch(std::string_view branch);

// The GitHub proxy prefix: blank, or an "http://" or "https://" address without white space
// or control characters. Else "GitHub 代理前缀必须以 http:// 或 https:// 开头".
core::Status check_proxy_prefix(std::string_view prefix);

// A repository id as one plain path component, checked before every join to the cache
// folder. Else "非法仓库 ID：\"{id}\"".
core::Status check_repo_id(std::string_view id);

}  // namespace vorn::store
