#include "routing/stores/strategy_box_store.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/lists/remove.hpp"
#include "core/text/text.hpp"
#include "routing/stores/store_file.hpp"
#include "routing/records/strategy_box_schema.hpp"

namespace vorn::routing {

namespace {

using core::text::trim;

core::Status refuse(std::string message) { return core::fail(std::move(message)); }

}  // namespace

std::vector<StrategyBox> load_strategy_boxes(const std::filesystem::path& folder) {
    return read_store_document<StrategyBoxFile>(folder, strategy_box_store, StrategyBoxFile{}).boxes;
}

core::Status save_strategy_boxes(const std::filesystem::path& folder, const std::vector<StrategyBox>& boxes) {
    return write_store_document<StrategyBoxFile>(folder, strategy_box_store, boxes);
}

core::Status validate_strategy_box(const StrategyBox& box, const std::vector<ProviderConfig>& providers) {
    if (trim(box.name).empty()) return refuse("策略盒子名称不能为空");
    const std::string_view model_id = trim(box.public_model_id);
    if (model_id.empty()) return refuse("对外模型 ID 不能为空");
    if (model_id == reserved_public_model_id) return refuse("对外模型 ID 不能使用保留名称 orvel");
    for (const auto& p : providers) {
        if (public_model_id(p) == model_id)
            return refuse("对外模型 ID 与服务商「" + p.name + "」冲突（" + std::string(model_id) + "）");
    }
    if (box.members.empty()) return refuse("策略盒子至少需要一个成员");
    for (const auto& m : box.members) {
        bool known = std::any_of(providers.begin(), providers.end(),
                                 [&](const ProviderConfig& p) { return p.id == m.provider_id; });
        if (!known) return refuse("成员引用了不存在的服务商: " + m.provider_id);
    }
    switch (box.mode) {
        case StrategyMode::SpeedThreshold:
            if (box.speed_threshold_ms.value_or(0) == 0) return refuse("speed_threshold 模式必须设置大于 0 的延迟阈值");
            break;
        case StrategyMode::Weighted: {
            std::uint64_t total = 0;
            for (const auto& m : box.members) total += m.weight;
            if (total == 0) return refuse("weighted 模式的总权重必须大于 0");
            break;
        }
        case StrategyMode::Priority:
        case StrategyMode::RoundRobin: break;
    }
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& m : box.members) {
        if (!seen.emplace(m.provider_id, m.model_name).second)
            return refuse("同一策略盒子内成员重复: " + m.provider_id + " / " + m.model_name);
    }
    return core::ok();
}

core::Status check_public_model_id_free(const std::vector<StrategyBox>& boxes, const StrategyBox& box) {
    const std::string_view model_id = trim(box.public_model_id);
    for (const auto& other : boxes) {
        if (other.id == box.id) continue;
        if (trim(other.public_model_id) == model_id)
            return refuse("对外模型 ID 已被策略盒子「" + other.name + "」占用（" + std::string(model_id) + "）");
    }
    return core::ok();
}

StrategyBox upsert_strategy_box(std::vector<StrategyBox>& boxes, StrategyBox box) {
    box.id = std::string(trim(box.id));
    if (box.id.empty()) box.id = new_record_id();
    box.name = std::string(trim(box.name));
    box.public_model_id = std::string(trim(box.public_model_id));
    auto it = std::find_if(boxes.begin(), boxes.end(), [&](const StrategyBox& b) { return b.id == box.id; });
    if (it != boxes.end()) *it = box;
    else boxes.push_back(box);
    return box;
}

core::Status remove_strategy_box(std::vector<StrategyBox>& boxes, std::string_view id) {
    auto removed = core::lists::remove_exact(boxes, id, [](const StrategyBox& b) -> const std::string& { return b.id; });
    if (removed == 0) return refuse("未找到策略盒子: " + std::string(id));
    return core::ok();
}

core::Result<SavedStrategyBox> save_strategy_box(const std::filesystem::path& folder, StrategyBox box,
                                                 const std::vector<ProviderConfig>& providers) {
    auto boxes = load_strategy_boxes(folder);
    if (auto v = validate_strategy_box(box, providers); !v) return core::fail(v.error());
    if (auto v = check_public_model_id_free(boxes, box); !v) return core::fail(v.error());
    StrategyBox stored = upsert_strategy_box(boxes, std::move(box));
    if (auto s = save_strategy_boxes(folder, boxes); !s) return core::fail(s.error());
    return SavedStrategyBox{std::move(stored), std::move(boxes)};
}

}  // namespace vorn::routing
