#pragma once
// Waiting for the console interrupt (Ctrl+C) or a termination request (SIGTERM).

#include <memory>

#include "core/result.hpp"

namespace vorn::cli {

// While it lives, SIGINT and SIGTERM no longer end the process: they are noted, and wait()
// returns once one has arrived (also when it arrived before the call). The previous
// handlers come back when it is destroyed. One at a time per process.
class InterruptWait {
public:
    static core::Result<std::unique_ptr<InterruptWait>> install();
    ~InterruptWait();
    InterruptWait(const InterruptWait&) = delete;
    InterruptWait& operator=(const InterruptWait&) = delete;

    // Blocks the calling thread until SIGINT or SIGTERM has arrived.
    void wait();

private:
    InterruptWait() = default;
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace vorn::cli
