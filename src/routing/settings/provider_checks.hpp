#pragma once
// The check of a provider entry sent from the provider form, before anything is stored.

#include <optional>
#include <string>

#include "routing/records/provider.hpp"

namespace vorn::routing::settings {

// The first failing rule's message, or nothing:
// 1. name, provider, base URL and model non-blank: "模型名称、服务商、Base URL 和 Model Name 不能为空";
// 2. a new entry (no id) has a non-blank key: "新增模型配置必须填写 API Key";
// 3. the base URL as sent begins with "http://" or "https://": "Base URL 必须以 http:// 或 https:// 开头";
// 4. with tool-text retries on, 1 to 5 of them: "重试次数请填 1 到 5".
std::optional<std::string> check_provider_input(const ProviderInput& input);

}  // namespace vorn::routing::settings
