#pragma once
// The model vendors known by name, with their endpoints.

#include <optional>
#include <span>
#include <string_view>

namespace vorn::routing::settings {

struct VendorInfo {
    std::string_view id;
    std::string_view openai_base_url;
    std::string_view docs_url;
    std::optional<std::string_view> anthropic_base_url;
    // The vendor publishes no model list; the user types the model name.
    bool model_list_unavailable = false;
};

// The twelve vendors in catalog order.
std::span<const VendorInfo> vendor_catalog();

// Exact, case-sensitive lookup.
const VendorInfo* vendor_by_id(std::string_view id);

}  // namespace vorn::routing::settings
