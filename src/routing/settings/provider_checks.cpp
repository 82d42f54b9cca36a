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

std::optional<std::string> check_base_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://")) rest = url.substr(7);
    else if (url.starts_with("https://")) rest = url.substr(8);
    else return std::string("Base URL 必须以 http:// 或 https:// 开头");
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return std::string("Base URL 不能包含空白或控制字符");
    // The authority: up to the path, query or fragment; without user information and port.
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) return "Base URL 缺少主机名：" + std::string(url);
    return std::nullopt;
}

}  // namespace vorn::routing::settings
