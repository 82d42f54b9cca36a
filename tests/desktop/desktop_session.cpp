/*
 * Runs desktop programs on a private X display for tests: the constructor makes a temporary folder
 * and starts Xvfb, a session bus and a window manager in that order, each needing what came
 * before. Tests then start programs with an environment that points at these, and learn what
 * happened by polling output files, logs and X tools. Started programs are kept in a list until
 * they are reaped, and the destructor ends what is left. Waiting is done by polling against a
 * steady-clock deadline, so a program that hangs cannot block a wait for ever.
 */
#include "desktop/desktop_session.hpp"
#include "core/json/parse.hpp"
#include "desktop/open_recorder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/process/run.hpp"

// POSIX leaves it to the program to declare this. It is the base of environment() and is passed on
// as it is when spawn gets no environment.
extern char** environ;

namespace vorn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Without the variable the program is looked for in the current folder.
std::string test_binary_dir() {
    const char* dir = std::getenv("VORN_TEST_BINARY_DIR");
    return dir ? dir : ".";
}

void write_file(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// Asks with SIGTERM, polls every 20 ms until the grace is over, then kills. Either way the child
// is reaped, so no zombie stays behind.
void end_process(pid_t pid, std::chrono::milliseconds grace) {
    // spawn returns -1 on failure, and kill with -1 or 0 would signal many processes, the test's
    // own among them.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

// A file that is missing or cannot be read gives an empty text, so pollers may call this before
// the program has written anything.
std::string DesktopSession::read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ready_ becomes true only on the last line. A step that fails returns early and does not throw,
// so the destructor still runs and ends what was started.
DesktopSession::DesktopSession() {
    // mkdtemp writes the real name over the six X's, so it needs a string of its own that it can
    // change.
    std::string pattern = (fs::temp_directory_path() / "vorn-desktop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        skip_reason_ = "no temporary folder";
        return;
    }
    root_ = pattern;
    for (const char* sub : {"home", "config", "bin"}) fs::create_directories(root_ / sub);
    fs::create_directories(runtime_dir());
    // The runtime folder must belong to its user alone; replace removes the group and other rights
    // that create_directories may have given.
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    // Outside root_, so that screenshots outlive the temporary folder.
    artefacts_ = fs::path(test_binary_dir()) / "test-artefacts" / "desktop";
    fs::create_directories(artefacts_);
    // The one stand-in: xdg-open records its arguments, one line each.
    write_open_recorder(root_ / "bin" / "xdg-open", opened_file());

    // Checked before the first process is started, so a missing tool leaves nothing running.
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xmessage", "import", "dbus-daemon"}) {
        if (!core::process::find_program(tool)) {
            skip_reason_ = std::string(tool) + " is not installed (scripts/install-deps)";
            return;
        }
    }
    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    // Plain pipe ends are inherited, which lets Xvfb write to the number passed with -displayfd.
    if (::pipe(fds) != 0) return;
    // The empty environment means the test's own, since there is no display to name yet. The write
    // end is closed here right after the start: only then does read report the end of the pipe if
    // Xvfb dies without writing.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                  {}, root_ / "xvfb.log", root_ / "xvfb.log");
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + 15s;
    // The number may arrive in pieces, and only the line end shows that it is complete: "9" and
    // then "9\n" make display :99. The short poll lets the loop see its deadline.
    while (std::chrono::steady_clock::now() < until && number.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 200) > 0) {
            char buf[32];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        skip_reason_ = "Xvfb did not start";
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    // A private session bus: the tray's item and menu live on it.
    fs::path bus = root_ / "bus";
    bus_address_ = "unix:path=" + bus.string();
    // With --nofork the pid stays that of the daemon itself, so the destructor can end it.
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address_}, environment({}),
                 root_ / "dbus.log", root_ / "dbus.log");
    // The daemon creates the socket file when it starts to listen, so the file serves as the sign
    // that it is up.
    if (!wait_until([&] { return fs::exists(bus); }, 10s)) {
        skip_reason_ = "dbus-daemon did not start";
        return;
    }
    // From here on environment() carries both the display and the bus address.
    wm_ = spawn({"openbox", "--sm-disable"}, environment({}), root_ / "openbox.log", root_ / "openbox.log");
    bool wm_up = wait_until([&] { return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; }, 10s);
    // Openbox names itself on the root window a moment before it handles requests: a window
    // mapped in between is never shown (a loaded machine makes the moment long). A probe
    // window that is shown tells it is ready; a probe lost the same way is started again.
    const auto ready_until = std::chrono::steady_clock::now() + 20s;
    while (wm_up && std::chrono::steady_clock::now() < ready_until) {
        pid_t probe = spawn({"xmessage", "-name", "vorn-wm-probe", "ready"}, environment({}), root_ / "probe.log",
                            root_ / "probe.log");
        // Two seconds for each probe, which is ended whether it was seen or not, so none is left
        // on the screen.
        bool shown = wait_until(
            [&] { return !x({"xdotool", "search", "--onlyvisible", "--classname", "vorn-wm-probe"}).empty(); }, 2s);
        end_process(probe, 2s);
        // Comes before the deadline check, so a probe seen in the last round still counts as
        // success.
        if (shown) break;
        if (std::chrono::steady_clock::now() >= ready_until) wm_up = false;
    }
    if (!wm_up) {
        skip_reason_ = "openbox did not start";
        return;
    }
    ready_ = true;
}

