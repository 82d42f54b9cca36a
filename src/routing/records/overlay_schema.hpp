#pragma once
// How the overlay records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "routing/records/overlay.hpp".

#include "core/record/record.hpp"
#include "routing/records/overlay.hpp"

namespace vorn::core::record {

template <>
struct Schema<routing::OverlayConfig> {
    using T = routing::OverlayConfig;
    static constexpr std::string_view name = "OverlayConfig";
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled).defaulted(),
        field("opacity", &T::opacity).defaulted(),
        field("edit", &T::edit).defaulted(),
        field("x", &T::x).defaulted(),
        field("y", &T::y).defaulted(),
        field("width", &T::width).defaulted(),
        field("height", &T::height).defaulted(),
        field("pet_interactive", &T::pet_interactive).defaulted(),
        field("pet_snap", &T::pet_snap).defaulted(),
        field("pet_sleep_after_secs", &T::pet_sleep_after_secs).defaulted(),
        field("pet_bubble_ms", &T::pet_bubble_ms).defaulted(),
        field("pet_gaze", &T::pet_gaze).defaulted(),
        field("pet_blink", &T::pet_blink).defaulted(),
        field("pet_quiet", &T::pet_quiet).defaulted(),
        field("pet_always_interactive", &T::pet_always_interactive).defaulted(),
        field("pet_roam", &T::pet_roam).defaulted(),
        field("pet_click_through", &T::pet_click_through).defaulted()};
};

template <>
struct Schema<routing::OverlayConfigPatch> {
    using T = routing::OverlayConfigPatch;
    static constexpr std::string_view name = "OverlayConfigPatch";
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled).optional_tail(),
        field("opacity", &T::opacity).optional_tail(),
        field("edit", &T::edit).optional_tail(),
        field("x", &T::x).optional_tail(),
        field("y", &T::y).optional_tail(),
        field("width", &T::width).optional_tail(),
        field("height", &T::height).optional_tail(),
        field("pet_interactive", &T::pet_interactive).optional_tail(),
        field("pet_snap", &T::pet_snap).optional_tail(),
        field("pet_sleep_after_secs", &T::pet_sleep_after_secs).optional_tail(),
        field("pet_bubble_ms", &T::pet_bubble_ms).optional_tail(),
        field("pet_gaze", &T::pet_gaze).optional_tail(),
        field("pet_blink", &T::pet_blink).optional_tail(),
        field("pet_quiet", &T::pet_quiet).optional_tail(),
        field("pet_always_interactive", &T::pet_always_interactive).optional_tail(),
        field("pet_roam", &T::pet_roam).optional_tail(),
        field("pet_click_through", &T::pet_click_through).optional_tail()};
};

}  // namespace vorn::core::record
