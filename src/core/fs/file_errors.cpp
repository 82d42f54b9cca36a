/*
 * Builds the text of a failed file operation: the FileMessage value picks a template by its
 * position in a table, and the shown path replaces the template's "{}".
 */
#include "core/fs/file_errors.hpp"

#include <array>

#include "core/fs/files.hpp"

namespace vorn::core::fs {

namespace {

// Entries stand in the order of the FileMessage enumerators. Too few entries would still compile,
// leaving empty templates at the end, on which file_message_text throws.
constexpr std::array<std::string_view, file_message_count> templates{
    "无法读取 {}",
    "无法读取配置文件 {}",
    "无法读取配置预设文件 {}",
    "无法读取缓存目录 {}",
    "配置预设文件格式错误 {}",
    "{} 不是合法 TOML，已中止写入以免覆盖原文件",
    "无法解析 {}",
    "无法创建 {}",
    "无法写入 {}",
    "无法替换 {}",
    "无法保存会话 {}",
    "无法删除会话 {}",
    "创建 skill 目录失败：{}",
    "写入 SKILL.md 失败：{}",
    "移除 VORN skill 失败：{}",
    "无法写入临时文件 {}",
    "无法写临时文件 {}",
    "无法备份 {}",
    "无法创建配置目录 {}",
    "无法重建缓存目录 {}",
    "无法创建备份目录 {}",
    "无法创建 Codex 目录 {}",
    "无法删除 {}",
    "无法重命名配置文件 {}",
    "无法重命名配置预设文件 {}",
    "无法写入配置预设临时文件 {}",
};

}  // namespace

std::string_view file_message_template(FileMessage message) { return templates.at(static_cast<std::size_t>(message)); }

std::string file_message_text(FileMessage message, std::string_view shown_path) {
    const std::string_view tpl = file_message_template(message);
    const auto at = tpl.find("{}");
    std::string out(tpl.substr(0, at));
    // The path is appended, not formatted, so braces inside it stay as they are.
    out += shown_path;
    out += tpl.substr(at + 2);
    return out;
}

std::string file_message(FileMessage message, const std::filesystem::path& path) {
    return file_message_text(message, display(path));
}

}  // namespace vorn::core::fs
