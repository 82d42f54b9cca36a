#pragma once
// The check of a provider entry sent from the provider form, before anything is stored.

#include <optional>
#include <string>
#include <string_view>

#include "routing/records/provider.hpp"

namespace vorn::routing::settings {

// The first failing rule's message, or nothing:
// 1. name, provider, base URL and model non-blank: "模型名称、服务商、Base URL 和 Model Name 不能为空";
// 2. a new entry (no id) has a non-blank key: "新增模型配置必须填写 API Key";
// 3. the base URL as sent begins with "http://" or "https://": "Base URL 必须以 http:// 或 https:// 开头";
// 4. with tool-text retries on, 1 to 5 of them: "重试次数请填 1 到 5".
std::optional<std::string> check_provider_input(const ProviderInput& input);

// A base URL given on the command line, as it will be stored (trailing "/" removed): it begins
// with "http://" or "https://" (the message of rule 3 above) and names a host: "Base URL
// 缺少主机名：{url}". White space or control characters: "Base URL 不能包含空白或控制字符".
std::optional<std::string> check_base_url(std::string_view url);

}  // namespace vorn::routing::settings
