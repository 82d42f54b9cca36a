#pragma once
// One desktop program per user: `instance.lock`, held for the program's life through the one
// file lock, and the Unix socket `instance.sock` beside it, in "$XDG_RUNTIME_DIR/vorn/" (0700;
// without a runtime folder, the configuration folder). The socket (0600) listens right after
// the lock is taken, so a ping that comes early waits in its backlog.
//
// A later start that finds the lock taken connects (400 ms), writes the 25-byte ping and reads
// once into 32 zeroed bytes (800 ms): exactly the 25-byte answer means a running program will
// show its main window, anything else that the socket is not a working holder.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "core/fs/file_lock.hpp"

namespace vorn::desktop {

inline constexpr std::string_view instance_ping = "vorn single-instance ping";
inline constexpr std::string_view instance_answer = "vorn single-instance here";
static_assert(instance_ping.size() == 25 && instance_answer.size() == 25);

// The folder of the lock and the socket: "<runtime dir>/vorn" when a runtime folder is given,
// else the configuration folder.
std::filesystem::path instance_folder(const std::optional<std::filesystem::path>& runtime_dir,
                                      const std::filesystem::path& config_dir);

// This process holds the lock; the socket listens.
struct Primary {
    core::fs::FileLock lock;
    int listener = -1;
};
struct AlreadyRunning {};
struct PortBusy {};
using InstanceCheck = std::variant<Primary, AlreadyRunning, PortBusy>;

// Takes the lock or asks its holder. Never fails: every error is PortBusy, nothing reported.
InstanceCheck acquire_single_instance(const std::filesystem::path& folder);

// The holder's side: one connection at a time, each read once within 800 ms; a peer of another
// user is closed unanswered; exactly the ping gets the answer, then `bring_forward` runs (on
// this server's thread: it queues the window work elsewhere). Anything else gets nothing.
class InstanceServer {
public:
    InstanceServer(Primary primary, std::function<void()> bring_forward);
    // Stops accepting and joins the thread; the lock is released with it.
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

private:
    Primary primary_;
    std::function<void()> bring_forward_;
    std::thread thread_;
};

}  // namespace vorn::desktop
