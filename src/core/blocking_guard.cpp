/*
 * Keeps one flag per thread, set by mark_io_thread and read by the guard; nothing here clears it,
 * so a marked thread stays marked.
 */
#include "core/blocking_guard.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn::core {

namespace {
thread_local bool io_thread = false;
}

void mark_io_thread() noexcept { io_thread = true; }
bool on_any_io_thread() noexcept { return io_thread; }

void expect_blocking_allowed([[maybe_unused]] const char* what) noexcept {
#ifdef VORN_BLOCKING_GUARD
    if (io_thread) {
        std::fprintf(stderr, "blocking call on an I/O thread: %s\n", what);
        // abort need not flush open streams, so the message is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
#endif
}

}  // namespace vorn::core
