#pragma once
// The update check and the install: the release listing through the routes, the asset for
// this platform, and the download through the routes, checked against the digest of the
// listing fetched straight from the release host.
//
// The install trusts nothing the page sends back but its choice: the `UpdateInfo` only names
// the version (it must equal the listing's) and a preferred route (taken only when the
// program's own route list holds it). The asset, its address and its digest come from the
// listing, which is fetched directly from the API base over verified https (redirects to
// https only), never through a route. A route whose file does not match fails like any other
// and the next one is tried; only the route that delivered the matching file is remembered.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

#include "core/result.hpp"
#include "desktop/update/settings.hpp"
#include "desktop/update/unpack.hpp"
#include "routing/records/update.hpp"

namespace vorn::core {
class Runtime;
}

namespace vorn::desktop::update {

namespace asio = boost::asio;

struct UpdateEnvironment {
    core::Runtime* runtime = nullptr;
    std::filesystem::path config_dir;
    UpdateSettings settings = builtin_update_settings();
    std::chrono::milliseconds check_limit{8'000};
    std::chrono::milliseconds download_limit{45'000};
    // Reservation and body of a download stop here.
    std::size_t max_download = std::size_t{256} << 20;
    UnpackLimits unpack;
};

// The texts of the install's own refusals.
inline constexpr std::string_view listing_unreachable_text =
    "无法直连发布源获取校验值，已停止更新（镜像和代理只用于下载文件）";
inline constexpr std::string_view release_changed_text = "发布信息已变化，请重新检查更新";
inline constexpr std::string_view no_package_text = "当前平台暂无自动安装包，请打开发布页手动下载";
inline constexpr std::string_view no_digest_text = "安装包没有 SHA256 校验值，无法自动安装，请打开发布页手动下载";
inline constexpr std::string_view digest_mismatch_text =
    "校验失败：SHA256 不匹配（可能镜像被篡改，请换通道或打开发布页）";

using ProgressSink = std::function<void(const routing::UpdateProgress&)>;

// The latest release through the routes (the remembered one first), with the asset for this
// platform; the answering route is remembered.
asio::awaitable<core::Result<routing::UpdateInfo>> check_app_update(UpdateEnvironment env);

// Downloads, verifies, stores under updates/<version>/ and unpacks the release `info` names.
// `progress` gets every progress record in order.
asio::awaitable<core::Result<routing::UpdateApplyResult>> apply_app_update(UpdateEnvironment env,
                                                                           routing::UpdateInfo info,
                                                                           ProgressSink progress);

// The progress message while downloading: "下载中 N%" with a length, else "已下载 N KB".
std::string download_message(std::uint64_t downloaded, std::optional<std::uint64_t> length);

}  // namespace vorn::desktop::update
