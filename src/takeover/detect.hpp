#pragma once
// Searching this machine for AI coding clients before the user adds one to the takeover list.
//
// Evidence is read afresh on every call: the catalogue and the environment profiles, our
// environment with the user's env.sh and the machine's /etc/environment, the executable files
// in the folders of PATH, the client folders in the home folder, and the merged profile list
// (which decides `already_added`). Detection is blocking work, never fails (whatever cannot be
// read counts as absent) and starts no program.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/value.hpp"
#include "core/lists/select.hpp"
#include "core/record/record.hpp"
#include "routing/clients/clients.hpp"

namespace vorn::takeover {

// One candidate client, what was found of it here, and what a takeover would set for it.
// Built afresh by each detection and only ever written.
struct DetectedClient {
    std::string id;
    std::string name;
    std::string vendor;
    std::string protocol;
    std::string confidence;  // "high" or "low"
    bool already_added = false;
    std::optional<std::string> cli_path;
    std::optional<std::string> settings_path;
    std::vector<std::string> skill_dirs;
    std::optional<std::string> launch_command;
    std::vector<std::string> hit_reasons;       // never empty
    std::map<std::string, std::string> env_vars;  // name -> value template, in byte order
    std::vector<std::string> clear_vars;
    std::optional<std::string> warning;         // present exactly when "low"
    bool requires_path = false;                 // only with "low"
    std::vector<std::string> writable_fields;
    std::string config_note;

    bool operator==(const DetectedClient&) const = default;
};

// Lower-cased (ASCII) ids of the clients already in the takeover list.
using TakenIds = core::lists::SeenIds;

// The executable files of the PATH folders (split at ":", empty entries skipped; an unset PATH
// has none), folder by folder in listing order; the same program in two folders is listed
// twice. With a filter, only files whose stem (the name less its last extension; not UTF-8:
// empty) lower-cased in ASCII contains the filter lower-cased in ASCII.
std::vector<std::filesystem::path> scan_path_executables(std::optional<std::string_view> filter = std::nullopt);

// The catalogue row as found on this machine: its program (among `executables`, else on PATH),
// configuration folder and skill folders.
DetectedClient evaluate_known_client(const routing::KnownClient& client, const TakenIds& taken,
                                     const std::vector<std::filesystem::path>& executables);

// The ASCII-lower-cased ids of the merged profile list of `config_dir`.
TakenIds taken_client_ids(const std::filesystem::path& config_dir);

// Every catalogue row evaluated, "high" first, then by lower-cased name.
std::vector<DetectedClient> list_known_clients(const std::filesystem::path& config_dir);

struct DetectOptions {
    // The machine-wide environment file ("NAME=value" lines).
    std::filesystem::path system_environment_file = "/etc/environment";
};

// The clients `query` finds: a query that trims to fewer than two bytes lists the catalogue;
// otherwise the environment profiles it matches, the executables on PATH whose stem contains
// it, and the catalogue rows it selects, each id once, "high" first, then by lower-cased name.
std::vector<DetectedClient> detect_clients(const std::filesystem::path& config_dir, std::string_view query,
                                           const DetectOptions& options = {});

// The names detection looks at for environment variables: our environment, then the names of
// the user environment (env.sh) not yet in it, then those of `system_environment_file`.
std::map<std::string, std::string> detection_environment(const std::filesystem::path& system_environment_file);

// The compact text of a list (keys in declaration order), as the windows receive it.
std::string detected_clients_text(const std::vector<DetectedClient>& clients);
// One record as a JSON value with its keys in ascending byte order, as the web interface
// receives it.
core::json::Value detected_client_value(const DetectedClient& client);

}  // namespace vorn::takeover

namespace vorn::core::record {

template <>
struct Schema<takeover::DetectedClient> {
    using T = takeover::DetectedClient;
    static constexpr std::string_view name = "DetectedClient";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("vendor", &T::vendor),
        field("protocol", &T::protocol),
        field("confidence", &T::confidence),
        field("already_added", &T::already_added),
        field("cli_path", &T::cli_path).optional(),
        field("settings_path", &T::settings_path).optional(),
        field("skill_dirs", &T::skill_dirs),
        field("launch_command", &T::launch_command).optional(),
        field("hit_reasons", &T::hit_reasons),
        field("env_vars", &T::env_vars),
        field("clear_vars", &T::clear_vars),
        field("warning", &T::warning).optional(),
        field("requires_path", &T::requires_path),
        field("writable_fields", &T::writable_fields),
        field("config_note", &T::config_note)};
};

}  // namespace vorn::core::record
