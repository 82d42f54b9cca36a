#pragma once
// Provider base URLs: adaptation to the protocol, the version-segment test and the URLs
// derived from a base. Pure functions; none of them fails.

#include <optional>
#include <string>
#include <string_view>

#include "routing/records/provider.hpp"

namespace vorn::routing::settings {

// Registrable domain of the Volcengine API origin (several rules test for it).
inline constexpr std::string_view volcengine_domain = "volces.com";

inline constexpr std::string_view plan_endpoint_notice_text =
    "该接入点为套餐（Agent/Coding Plan）端点，无公开模型列表接口，请手动填写 Model Name";

// Whether `normalize_base_url` tells what became of the URL (INFO when kept as configured or
// adapted, DEBUG when unchanged).
enum class BaseUrlLog { Tell, Quiet };

// `raw` without trailing "/"; adapted to the protocol when `auto_adapt` is set.
std::string normalize_base_url(std::string_view raw, ProviderProtocol protocol, bool auto_adapt,
                               BaseUrlLog log = BaseUrlLog::Tell);
std::string adapt_base_url(std::string_view url, ProviderProtocol protocol);
std::string strip_redundant_v1(std::string_view url);
bool has_version_segment(std::string_view url);
std::string models_url(std::string_view base);
std::string chat_completions_url(std::string_view base);
std::optional<std::string> plan_endpoint_notice(std::string_view base);
// The part after "://" up to the next "/" (a port stays part of it).
std::string url_host(std::string_view url);
bool is_local_host(std::string_view host);

// Whether requests to two base URLs reach the same server: the same scheme, host and port
// (path and query play no part). Two URLs neither of which the client can use are the same
// only when their trimmed texts are equal.
bool same_upstream_address(std::string_view a, std::string_view b);

}  // namespace vorn::routing::settings