// The programs go first, while their display and bus still exist, and Xvfb goes last because the
// window manager needs it.
DesktopSession::~DesktopSession() {
    for (pid_t pid : programs_) end_process(pid, 5s);
    end_process(wm_, 2s);
    end_process(bus_, 2s);
    end_process(xvfb_, 2s);
    // With an error code remove_all reports a failure there and does not throw out of the
    // destructor.
    std::error_code ec;
    // VORN_KEEP_DESKTOP_TEMP keeps the folder (outputs, logs) for a look after a failure.
    if (!root_.empty() && !std::getenv("VORN_KEEP_DESKTOP_TEMP")) fs::remove_all(root_, ec);
}

// Starts a program found through PATH, with its input empty and its output in files. Returns -1
// when it cannot be started. An empty env means the test's own environment, not an empty one.
pid_t DesktopSession::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode lets several runs share one log, as the window manager probes do, without
    // overwriting each other.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Opening the same file once and copying the descriptor keeps both streams in the order they
    // were written. The actions run in the order they are added, so 1 is open before it is copied
    // to 2.
    if (err == out) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    // These are pointers into the caller's strings, which live until the call returns. The cast is
    // only for the C signature, and the arrays must end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The posix_spawn functions return the error number and do not set pid on failure, so rc
    // decides.
    return rc == 0 ? pid : -1;
}

// Starts from the test's own variables, replaces those that would lead to the user's real session
// or settings, and applies extra last, so a caller can override anything set here. The map leaves
// one entry for each name.
std::vector<std::string> DesktopSession::environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Only the first '=' splits, since a value may contain more of them.
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Our bin folder comes first, so a program that runs xdg-open finds the recorder and opens
    // nothing.
    env["PATH"] = (root_ / "bin").string() + ":" + env["PATH"];
    env["HOME"] = (root_ / "home").string();
    env["VORN_CONFIG_DIR"] = config_dir().string();
    env["XDG_RUNTIME_DIR"] = runtime_dir().string();
    env["DISPLAY"] = display_;
    // Together with the removal of WAYLAND_DISPLAY below, this keeps GTK on the private X display
    // even when the tests run in a Wayland session.
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    // The start-up task's skill-repository warm-up runs git: only local files for it here.
    env["GIT_ALLOW_PROTOCOL"] = "file";
    // Keeps the machine's system-wide git settings out of the tests.
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    // GTK and WebKit keep their one-time allocations until exit.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    env["UBSAN_OPTIONS"] = "print_stacktrace=1";
    // Removed even when there is no private bus yet, so a program cannot reach the user's own bus.
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    if (!bus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    env.erase("WAYLAND_DISPLAY");
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Each call gets its own numbered copy of the pages, so pages with different calls can be in use
// together. calls_json goes into the script as it is and must be a valid expression.
fs::path DesktopSession::pages_with(const std::string& calls_json) {
    static int count = 0;
    fs::path dir = root_ / ("pages-" + std::to_string(++count));
    fs::create_directories(dir);
    fs::copy(fs::path(VORN_SOURCE_DIR) / "tests" / "desktop" / "pages", dir, fs::copy_options::recursive);
    // Written after the copy, so it takes the place of any calls.js that came with the pages.
    write_file(dir / "calls.js", "export default " + calls_json + ";\n");
    return dir;
}

std::vector<core::json::Value> page_lines(const fs::path& err) {
    std::vector<core::json::Value> lines;
    std::istringstream text(DesktopSession::read_file(err));
    for (std::string line; std::getline(text, line);) {
        auto at = line.find("VORN-TEST ");
        // The marker may stand anywhere in the line, as the web engine puts its own text before
        // console messages. Its length of 10 includes the space, so the JSON starts at at + 10.
        // Text that does not parse, such as a line still being written, is skipped.
        if (at == std::string::npos) continue;
        if (auto v = core::json::parse_value(line.substr(at + 10))) lines.push_back(std::move(*v));
    }
    return lines;
}

// Looks only for a "done" key, whatever its value. The file is read afresh on each call, so it can
// serve as a wait_until check.
bool page_done(const fs::path& err) {
    for (const auto& v : page_lines(err)) {
        if (v.find("done")) return true;
    }
    return false;
}

// Picks out console errors and the "Refused" messages of blocked loads, and returns the whole
// lines for the failure message.
std::vector<std::string> console_faults(const fs::path& err) {
    std::vector<std::string> faults;
    std::istringstream text(DesktopSession::read_file(err));
    for (std::string line; std::getline(text, line);) {
        if (line.find("CONSOLE") != std::string::npos &&
            (line.find("ERROR") != std::string::npos || line.find("Refused") != std::string::npos)) {
            faults.push_back(line);
        }
    }
    return faults;
}

// Reads the text of xwininfo. If the window is gone the output is empty and the result stays as
// Geometry starts out.
Geometry DesktopSession::geometry(const std::string& id) {
    Geometry g;
    std::istringstream lines(x({"xwininfo", "-id", id}));
    for (std::string line; std::getline(lines, line);) {
        // Takes the number after the key: atoi skips the blanks and stops at the first other
        // character, so "Width: 1040" gives 1040.
        auto value = [&](std::string_view key) { return std::atoi(line.substr(line.find(key) + key.size()).c_str()); };
        // The full words are needed, since xwininfo also prints relative positions; the capital W
        // below likewise keeps "Border width:" out.
        if (line.find("Absolute upper-left X:") != std::string::npos) g.x = value("X:");
        if (line.find("Absolute upper-left Y:") != std::string::npos) g.y = value("Y:");
        if (line.find("Width:") != std::string::npos) g.width = value("Width:");
        if (line.find("Height:") != std::string::npos) g.height = value("Height:");
        if (line.find("IsViewable") != std::string::npos) g.viewable = true;
    }
    return g;
}

ProgramRun DesktopSession::start_vorn(const std::map<std::string, std::string>& env) {
    // Counts over the whole test program, so runs never share an output file.
    static int count = 0;
    ProgramRun run;
    ++count;
    run.out = root_ / ("vorn-" + std::to_string(count) + ".out");
    run.err = root_ / ("vorn-" + std::to_string(count) + ".err");
    std::string program = test_binary_dir() + "/vorn";
    run.pid = spawn({program}, environment(env), run.out, run.err);
    // Registered at once, so the destructor ends the program even if the test gives up early. A
    // failed start adds -1, which end_process ignores.
    programs_.push_back(run.pid);
    return run;
}

ProgramRun DesktopSession::start_program(const std::vector<std::string>& argv) {
    static int count = 0;
    ProgramRun run;
    ++count;
    run.out = root_ / ("program-" + std::to_string(count) + ".out");
    // Both streams go to one file, which makes spawn keep them in order.
    run.err = run.out;
    run.pid = spawn(argv, environment({}), run.out, run.err);
    programs_.push_back(run.pid);
    return run;
}

// Joins the files whose names start with vorn.log. The folder is listed in no fixed order, so do
// not rely on the order between files. A missing folder gives an empty text.
std::string DesktopSession::log_text() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config_dir(), ec)) {
        if (entry.path().filename().string().starts_with("vorn.log")) text += read_file(entry.path());
    }
    return text;
}

