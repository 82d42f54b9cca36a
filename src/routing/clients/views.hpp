#pragma once
// The records the takeover answers the windows and the web interface with. They are only
// ever written: every key always, absent texts as null, maps in ascending byte order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"

namespace vorn::routing {

// One takeover profile with what was found of its client on this machine.
struct TakeoverProfileStatus {
    std::string id;
    std::string name;
    std::string vendor;
    std::string description;
    std::string protocol;
    bool configured = false;         // the id is among the active takeovers
    bool cli_detected = false;
    bool settings_detected = false;  // the settings path is an existing folder
    bool discovered = false;         // cli_detected or settings_detected
    bool skills_detected = false;
    std::optional<std::string> settings_path;
    std::optional<std::string> cli_path;
    std::map<std::string, std::string> env_preview;  // the values apply writes
    std::map<std::string, std::string> env_vars;     // the profile's templates
    std::vector<std::string> clear_vars;
    std::vector<std::string> settings_dirs;
    std::vector<std::string> skill_dirs;
    std::optional<std::string> launch_command;
    bool builtin = false;
    bool can_delete = true;
    std::uint64_t skills_count = 0;
    std::uint64_t plugins_count = 0;
    // Why the profile is not applied (a variable a takeover may not touch); none when it can be.
    std::optional<std::string> refusal;

    bool operator==(const TakeoverProfileStatus&) const = default;
};

// One setting a takeover writes into a file ("~/..." as shown).
struct ConfigWrite {
    std::string path;
    std::string field;

    bool operator==(const ConfigWrite&) const = default;
};

// What a takeover of one profile would do.
struct TakeoverPreview {
    std::string profile_id;
    std::string profile_name;
    std::string config_kind;
    std::vector<std::string> env_names;
    std::vector<std::string> env_cleared;
    std::vector<ConfigWrite> config_writes;
    std::vector<std::string> skill_dirs;
    std::vector<std::string> warnings;
    std::string note;
    bool revertable = false;

    bool operator==(const TakeoverPreview&) const = default;
};

// What the takeover can write for one known client (the capability list).
struct ConfigTarget {
    std::string id;
    std::string name;
    std::string config_kind;
    std::optional<std::string> config_path;
    std::vector<std::string> writable_fields;
    std::vector<std::string> skill_dirs;
    std::string note;
    bool revertable = true;

    bool operator==(const ConfigTarget&) const = default;
};

// The state of one client's environment takeover.
struct ClientEnvStatus {
    std::string client;
    bool configured = false;
    std::map<std::string, std::string> variables;  // name -> shown value
    std::vector<std::string> missing;
    std::vector<std::string> issues;
    std::string note;

    bool operator==(const ClientEnvStatus&) const = default;
};

// The environment takeover of Claude Code and Codex.
struct ClientsEnvReport {
    std::string listen_url;
    bool gateway_reachable = false;
    ClientEnvStatus claude;
    ClientEnvStatus codex;
    bool has_issues = false;

    bool operator==(const ClientsEnvReport&) const = default;
};

// Whether a client's own file still holds what the takeover wrote.
struct TakeoverDriftReport {
    bool drifted = false;
    std::string detail;

    bool operator==(const TakeoverDriftReport&) const = default;
};

// One record per known client, in catalogue order.
std::vector<ConfigTarget> config_targets();

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Schema<routing::TakeoverProfileStatus> {
    using T = routing::TakeoverProfileStatus;
    static constexpr std::string_view name = "TakeoverProfileStatus";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("vendor", &T::vendor),
        field("description", &T::description),
        field("protocol", &T::protocol),
        field("configured", &T::configured),
        field("cli_detected", &T::cli_detected),
        field("settings_detected", &T::settings_detected),
        field("discovered", &T::discovered),
        field("skills_detected", &T::skills_detected),
        field("settings_path", &T::settings_path).optional(),
        field("cli_path", &T::cli_path).optional(),
        field("env_preview", &T::env_preview),
        field("env_vars", &T::env_vars),
        field("clear_vars", &T::clear_vars),
        field("settings_dirs", &T::settings_dirs),
        field("skill_dirs", &T::skill_dirs),
        field("launch_command", &T::launch_command).optional(),
        field("builtin", &T::builtin),
        field("can_delete", &T::can_delete),
        field("skills_count", &T::skills_count),
        field("plugins_count", &T::plugins_count),
        field("refusal", &T::refusal).optional().skip_none()};
};

template <>
struct Schema<routing::ConfigWrite> {
    using T = routing::ConfigWrite;
    static constexpr std::string_view name = "ConfigWrite";
    static constexpr auto fields = std::tuple{field("path", &T::path), field("field", &T::field)};
};

template <>
struct Schema<routing::TakeoverPreview> {
    using T = routing::TakeoverPreview;
    static constexpr std::string_view name = "TakeoverPreview";
    static constexpr auto fields = std::tuple{
        field("profile_id", &T::profile_id),       field("profile_name", &T::profile_name),
        field("config_kind", &T::config_kind),     field("env_names", &T::env_names),
        field("env_cleared", &T::env_cleared),     field("config_writes", &T::config_writes),
        field("skill_dirs", &T::skill_dirs),       field("warnings", &T::warnings),
        field("note", &T::note),                   field("revertable", &T::revertable)};
};

template <>
struct Schema<routing::ConfigTarget> {
    using T = routing::ConfigTarget;
    static constexpr std::string_view name = "ConfigTarget";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("config_kind", &T::config_kind),
        field("config_path", &T::config_path).optional(),
        field("writable_fields", &T::writable_fields),
        field("skill_dirs", &T::skill_dirs),
        field("note", &T::note),
        field("revertable", &T::revertable)};
};

template <>
struct Schema<routing::ClientEnvStatus> {
    using T = routing::ClientEnvStatus;
    static constexpr std::string_view name = "ClientEnvStatus";
    static constexpr auto fields = std::tuple{field("client", &T::client),       field("configured", &T::configured),
                                              field("variables", &T::variables), field("missing", &T::missing),
                                              field("issues", &T::issues),       field("note", &T::note)};
};

template <>
struct Schema<routing::ClientsEnvReport> {
    using T = routing::ClientsEnvReport;
    static constexpr std::string_view name = "ClientsEnvReport";
    static constexpr auto fields = std::tuple{field("listen_url", &T::listen_url),
                                              field("gateway_reachable", &T::gateway_reachable),
                                              field("claude", &T::claude), field("codex", &T::codex),
                                              field("has_issues", &T::has_issues)};
};

template <>
struct Schema<routing::TakeoverDriftReport> {
    using T = routing::TakeoverDriftReport;
    static constexpr std::string_view name = "TakeoverDriftReport";
    static constexpr auto fields = std::tuple{field("drifted", &T::drifted), field("detail", &T::detail)};
};

}  // namespace vorn::core::record
