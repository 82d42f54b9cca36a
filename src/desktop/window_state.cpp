#include "desktop/window_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"

namespace vorn::desktop {

namespace {

double bound(double value, double low, double high) {
    if (!std::isfinite(value)) return low;
    return std::clamp(value, low, high);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    std::int64_t sum = static_cast<std::int64_t>(a) + b;
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::clamp(sum, low, high));
}

bool write_bytes(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

WindowSize bound_window_size(WindowSize size) {
    return WindowSize{bound(size.width, window_min_width, window_max_width),
                      bound(size.height, window_min_height, window_max_height)};
}

std::string serialize_window_size(WindowSize size) {
    return "{\"width\":" + core::json::format_f64(size.width) + ",\"height\":" + core::json::format_f64(size.height) +
           "}";
}

core::Result<WindowSize> parse_window_size(std::string_view text) {
    auto parsed = core::json::parse_value(text);
    if (!parsed) return core::fail(std::move(parsed.error()));
    auto number = [](const core::json::Value& v) -> std::optional<double> {
        if (!v.is_number()) return std::nullopt;
        return v.as_number().as_double();
    };
    if (const auto* items = parsed->if_array()) {
        if (items->size() != 2) return core::fail("expected an array of 2 numbers, found " + std::to_string(items->size()));
        auto width = number((*items)[0]);
        auto height = number((*items)[1]);
        if (!width || !height) return core::fail("invalid type: expected a number");
        return WindowSize{*width, *height};
    }
    const auto* members = parsed->if_object();
    if (!members) return core::fail("invalid type: expected struct WindowSize");
    std::optional<double> width, height;
    for (const auto& member : *members) {
        std::optional<double>* slot = member.key == "width" ? &width : member.key == "height" ? &height : nullptr;
        if (!slot) continue;
        if (*slot) return core::fail("duplicate field `" + member.key + "`");
        *slot = number(member.value);
        if (!*slot) return core::fail("invalid type for `" + member.key + "`: expected a number");
    }
    if (!width) return core::fail("missing field `width`");
    if (!height) return core::fail("missing field `height`");
    return WindowSize{*width, *height};
}

double effective_scale(std::optional<double> reported) {
    if (!reported || !std::isfinite(*reported)) return 1.0;
    return std::max(*reported, 0.1);
}

WindowSize logical_window_size(double device_width, double device_height, std::optional<double> scale) {
    double by = effective_scale(scale);
    return WindowSize{device_width / by, device_height / by};
}

WindowSize fit_to_monitor(WindowSize size, std::optional<MonitorRect> monitor, double scale) {
    if (!monitor) return size;
    double room_width = monitor->width / scale;
    double room_height = monitor->height / scale - monitor_panel_room;
    if (room_width > 0) size.width = std::min(size.width, std::max(room_width, window_min_width));
    if (room_height > 0) size.height = std::min(size.height, std::max(room_height, window_min_height));
    return size;
}

std::optional<WindowSize> stored_window_size(const std::filesystem::path& folder, std::optional<MonitorRect> monitor,
                                             std::optional<double> scale) {
    auto text = core::fs::read_file(folder / window_state_file);
    if (!text) return std::nullopt;
    auto parsed = parse_window_size(*text);
    if (!parsed) {
        core::log::warn(window_state_log_target, window_state_damaged_text, {{"error", parsed.error().chain()}});
        return std::nullopt;
    }
    return fit_to_monitor(bound_window_size(*parsed), monitor, effective_scale(scale));
}

void save_window_size(WindowSize size, const std::filesystem::path& folder, const RenameFile& rename) {
    std::string bytes = serialize_window_size(bound_window_size(size));
    std::filesystem::path temp = folder / window_state_temp_file;
    std::filesystem::path target = folder / window_state_file;
    if (!write_bytes(temp, bytes)) return;
    bool moved = rename ? rename(temp, target) : rename_file(temp, target);
    if (moved) return;
    write_bytes(target, bytes);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
}

std::optional<MonitorRect> monitor_at(std::span<const MonitorRect> monitors, std::int32_t x, std::int32_t y) {
    for (const MonitorRect& m : monitors) {
        if (x >= m.left && x < saturating_add(m.left, m.width) && y >= m.top && y < saturating_add(m.top, m.height)) {
            return m;
        }
    }
    return std::nullopt;
}

// ---- the memory ----

WindowSizeMemory::WindowSizeMemory(Saver saver, core::time::Clock& clock, std::chrono::milliseconds debounce)
    : saver_(std::move(saver)), clock_(clock), debounce_(debounce) {
    if (!saver_) saver_ = [](WindowSize size, const std::filesystem::path& folder) { save_window_size(size, folder); };
}

WindowSizeMemory::~WindowSizeMemory() {
    // A writer still running ends after one idle period.
    while (writers_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void WindowSizeMemory::restored(WindowSize size) {
    std::lock_guard lock(restored_lock_);
    restored_ = std::pair{size, clock_.steady_now()};
}

void WindowSizeMemory::remember(WindowSize size, const std::filesystem::path& folder) {
    {
        std::lock_guard lock(restored_lock_);
        if (restored_) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - restored_->second);
            if (elapsed.count() <= 1 && std::abs(size.width - restored_->first.width) < 0.5 &&
                std::abs(size.height - restored_->first.height) < 0.5) {
                return;  // the window's own answer to the restore
            }
        }
    }
    {
        std::lock_guard lock(pending_lock_);
        pending_ = Pending{size, folder};
    }
    if (writer_running_.exchange(true)) return;
    ++writers_;
    std::thread([this] {
        writer_loop();
        --writers_;
    }).detach();
}

void WindowSizeMemory::writer_loop() {
    while (true) {
        std::this_thread::sleep_for(debounce_);
        std::optional<Pending> next;
        {
            std::lock_guard lock(pending_lock_);
            next = std::move(pending_);
            pending_.reset();
        }
        if (next) {
            saver_(next->size, next->folder);
            continue;
        }
        writer_running_.store(false);
        {
            std::lock_guard lock(pending_lock_);
            if (!pending_) return;
        }
        // A size arrived between the look and the flag: carry on unless another writer started.
        if (writer_running_.exchange(true)) return;
    }
}

WindowSizeMemory& window_size_memory() {
    static auto* memory = new WindowSizeMemory();
    return *memory;
}

}  // namespace vorn::desktop
