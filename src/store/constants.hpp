#pragma once
// Fixed values of the skills store: the hosting services it knows, the example address its
// messages show and the repository the proxy test asks for.

#include <string_view>

namespace vorn::store {

inline constexpr std::string_view github_domain = "github.com";
inline constexpr std::string_view github_www_domain = "www.github.com";  // also GitHub
inline constexpr std::string_view gitee_domain = "gitee.com";
inline constexpr std::string_view atomgit_domain = "atomgit.com";
inline constexpr std::string_view gitlab_domain = "gitlab.com";
inline constexpr std::string_view bitbucket_domain = "bitbucket.org";
inline constexpr std::string_view gitcode_domain = "gitcode.com";

// The address shown after "无法解析，请填写完整地址，例如 ".
inline constexpr std::string_view example_repo_address = "https://github.com/owner/repo";
// The repository the GitHub proxy test lists: the built-in anthropics/skills.
inline constexpr std::string_view proxy_test_repo_address = "https://github.com/anthropics/skills";

// The client makers' documentation pages the plug-in panel links to.
inline constexpr std::string_view claude_plugins_docs_url = "https://docs.anthropic.com/en/docs/claude-code/plugins";
inline constexpr std::string_view codex_skills_docs_url = "https://developers.openai.com/codex/skills";

// The log target of the store's files, repositories and git runs.
inline constexpr std::string_view store_log_target = "vorn_lib::store";

}  // namespace vorn::store
