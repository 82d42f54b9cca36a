#include "routing/clients/programs.hpp"

#include "core/fs/files.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::routing {

namespace text = core::text;

std::string program_stem(const std::filesystem::path& path) {
    std::string stem = path.stem().native();
    if (!text::is_valid_utf8(stem)) stem.clear();
    return stem;
}

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        const std::string stem = program_stem(candidate);
        if (stem.empty()) continue;
        if (!text::ascii_iequals(stem, name)) continue;
        if (core::fs::is_executable_file(candidate)) return candidate;
    }
    return core::process::find_in_path(name);
}

std::vector<std::filesystem::path> client_program_candidates(std::string_view name) {
    auto home = core::os::home_dir();
    if (!home) return {};
    const std::string n(name);
    return {*home / ".npm-global" / "bin" / n, *home / ".local" / "bin" / n};
}

std::string launcher_script_name(std::string_view client_id) {
    return text::ascii_lower(text::trim(client_id)) + "-vorn.sh";
}

core::Result<std::filesystem::path> launcher_script_path(const std::filesystem::path& folder,
                                                         std::string_view client_id) {
    const std::string name = launcher_script_name(client_id);
    const std::filesystem::path path = folder / name;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - std::string_view("-vorn.sh").size());
    bool safe = !stem.empty();
    for (char c : stem)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) safe = false;
    if (!safe) return core::fail("启动脚本不存在：" + core::fs::display(path));
    return path;
}

}  // namespace vorn::routing
