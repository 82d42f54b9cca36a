#pragma once
// Update records: what the update check tells the page (and the page hands back to install),
// and the TOML file "update_channel.toml" remembering the channel that last worked.

#include <optional>
#include <string>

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
struct Schema<routing::UpdateChannelState> {
    using T = routing::UpdateChannelState;
    static constexpr std::string_view name = "UpdateChannelState";
    static constexpr auto fields = std::tuple{field("last_prefix", &T::last_prefix).defaulted()};
};

}  // namespace vorn::core::record
