#pragma once
// No file or process work on an I/O thread: such work belongs on the runtime's blocking pool
// (Runtime::run_blocking). The core file and process calls check it; in the check build
// (VORN_BLOCKING_GUARD) a call on an I/O thread of any Runtime aborts with the call's name, so a
// path that would stall every connection of its thread fails its test instead.

namespace vorn::core {

// Marks the calling thread as an I/O thread (the runtime does this for its own threads).
void mark_io_thread() noexcept;
// True on an I/O thread of any Runtime.
[[nodiscard]] bool on_any_io_thread() noexcept;

// Aborts on an I/O thread in the check build; does nothing otherwise.
void expect_blocking_allowed(const char* what) noexcept;

}  // namespace vorn::core
