#include "routing/records/model_registry.hpp"

#include <cmath>

namespace vorn::routing {

ModelEntry new_model_entry(std::string_view provider_id, std::string_view model_name) {
    ModelEntry e;
    e.id.reserve(provider_id.size() + 2 + model_name.size());
    e.id.append(provider_id).append("::").append(model_name);
    e.provider_id = std::string(provider_id);
    e.model_name = std::string(model_name);
    return e;
}

double finite_speed(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace vorn::routing
