#include "agent/state/agent_lock.hpp"

#include "core/fs/files.hpp"

namespace vorn::agent {

core::Result<AgentLock::Held> AgentLock::take(const std::filesystem::path& config_dir) {
    std::unique_lock<std::mutex> process(mutex_);
    if (unusable_) return core::fail(std::string(session_busy_text));
    if (auto made = core::fs::create_folders(config_dir); !made) return core::fail(made.error());
    auto file = core::fs::FileLock::acquire(config_dir / "me.lock");
    if (!file) return core::fail(file.error());
    return Held(std::move(process), std::move(*file));
}

bool AgentLock::usable() const {
    std::lock_guard guard(mutex_);
    return !unusable_;
}

}  // namespace vorn::agent
