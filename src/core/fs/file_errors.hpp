#pragma once
// The messages of failed file operations: each names the path and keeps the failure below it
// as its cause. One table, so that each text exists once; the message is formatted only when
// the operation failed.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace vorn::core::fs {

enum class FileMessage {
    Read,               // "无法读取 {}"
    ReadConfig,         // "无法读取配置文件 {}"
    ReadPresets,        // "无法读取配置预设文件 {}"
    ReadCacheDir,       // "无法读取缓存目录 {}"
    PresetsFormat,      // "配置预设文件格式错误 {}"            (cause: the JSON reader's error)
    TomlInvalid,        // "{} 不是合法 TOML，已中止写入以免覆盖原文件" (cause: the TOML reader's error)
    Canonicalize,       // "无法解析 {}"
    Create,             // "无法创建 {}"
    Write,              // "无法写入 {}"
    Replace,            // "无法替换 {}"
    SaveSession,        // "无法保存会话 {}"
    DeleteSession,      // "无法删除会话 {}"
    CreateSkillDir,     // "创建 skill 目录失败：{}"
    WriteSkillMd,       // "写入 SKILL.md 失败：{}"
    RemoveSkill,        // "移除 VORN skill 失败：{}"
    WriteTemp,          // "无法写入临时文件 {}"
    WriteTempShort,     // "无法写临时文件 {}"
    Backup,             // "无法备份 {}"
    CreateConfigDir,    // "无法创建配置目录 {}"
    RecreateCacheDir,   // "无法重建缓存目录 {}"
    CreateBackupDir,    // "无法创建备份目录 {}"
    CreateCodexDir,     // "无法创建 Codex 目录 {}"
    Delete,             // "无法删除 {}"
    RenameConfig,       // "无法重命名配置文件 {}"
    RenamePresets,      // "无法重命名配置预设文件 {}"
    WritePresetsTemp,   // "无法写入配置预设临时文件 {}"
};

inline constexpr std::size_t file_message_count = 26;

// The template of a message ("{}" stands for the path).
std::string_view file_message_template(FileMessage message);

// The message for `path` (shown lossless where it is valid UTF-8).
std::string file_message(FileMessage message, const std::filesystem::path& path);
// The same for a path already shown as text.
std::string file_message_text(FileMessage message, std::string_view shown_path);

// The failure of `result` wrapped under the message for `path`; a success passes unchanged.
template <class T>
Result<T> with_file_message(Result<T> result, FileMessage message, const std::filesystem::path& path) {
    if (result) return result;
    return std::unexpected<Error>(std::move(result.error()).wrap(file_message(message, path)));
}

}  // namespace vorn::core::fs
