#include "routing/settings/provider_checks.hpp"

#include "core/text/text.hpp"

namespace vorn::routing::settings {

std::optional<std::string> check_provider_input(const ProviderInput& input) {
    namespace text = core::text;
    if (text::trim(input.name).empty() || text::trim(input.provider).empty() || text::trim(input.base_url).empty() ||
        text::trim(input.model_name).empty())
        return std::string("模型名称、服务商、Base URL 和 Model Name 不能为空");
    if (!input.id && text::trim(input.api_key).empty()) return std::string("新增模型配置必须填写 API Key");
    if (!input.base_url.starts_with("http://") && !input.base_url.starts_with("https://"))
        return std::string("Base URL 必须以 http:// 或 https:// 开头");
    if (input.tool_text_retry_enabled && (input.tool_text_retry_extra < 1 || input.tool_text_retry_extra > 5))
        return std::string("重试次数请填 1 到 5");
    return std::nullopt;
}

}  // namespace vorn::routing::settings
