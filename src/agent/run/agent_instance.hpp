#pragma once
// The agent of one program instance: its lock on the chat files, the stop flag its runs watch
// and how many of its runs are under way. The program that offers the agent (the desktop
// program, `vorn-cli me`) makes one and hands it to every agent command and run; two instances
// in one process see nothing of each other's stop or runs (the configuration folder's file
// locks still order them on its files).

#include <atomic>

#include "agent/state/agent_lock.hpp"

namespace vorn::agent {

class AgentInstance {
public:
    // With a stop flag of its own.
    AgentInstance() = default;
    // With `stop` as its stop flag: the owner may raise it from a signal handler, where a
    // lock-free atomic store is all that may be done.
    explicit AgentInstance(std::atomic<bool>& stop) noexcept : stop_(&stop) {}
    AgentInstance(const AgentInstance&) = delete;
    AgentInstance& operator=(const AgentInstance&) = delete;

    // The lock every place and chat operation of this instance takes.
    [[nodiscard]] AgentLock& lock() noexcept { return lock_; }

    // The stop flag: raised by a stop (and at quit), cleared when a run starts.
    [[nodiscard]] std::atomic<bool>& stop_flag() const noexcept { return *stop_; }
    void stop() noexcept { stop_->store(true); }
    // Raises the stop flag and waits (up to 5 s) until none of this instance's runs is left:
    // the running command is killed and the turn ends with its stop reply. For the program's quit.
    void stop_and_wait();

    // How many runs are under way.
    [[nodiscard]] int runs() const noexcept { return runs_.load(); }

    // Counts one run of the instance while it lives.
    class Run {
    public:
        explicit Run(AgentInstance& agent) noexcept : runs_(agent.runs_) { ++runs_; }
        ~Run() { --runs_; }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

    private:
        std::atomic<int>& runs_;
    };

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler raises the stop flag");

    AgentLock lock_;
    std::atomic<bool> own_stop_{false};
    std::atomic<bool>* stop_ = &own_stop_;
    std::atomic<int> runs_{0};
};

}  // namespace vorn::agent
