#pragma once
// Looking at and stopping processes by id or by program name. Stopping is SIGTERM, up to 3 s
// to end, then SIGKILL; pid 0 and 1 and this process itself are never signalled.

#include <cstdint>
#include <string_view>

namespace vorn::core::os {

// A process with this id exists and is not a zombie.
bool is_process_running(std::uint32_t pid);

// Stops the process (waits for it, at most 3 s and the kill).
void kill_process_by_pid(std::uint32_t pid);

// Stops every process of our own user, but this one, whose program's file name (from
// /proc/PID/exe, less " (deleted)") is `image_name` less a trailing ".exe" (ASCII case ignored):
// "vorn-cli.exe" and "vorn-cli" both name vorn-cli.
void kill_process_by_image(std::string_view image_name);

}  // namespace vorn::core::os
