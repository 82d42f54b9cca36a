#pragma once
// The real `vorn` of this build under Xvfb with openbox, in a private HOME, configuration
// folder and runtime folder, with a recording `xdg-open` first on PATH. Every process is
// started here and stopped by its pid. Screenshots go to the build tree's
// test-artefacts/desktop/.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace vorn::test {

// A started program; the pages' console lines (WebKit's) and the log's console form are on
// its standard error.
struct ProgramRun {
    pid_t pid = -1;
    std::filesystem::path out, err;
};

// The "VORN-TEST" lines the test page printed on a program's standard error, read as JSON.
std::vector<core::json::Value> page_lines(const std::filesystem::path& err);
// Whether a page printed its last line ({"done": true}).
bool page_done(const std::filesystem::path& err);
// Console lines of refused resources or failed scripts.
std::vector<std::string> console_faults(const std::filesystem::path& err);

// A window as xwininfo reports it.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Whether the display and the window manager are up (false: the test is skipped).
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::string& skip_reason() const { return skip_reason_; }

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::filesystem::path config_dir() const { return root_ / "config"; }
    [[nodiscard]] std::filesystem::path runtime_dir() const { return root_ / "run"; }
    // The session's private D-Bus bus ("unix:path=...").
    [[nodiscard]] const std::string& bus_address() const { return bus_address_; }
    [[nodiscard]] std::filesystem::path opened_file() const { return root_ / "xdg-open.txt"; }
    // The test pages copied into a folder of their own with `calls` as calls.js.
    std::filesystem::path pages_with(const std::string& calls_json);

    // Starts `vorn` with the session's environment plus `env`.
    ProgramRun start_vorn(const std::map<std::string, std::string>& env = {});
    // Starts another program with the session's environment (stopped with the session).
    ProgramRun start_program(const std::vector<std::string>& argv);
    // Every daily log file of the configuration folder, concatenated.
    std::string log_text() const;
    // SIGTERM, then waits (SIGKILL after `limit`); the exit status (128+signal when killed).
    // The quit stops the gateway and the sanitizers check for leaks at the end, which a loaded
    // machine can make slow.
    int stop(ProgramRun& run, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits for the program's end without signalling it.
    std::optional<int> wait_exit(ProgramRun& run, std::chrono::milliseconds limit);

    // Runs an X tool (xdotool, xwininfo, xprop, import, convert) on the display; its output.
    std::string x(const std::vector<std::string>& argv);
    // Where the window `id` is.
    Geometry geometry(const std::string& id);
    // The visible windows titled exactly `title`.
    std::vector<std::string> windows_named(const std::string& title);
    // Waits for exactly one visible `main` ("ORVEL"); its id, or empty at the time limit.
    std::string main_window(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits until `check` holds (polled every 100 ms); false at the time limit.
    static bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit);
    // A screenshot of the whole screen, saved as test-artefacts/desktop/<name>.png.
    std::filesystem::path screenshot(const std::string& name);

    static std::string read_file(const std::filesystem::path& file);

private:
    pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::filesystem::path& out, const std::filesystem::path& err);
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const;

    std::filesystem::path root_;
    std::filesystem::path artefacts_;
    std::string display_;
    std::string bus_address_;
    pid_t xvfb_ = -1, wm_ = -1, bus_ = -1;
    std::vector<pid_t> programs_;
    bool ready_ = false;
    std::string skip_reason_;
};

}  // namespace vorn::test
