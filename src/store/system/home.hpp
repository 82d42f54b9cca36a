#pragma once
// TEMPORARY until the program-wide home folder lookup is public.
#include <cstdlib>
#include <filesystem>
#include "core/result.hpp"
namespace vorn::store::system {
inline core::Result<std::filesystem::path> home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    return core::fail("无法解析用户主目录");
}
}  // namespace vorn::store::system
