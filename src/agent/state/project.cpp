#include "agent/state/project.hpp"

#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

bool has_control_char(std::string_view text) {
    for (char32_t cp : core::text::decode_scalars(text))
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    return false;
}

core::Result<std::string> validate_project_name(std::string_view name) {
    std::string_view t = core::text::trim(name);
    if (t.empty()) return core::fail("项目名是空的");
    if (core::text::scalar_count(t) > max_project_name_chars) return core::fail("项目名太长了");
    if (t.front() == '.') return core::fail("项目名不能以点开头");
    if (t.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return core::fail("项目名不能带路径");
    if (has_control_char(t)) return core::fail("项目名含有控制字符");
    return std::string(t);
}

std::string project_or_default(std::string_view name) {
    auto checked = validate_project_name(name);
    return checked ? std::move(*checked) : std::string("default");
}

Path projects_root(const Path& config_dir) { return config_dir / "projects"; }

Path project_dir(const Path& config_dir, std::string_view mode, std::string_view project) {
    if (is_config_mode(mode)) return config_dir;
    return projects_root(config_dir) / project_or_default(project);
}

core::Result<Path> ensure_work_dir(const Path& config_dir, std::string_view mode, std::string_view project) {
    Path dir = project_dir(config_dir, mode, project);
    if (auto made = core::fs::create_folders(dir); !made)
        return core::fail("无法创建工作目录：" + made.error().message);
    if (!is_config_mode(mode)) {
        if (auto made = core::fs::create_folders(projects_root(config_dir)); !made)
            return core::fail(made.error().message);
    }
    return dir;
}

}  // namespace vorn::agent
