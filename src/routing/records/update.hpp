#pragma once
// Update records: what the update check tells the page (and the page hands back to install),
// and the TOML file "update_channel.toml" remembering the channel that last worked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"

namespace vorn::routing {

struct UpdateInfo {
    std::string current_version;
    std::string latest_version;
    bool update_available = false;
    std::string release_notes;
    std::string release_url;
    std::optional<std::string> asset_name;
    std::optional<std::string> asset_url;
    std::optional<std::string> asset_sha256;
    std::string channel_label;
    std::string channel_prefix;
    std::string platform;
    bool operator==(const UpdateInfo&) const = default;
};

struct UpdateChannelState {
    std::string last_prefix;
    bool operator==(const UpdateChannelState&) const = default;
};

// One file of a release as the release host lists it.
struct GhAsset {
    std::string name;
    std::string browser_download_url;
    std::optional<std::string> digest;  // "sha256:<hex>" when the host gives one
    bool operator==(const GhAsset&) const = default;
};

// The latest release as the release host describes it (other keys are ignored; `body` may be
// absent but not null).
struct GhRelease {
    std::string tag_name;
    std::string html_url;
    std::string body;
    std::vector<GhAsset> assets;
    bool operator==(const GhRelease&) const = default;
};

// The mirror list file "update-mirrors.json".
struct RemoteMirrors {
    std::vector<std::string> mirrors;
    bool operator==(const RemoteMirrors&) const = default;
};

// The answer of the install command.
struct UpdateApplyResult {
    std::string message;
    bool will_exit = false;
    std::string channel_label;
    bool operator==(const UpdateApplyResult&) const = default;
};

// The payload of "vorn://update-progress".
struct UpdateProgress {
    std::string phase;  // "download", "verify", "install"
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::string message;
    bool operator==(const UpdateProgress&) const = default;
};

// The channel state from the file's text; a text that does not read gives the default state.
UpdateChannelState read_update_channel_state(std::string_view toml_text);
// The file's text ("序列化更新通道状态失败" when it cannot be written).
core::Result<std::string> write_update_channel_state(const UpdateChannelState& state);

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Schema<routing::UpdateInfo> {
    using T = routing::UpdateInfo;
    static constexpr std::string_view name = "UpdateInfo";
    static constexpr auto fields = std::tuple{
        field("current_version", &T::current_version),
        field("latest_version", &T::latest_version),
        field("update_available", &T::update_available),
        field("release_notes", &T::release_notes),
        field("release_url", &T::release_url),
        field("asset_name", &T::asset_name).optional(),
        field("asset_url", &T::asset_url).optional(),
        field("asset_sha256", &T::asset_sha256).optional(),
        field("channel_label", &T::channel_label),
        field("channel_prefix", &T::channel_prefix),
        field("platform", &T::platform)};
};

template <>
struct Schema<routing::GhAsset> {
    using T = routing::GhAsset;
    static constexpr std::string_view name = "GhAsset";
    static constexpr auto fields = std::tuple{field("name", &T::name),
                                              field("browser_download_url", &T::browser_download_url),
                                              field("digest", &T::digest).optional_tail()};
};

template <>
struct Schema<routing::GhRelease> {
    using T = routing::GhRelease;
    static constexpr std::string_view name = "GhRelease";
    static constexpr auto fields = std::tuple{field("tag_name", &T::tag_name), field("html_url", &T::html_url),
                                              field("body", &T::body).defaulted(),
                                              field("assets", &T::assets).defaulted()};
};

template <>
struct Schema<routing::RemoteMirrors> {
    using T = routing::RemoteMirrors;
    static constexpr std::string_view name = "RemoteMirrors";
    static constexpr auto fields = std::tuple{field("mirrors", &T::mirrors).defaulted()};
};

template <>
struct Schema<routing::UpdateApplyResult> {
    using T = routing::UpdateApplyResult;
    static constexpr std::string_view name = "UpdateApplyResult";
    static constexpr auto fields = std::tuple{field("message", &T::message), field("will_exit", &T::will_exit),
                                              field("channel_label", &T::channel_label)};
};

template <>
struct Schema<routing::UpdateProgress> {
    using T = routing::UpdateProgress;
    static constexpr std::string_view name = "UpdateProgress";
    static constexpr auto fields = std::tuple{field("phase", &T::phase), field("downloaded", &T::downloaded),
                                              field("total", &T::total).optional(),
                                              field("message", &T::message)};
};

template <>
struct Schema<routing::UpdateChannelState> {
    using T = routing::UpdateChannelState;
    static constexpr std::string_view name = "UpdateChannelState";
    static constexpr auto fields = std::tuple{field("last_prefix", &T::last_prefix).defaulted()};
};

}  // namespace vorn::core::record