// Returns nothing if the program still runs at the limit, and it is then left running. The state
// is checked before the deadline, so a limit of zero still looks once.
std::optional<int> DesktopSession::wait_exit(ProgramRun& run, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
            // Once reaped, the pid may be given to another process, so it is forgotten in both
            // places and never signalled again.
            std::erase(programs_, run.pid);
            run.pid = -1;
            // Death by a signal is reported as a shell does: SIGTERM, number 15, gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Asks first and kills after the limit. A killed program normally gives 137, that is 128 + 9, so a
// test can tell it from a clean exit. The result is -1 when there was nothing to stop.
int DesktopSession::stop(ProgramRun& run, std::chrono::milliseconds limit) {
    if (run.pid <= 0) return -1;
    ::kill(run.pid, SIGTERM);
    if (auto status = wait_exit(run, limit)) return *status;
    ::kill(run.pid, SIGKILL);
    return wait_exit(run, 5s).value_or(-1);
}

// A tool that cannot be run gives an empty text, the same as one with nothing to say. The pollers
// rely on this and simply try again.
std::string DesktopSession::x(const std::vector<std::string>& argv) {
    core::process::RunOptions options;
    options.env = {{"DISPLAY", display_}};
    options.timeout = 20s;
    auto result = core::process::run(argv, options);
    return result ? result->out.bytes() : std::string{};
}

std::vector<std::string> DesktopSession::windows_named(const std::string& title) {
    // xdotool reads the name as a regular expression. The anchors make it match the whole title,
    // and special characters in a title keep their special meaning.
    std::istringstream ids(x({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
    std::vector<std::string> out;
    for (std::string id; ids >> id;) out.push_back(id);
    return out;
}

std::string DesktopSession::main_window(std::chrono::milliseconds limit) {
    std::string id;
    wait_until(
        [&] {
            auto ids = windows_named("ORVEL");
            // Only a single match counts; with two windows of that title the wait goes on. At the
            // limit id holds the last result, which is then empty.
            id = ids.size() == 1 ? ids[0] : "";
            return !id.empty();
        },
        limit);
    return id;
}

// The check runs at least once, even with a limit of zero. The deadline is looked at only between
// checks, so a slow check can make the wait longer than the limit.
bool DesktopSession::wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// Takes the whole screen, not one window. The path is returned whether or not import wrote the
// file.
fs::path DesktopSession::screenshot(const std::string& name) {
    fs::path file = artefacts_ / (name + ".png");
    x({"import", "-window", "root", file.string()});
    return file;
}

}  // namespace vorn::test
