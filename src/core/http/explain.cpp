#include "core/http/explain.hpp"

#include <cerrno>
#include <initializer_list>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::core::http {

namespace {

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (haystack.find(n) != std::string_view::npos) return true;
    return false;
}

std::string_view port_of(std::string_view address) {
    auto colon = address.rfind(':');
    return colon == std::string_view::npos ? std::string_view{} : address.substr(colon + 1);
}

std::string in_use_text(std::string_view port) {
    return "端口 " + std::string(port) + " 已被占用：请停止占用该端口的程序，或在配置中更换监听端口";
}

std::string denied_text(std::string_view port) {
    return "端口 " + std::string(port) +
           " 无法监听（系统拒绝访问）：可能是权限不足或端口被系统保留，请在配置中更换监听端口，并点击「修复接管」";
}

}  // namespace

std::string summarize_error_body(std::string_view body) {
    std::string_view t = text::trim(body);
    if (t.empty()) return "无详细错误信息";
    std::string flat(t);
    for (char& c : flat)
        if (c == '\n') c = ' ';
    if (text::scalar_count(flat) <= 120) return flat;
    return std::string(text::first_scalars(flat, 120)) + "…";
}

std::string explain_listen_error(std::string_view address, int os_code, std::string_view error_text) {
    std::string_view port = port_of(address);
    // 10048/48 and 10013/13 are the codes of other systems; EADDRINUSE is this system's own.
    if (os_code == 10048 || os_code == 48 || os_code == EADDRINUSE) return in_use_text(port);
    if (os_code == 10013 || os_code == 13) return denied_text(port);
    std::string lower = text::to_lower(error_text);
    if (contains_any(lower, {"address already in use", "addrinuse", "通常每个套接字地址"})) return in_use_text(port);
    if (contains_any(lower, {"access denied", "拒绝访问", "permission denied"})) return denied_text(port);
    return "无法监听 " + std::string(address) + "：" + std::string(error_text);
}

std::string explain_listen_error(const ListenError& error) {
    return explain_listen_error(error.address, error.os_code, error.text());
}

std::string explain_upstream_status(std::uint16_t status, std::string_view body) {
    bool mentions_model = text::to_lower(body).find("model") != std::string::npos;
    switch (status) {
        case 400:
            if (mentions_model) return "请求参数错误 (400)：模型名可能不正确或不被上游支持";
            return "请求参数错误 (400)：" + summarize_error_body(body);
        case 401: return "鉴权失败 (401)：API Key 无效或未授权";
        case 403: return "访问被拒绝 (403)：API Key 无权限或账号受限";
        case 404:
            if (mentions_model) return "模型不存在 (404)：请检查模型名称是否与上游一致";
            return "接口不存在 (404)：请检查 Base URL 与协议类型（OpenAI 需 /v1，Anthropic 通常不带 /v1）";
        case 429: return "请求过于频繁 (429)：已被上游限流，请稍后重试";
        default: break;
    }
    if (status >= 500 && status <= 599)
        return "上游服务异常 (HTTP " + std::to_string(status) + ")：请稍后重试或切换备用模型";
    return "上游返回 HTTP " + std::to_string(status) + "：" + summarize_error_body(body);
}

std::string explain_request_error(const ClientError& error) {
    switch (error.kind) {
        case ErrorKind::Timeout: return "连接超时：请检查网络、代理或 Base URL 是否可达";
        case ErrorKind::Connect: return "无法连接上游服务器：请检查网络、防火墙、代理与 Base URL";
        case ErrorKind::Body: return "响应解析失败：" + error.message;
        default: return "网络请求失败：" + error.message;
    }
}

std::string explain_gateway_start_error(std::string_view error_text) {
    if (text::to_lower(error_text).find("监听地址无效") != std::string::npos)
        return "监听地址无效，请检查 host/port 配置：" + std::string(error_text);
    return "启动网关失败：" + std::string(error_text);
}

ProbeErrorCategory classify_probe_error(std::optional<std::string_view> text_in) {
    std::string lower = text::to_lower(text_in.value_or(std::string_view{}));
    if (contains_any(lower, {"超时", "timeout", "429", "限流", "rate limit", "无法连接", "connect", "5xx", "http 5",
                             "上游服务异常", "网络请求失败"}))
        return ProbeErrorCategory::Transient;
    return ProbeErrorCategory::Reject;
}

}  // namespace vorn::core::http
