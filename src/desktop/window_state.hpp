#pragma once
// The main window's remembered size: "window-state.json" in the configuration folder, written
// by one background writer at most every 350 ms with the newest size, read back once before
// the window is first shown and kept within fixed bounds and the monitor's room. The position
// is not remembered. Also the monitor lookup by point the windows share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time/clock.hpp"

namespace vorn::desktop {

inline constexpr std::string_view window_state_file = "window-state.json";
inline constexpr std::string_view window_state_temp_file = "window-state.json.tmp";
inline constexpr std::string_view window_state_log_target = "vorn_lib::window_state";
inline constexpr std::string_view window_state_damaged_text = "窗口尺寸记录损坏，沿用默认尺寸";
inline constexpr std::string_view window_state_resize_failed_text = "恢复窗口尺寸失败，沿用默认尺寸";

inline constexpr double window_min_width = 960, window_max_width = 1200;
inline constexpr double window_min_height = 674, window_max_height = 960;
// Room kept free below the window for a panel.
inline constexpr double monitor_panel_room = 48;

// Logical width and height of the main window's inner area.
struct WindowSize {
    double width = 0;
    double height = 0;
    bool operator==(const WindowSize&) const = default;
};

// A monitor in device pixels.
struct MonitorRect {
    std::int32_t left = 0, top = 0;
    std::int32_t width = 0, height = 0;
    bool operator==(const MonitorRect&) const = default;
};

// Each dimension clamped to its bounds; a non-finite value becomes the lower bound.
WindowSize bound_window_size(WindowSize size);

// {"width":W,"height":H}, shortest round-trip numbers, whole ones with ".0".
std::string serialize_window_size(WindowSize size);

// An object with both keys (each once, numbers; other keys ignored) or an array of exactly
// two numbers [width, height].
core::Result<WindowSize> parse_window_size(std::string_view text);

// The scale a size is divided by: the larger of the reading and 0.1, 1.0 when unreadable.
double effective_scale(std::optional<double> reported);

// The logical size of a window reported in device pixels (GTK size × integer scale).
WindowSize logical_window_size(double device_width, double device_height, std::optional<double> scale);

// A bounded size fitted into the monitor's room: width ÷ scale, height ÷ scale less 48; a
// dimension with room is capped by the larger of the room and its lower bound.
WindowSize fit_to_monitor(WindowSize size, std::optional<MonitorRect> monitor, double scale);

// The size to restore from the folder's file: none when the file cannot be read (silently)
// or is damaged (WARN with `error`); else bounded and fitted to the monitor.
std::optional<WindowSize> stored_window_size(const std::filesystem::path& folder, std::optional<MonitorRect> monitor,
                                             std::optional<double> scale);

// Renames `from` over `to` (replaceable in tests).
using RenameFile = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Writes the bounded size to the temporary file, renames it over the file, and on a failed
// rename writes the file in place and removes the temporary one. Every error is ignored.
void save_window_size(WindowSize size, const std::filesystem::path& folder, const RenameFile& rename = {});

// The first monitor holding the point (right and bottom edges outside; sums saturate at
// 2147483647), or none.
std::optional<MonitorRect> monitor_at(std::span<const MonitorRect> monitors, std::int32_t x, std::int32_t y);

// The process's size memory: the last restore (to drop the window's own answer to it), the
// pending size, and the one writer thread.
class WindowSizeMemory {
public:
    using Saver = std::function<void(WindowSize, const std::filesystem::path&)>;

    explicit WindowSizeMemory(Saver saver = {}, core::time::Clock& clock = core::time::system_clock(),
                              std::chrono::milliseconds debounce = std::chrono::milliseconds(350));
    ~WindowSizeMemory();
    WindowSizeMemory(const WindowSizeMemory&) = delete;
    WindowSizeMemory& operator=(const WindowSizeMemory&) = delete;

    // A resize of the main window (returns at once; the write follows on the writer thread).
    void remember(WindowSize size, const std::filesystem::path& folder);
    // The size a restore has just applied.
    void restored(WindowSize size);
    // Whether a writer thread runs (or is about to).
    [[nodiscard]] bool writer_running() const { return writer_running_.load(); }

private:
    void writer_loop();

    Saver saver_;
    core::time::Clock& clock_;
    std::chrono::milliseconds debounce_;

    std::mutex restored_lock_;
    std::optional<std::pair<WindowSize, core::time::Instant>> restored_;

    struct Pending {
        WindowSize size;
        std::filesystem::path folder;
    };
    std::mutex pending_lock_;
    std::optional<Pending> pending_;

    std::atomic<bool> writer_running_{false};
    std::atomic<int> writers_{0};  // threads alive (waited for on destruction)
};

// The one memory of the program.
WindowSizeMemory& window_size_memory();

}  // namespace vorn::desktop
