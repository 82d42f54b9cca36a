#pragma once
// The live facts a turn gives the model: the local facts block (known clients, clients taken
// over, local skills, skill repositories, and the rules for management requests), the gateway
// runtime block and the matched skills block, each in Chinese or English.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/records/provider.hpp"

namespace vorn::gateway {
struct TrafficView;
}  // namespace vorn::gateway

namespace vorn::agent {

// The four lists come from their owners (the known-client table, the active takeover ids, the
// skill store's listing and repositories); a listing that failed is passed as an empty list.
std::string local_facts_block(bool chinese, const std::vector<std::string>& known_clients,
                              const std::vector<std::string>& taken_over, const std::vector<std::string>& local_skills,
                              const std::vector<std::string>& skill_repos);

struct RuntimeSnapshot {
    std::string listen;
    std::string model_name;
    std::string provider_name;
    std::vector<std::string> enabled_upstreams;
    std::uint64_t upstream_total = 0;
    std::vector<std::string> failing_channels;
    std::string log_file;
    std::uint64_t total_requests = 0;
    std::uint64_t today_requests = 0;
    std::uint64_t avg_latency_ms = 0;
    std::uint64_t active_requests = 0;
    float fail_rate_percent = 0.0f;
};

RuntimeSnapshot build_runtime_snapshot(std::string listen, const std::vector<routing::ProviderConfig>& providers,
                                       const routing::ProviderConfig* current, const gateway::TrafficView& traffic,
                                       const std::filesystem::path& log_file);

std::string gateway_runtime_block(bool chinese, const RuntimeSnapshot& snapshot);

struct LocalSkill {
    std::string folder;  // its folder inside the store's skills folder
    std::string name;
    std::vector<std::string> triggers;
    std::optional<std::string> description;
};

// Up to three skills whose triggers (or, without a trigger hit, whose name of at least two
// characters) appear in the message; empty when none does.
std::string matched_skills_block(bool chinese, std::string_view message, std::vector<LocalSkill> skills,
                                 const std::filesystem::path& skills_folder);

}  // namespace vorn::agent
