#pragma once
// Waiting for the console interrupt (Ctrl+C), a termination request (SIGTERM) or a hang-up
// (SIGHUP), and ending the programs we run together with us.

#include <memory>

#include "core/result.hpp"

namespace vorn::cli {

// From the call on, SIGINT, SIGTERM and SIGHUP first end the programs this process is running
// (core::process::end_running_programs: they run in process groups of their own, so the
// terminal's Ctrl+C does not reach them), then end the process as before. Called once at start.
void end_children_with_us();

// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the process: they are noted, and wait()
// returns once one has arrived (also when it arrived before the call). The previous
// handlers come back when it is destroyed. One at a time per process.
class InterruptWait {
public:
    static core::Result<std::unique_ptr<InterruptWait>> install();
    ~InterruptWait();
    InterruptWait(const InterruptWait&) = delete;
    InterruptWait& operator=(const InterruptWait&) = delete;

    // Blocks the calling thread until SIGINT, SIGTERM or SIGHUP has arrived.
    void wait();

private:
    InterruptWait() = default;
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace vorn::cli
