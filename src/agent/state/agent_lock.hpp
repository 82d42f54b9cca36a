#pragma once
// The agent lock: a mutex of the agent instance (agent/run/agent_instance.hpp) taken together
// with an flock on "me.lock" in the configuration folder, so the desktop program and vorn-cli
// (and two instances of one process) serialise on the same place and chat files. Held only
// while those files are read and written, never across a model request or a command run.
// Blocking: never take it on an I/O thread.
//
// A holder that fails by an exception makes the lock unusable for the rest of its life: every
// later taker gets "会话忙" and touches no file.

#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/fs/file_lock.hpp"
#include "core/result.hpp"

namespace vorn::agent {

inline constexpr std::string_view session_busy_text = "会话忙";

class AgentLock {
public:
    class Held {
    public:
        Held(Held&&) noexcept = default;
        Held& operator=(Held&&) noexcept = default;

    private:
        friend class AgentLock;
        Held(std::unique_lock<std::mutex> process, core::fs::FileLock file)
            : process_(std::move(process)), file_(std::move(file)) {}
        // Declared in this order so the file lock is released before the mutex.
        std::unique_lock<std::mutex> process_;
        core::fs::FileLock file_;
    };

    // Waits for both locks. Errors: "会话忙" when the lock is unusable; the system's text when
    // the configuration folder or "me.lock" cannot be made or locked.
    core::Result<Held> take(const std::filesystem::path& config_dir);

    // Runs `fn` (returning a core::Result or core::Status) under the lock. An exception out of
    // `fn` makes the lock unusable and is passed on.
    template <class F>
    auto with(const std::filesystem::path& config_dir, F&& fn) -> std::invoke_result_t<F&> {
        auto held = take(config_dir);
        if (!held) return core::fail(held.error());
        try {
            return fn();
        } catch (...) {
            unusable_ = true;
            throw;
        }
    }

    [[nodiscard]] bool usable() const;

private:
    mutable std::mutex mutex_;
    bool unusable_ = false;  // written and read with mutex_ held
};

}  // namespace vorn::agent
