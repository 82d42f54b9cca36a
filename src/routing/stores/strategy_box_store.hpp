#pragma once
// The strategy box store: `strategy-boxes.json`, the checks a box passes before it is saved,
// and the merge of a saved box into the stored list.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/strategy_box.hpp"

namespace vorn::routing {

// No box may publish this model ID.
inline constexpr std::string_view reserved_public_model_id = default_public_model_id;

// The stored boxes; a missing, unreadable or invalid file gives none (the last two logged).
std::vector<StrategyBox> load_strategy_boxes(const std::filesystem::path& folder);

// Writes version 1 and the boxes.
core::Status save_strategy_boxes(const std::filesystem::path& folder, const std::vector<StrategyBox>& boxes);

// The first violation's message, in the order: name, public model ID (blank, reserved, taken
// by a provider), members (none, unknown provider), the mode's own needs, repeated member.
core::Status validate_strategy_box(const StrategyBox& box, const std::vector<ProviderConfig>& providers);

// Fails when another stored box (another id) already publishes the trimmed public model ID.
core::Status check_public_model_id_free(const std::vector<StrategyBox>& boxes, const StrategyBox& box);

// Trims id, name and public model ID (a blank id gets a new one), replaces the box with the
// same id in place or appends it; returns the stored copy.
StrategyBox upsert_strategy_box(std::vector<StrategyBox>& boxes, StrategyBox box);

// Removes every box with this id; "未找到策略盒子: {id}" when there was none.
core::Status remove_strategy_box(std::vector<StrategyBox>& boxes, std::string_view id);

// The whole save of a box from the user interface: load, validate against `providers`, check
// the public model ID, upsert, save. Returns the stored box and the saved list (the running
// gateway takes the list).
struct SavedStrategyBox {
    StrategyBox box;
    std::vector<StrategyBox> boxes;
};
core::Result<SavedStrategyBox> save_strategy_box(const std::filesystem::path& folder, StrategyBox box,
                                                 const std::vector<ProviderConfig>& providers);

}  // namespace vorn::routing
