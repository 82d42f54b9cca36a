#pragma once
// Finding a client's program on this machine, and the name of its launcher script.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn::routing {

// A program file's stem: its file name without the last extension ("My Tool" stays, "my-tool.sh"
// gives "my-tool"); empty when that is not valid UTF-8.
std::string program_stem(const std::filesystem::path& path);

// The first candidate that is an executable file whose stem (the file name without its last
// extension; valid UTF-8) equals `name` ignoring ASCII case; else `find_in_path(name)`.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& candidates);

// Where a client's program N is usually installed when it is not on PATH, in order:
// "~/.npm-global/bin/N", "~/.local/bin/N". Empty without a home folder; nothing is checked.
std::vector<std::filesystem::path> client_program_candidates(std::string_view name);

// The client id trimmed and ASCII-lower-cased, then "-vorn.sh".
std::string launcher_script_name(std::string_view client_id);

// `folder` / launcher_script_name(client_id) when that name holds only a-z, 0-9, "-" and "_"
// before "-vorn.sh"; any other name fails with "启动脚本不存在：{path}" without touching the disk.
core::Result<std::filesystem::path> launcher_script_path(const std::filesystem::path& folder,
                                                         std::string_view client_id);

}  // namespace vorn::routing
