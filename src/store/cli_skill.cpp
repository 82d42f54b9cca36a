#include "store/cli_skill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "routing/clients/clients.hpp"
#include "store/created_folders.hpp"

namespace vorn::store {

namespace fs = core::fs;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vorn_lib::cli_skill";

// Written with LF here; every line feed becomes CR LF in the file.
constexpr std::string_view kSkillLines = R"skill(---
name: vorn-cli
description: 接入 VORN 本地 AI 网关的技能。能搜索、安装、管理 VORN 技能仓中的技能。当用户希望发现/安装/管理技能，或希望使用 VORN CLI 工具时使用。
---

# VORN CLI 技能

`vorn-cli` 命令提供 VORN 的全部能力：VORN 是一个本地 AI 网关，把 API Key 汇总、Agent 接管和技能挂载集中在一个工具里。

## 何时使用本技能

- 用户想搜索、安装、列出技能，想获取技能建议，或想卸载技能；
- 任何与管理 VORN 技能有关的事情。

## 命令清单

> 提示：先运行 `vorn-cli status`。如果它显示“网关未运行”，请告诉用户先在桌面应用中启动网关。

### 搜索技能

```bash
vorn-cli skill search <关键词>
```

列出匹配的技能，包括 ID、名称、描述和来源仓库。

### 列出已安装的技能

```bash
vorn-cli skill list
```

显示已安装的技能及其挂载状态。

### 查看技能详情

```bash
vorn-cli skill info <技能ID>
```

显示技能的完整元数据，并预览它的 SKILL.md。

### 安装技能

```bash
vorn-cli skill install <技能ID>
```

把技能下载到本地暂存区。

### 挂载技能

```bash
vorn-cli skill mount <技能ID> --target claude
vorn-cli skill mount <技能ID> --target codex
vorn-cli skill mount <技能ID> --target both   # 默认
```

把技能挂载到 Claude Code 或 Codex（默认两者都挂载）。

### 卸载技能

```bash
vorn-cli skill uninstall <技能ID>
```

卸载一个已安装的技能。

### 获取技能建议

```bash
vorn-cli skill suggest
```

根据当前项目的语言、框架和常见任务推荐技能。

## 工作流程建议

1. 在新项目中，先运行 `vorn-cli skill suggest`，询问用户是否安装推荐的技能，安装后用 `vorn-cli skill list` 确认挂载状态。
2. 有具体需求时，先用 `vorn-cli skill search <关键词>` 搜索并向用户展示结果，用户确认后再安装并挂载。

## 注意事项

- `vorn-cli` 必须在 PATH 中（可用 `which vorn-cli` 检查）；如果找不到，请让用户打开一个新的终端，或在桌面客户端中再次点击“接管”。
- 所有命令在 Windows 上同样可用，各平台的语法相同。
- 网关未运行时部分命令会失败，请先用 `vorn-cli status` 检查。
)skill";

// The first bytes of a regular file, read without following a link.
std::optional<std::string> head_of_regular_file(const stdfs::path& p, std::size_t limit) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

// The first `n` lines of `text`, each without its line feed and a CR before it.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t n) {
    std::vector<std::string_view> lines;
    while (lines.size() < n && !text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool folder_is_empty(const stdfs::path& folder) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    return !ec && it == stdfs::directory_iterator();
}

}  // namespace

const std::string& cli_skill_text() {
    static const std::string text = [] {
        std::string out;
        for (char c : kSkillLines) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    }();
    return text;
}

bool is_our_cli_skill(const stdfs::path& folder) {
    if (fs::kind_of(folder).value_or(fs::Kind::Other) != fs::Kind::Folder) return false;
    const stdfs::path file = folder / kCliSkillFile;
    if (fs::kind_of(file).value_or(fs::Kind::Other) != fs::Kind::File) return false;
    auto head = head_of_regular_file(file, 256);
    if (!head) return false;
    auto lines = first_lines(*head, 2);
    return lines.size() == 2 && lines[0] == "---" && lines[1] == "name: vorn-cli";
}

core::Result<std::vector<stdfs::path>> install_cli_skill(const std::vector<stdfs::path>& roots) {
    std::vector<stdfs::path> written;
    for (const auto& root : roots) {
        const stdfs::path folder = root / kCliSkillFolder;
        const stdfs::path file = folder / kCliSkillFile;
        const std::string create_failed = fs::file_message(fs::FileMessage::CreateSkillDir, folder);
        // What a killed takeover left half-written goes first.
        fs::remove_stale_temps(folder, kCliSkillFile);
        auto kind = fs::kind_of(folder);
        if (!kind) return core::fail(std::move(kind.error()).wrap(create_failed));
        if (*kind == fs::Kind::Folder && is_our_cli_skill(folder)) continue;
        if (*kind != fs::Kind::Missing && !(*kind == fs::Kind::Folder && folder_is_empty(folder))) {
            core::log::warn(kLogTarget, "vorn folder exists and is not ours; left alone", {{"path", fs::display(folder)}});
            continue;
        }
        // The skill root and its parents that are missing are ours from now on.
        const auto created = missing_folders(root);
        if (auto made = fs::create_folders(folder); !made) return core::fail(std::move(made.error()).wrap(create_failed));
        note_created_folders(created);
        if (auto w = fs::write_atomic(file, cli_skill_text()); !w)
            return core::fail(std::move(w.error()).wrap(fs::file_message(fs::FileMessage::WriteSkillMd, file)));
        written.push_back(folder);
    }
    return written;
}

core::Result<std::vector<stdfs::path>> remove_cli_skill(const std::vector<stdfs::path>& roots) {
    std::vector<stdfs::path> removed;
    for (const auto& root : roots) {
        const stdfs::path folder = root / kCliSkillFolder;
        fs::remove_stale_temps(folder, kCliSkillFile);
        if (!is_our_cli_skill(folder)) {
            remove_created_if_empty(root);
            continue;
        }
        const std::string failed = fs::file_message(fs::FileMessage::RemoveSkill, folder);
        if (auto r = fs::remove_file(folder / kCliSkillFile); !r) return core::fail(std::move(r.error()).wrap(failed));
        if (::rmdir(folder.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
            return core::fail(fs::os_error(errno).wrap(failed));
        removed.push_back(folder);
        // A skill root we created goes with it once it is empty, and so do its parents we made.
        remove_created_if_empty(root);
    }
    return removed;
}

std::vector<stdfs::path> cli_skill_roots(std::string_view agent_id, std::span<const std::string> extra_skill_dirs) {
    std::vector<std::string_view> candidates(extra_skill_dirs.begin(), extra_skill_dirs.end());
    if (const auto* client = routing::find_known_client(agent_id))
        candidates.insert(candidates.end(), client->skill_dirs.begin(), client->skill_dirs.end());
    std::vector<stdfs::path> roots;
    for (auto text : candidates) {
        auto p = routing::expand_user_path(text);
        std::error_code ec;
        if (!p || !stdfs::is_directory(*p, ec)) continue;
        if (std::find(roots.begin(), roots.end(), *p) == roots.end()) roots.push_back(std::move(*p));
    }
    if (roots.empty()) {
        auto first = routing::primary_agent_skill_dir(agent_id);
        if (first) roots.push_back(std::move(*first));
    }
    return roots;
}

}  // namespace vorn::store
