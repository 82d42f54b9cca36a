#include "takeover/preview.hpp"

#include <algorithm>

#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "store/client_skill_dirs.hpp"
#include "takeover/codex/codex_config.hpp"
#include "takeover/codex/toml_edit.hpp"
#include "routing/clients/profile_store.hpp"

namespace vorn::takeover {

namespace stdfs = std::filesystem;
namespace text = core::text;

namespace {

constexpr std::string_view auth_prefix = "auth.json.";
constexpr std::string_view mcp_note =
    "MCP server 由客户端自己的 [mcp_servers] 配置管理，VORN 不代管；read_mcp_resource "
    "等工具能否使用取决于客户端侧是否已启动 server";
constexpr std::string_view alias_note =
    "客户端看到的模型名会加 vorn- 前缀，避免继承官方模型的 code_mode_only / use_responses_lite "
    "工具协议；若这版 Codex 对未知 slug 表现异常，设环境变量 VORN_CODEX_MODEL_ALIAS=off 后重新接入即可回退";

// The warning for the config.toml a Codex takeover would edit, when it exists, reads and is
// not TOML.
std::optional<std::string> broken_codex_config() {
    auto home = codex::codex_home();
    if (!home) return std::nullopt;
    const stdfs::path file = *home / "config.toml";
    auto bytes = core::fs::read_plain_file_if_exists(file);
    if (!bytes || !*bytes) return std::nullopt;
    if (codex::TomlDocument::parse(std::move(**bytes))) return std::nullopt;
    return core::fs::display(file) + " 不是合法 TOML，接入会被拒绝；请先修复该文件";
}

}  // namespace

core::Result<routing::TakeoverPreview> preview_takeover(const stdfs::path& config_dir, const routing::AppConfig& cfg,
                                                        std::string_view profile_id) {
    auto profile = routing::find_takeover_profile(config_dir, profile_id);
    if (!profile) return core::fail("未找到接管模板：" + std::string(profile_id));
    const routing::KnownClient* row = routing::find_known_client(profile->id);
    const routing::ConfigKind kind = row ? row->config_kind : routing::ConfigKind::UserEnv;

    routing::TakeoverPreview out;
    out.profile_id = profile->id;
    out.profile_name = profile->name;
    out.config_kind = std::string(routing::config_kind_text(kind));
    const auto values = routing::profile_env_values(cfg, *profile);
    for (const auto& [name, value] : values) out.env_names.push_back(name);

    std::vector<std::string> cleared = profile->clear_vars;
    if (row)
        for (auto name : row->clear_vars) cleared.emplace_back(name);
    std::erase_if(cleared, [&](const std::string& name) { return values.contains(name); });
    std::sort(cleared.begin(), cleared.end());
    cleared.erase(std::unique(cleared.begin(), cleared.end()), cleared.end());
    out.env_cleared = std::move(cleared);

    if (row && kind == routing::ConfigKind::CodexToml) {
        const std::string config_path(row->settings_path.value_or("~/.codex/config.toml"));
        for (auto field : row->writable_fields) {
            if (field.starts_with(auth_prefix))
                out.config_writes.push_back({"~/.codex/auth.json", std::string(field.substr(auth_prefix.size()))});
            else
                out.config_writes.push_back({config_path, std::string(field)});
        }
    }

    if (!row) out.warnings.emplace_back("自定义客户端未声明能力，请核对环境变量与技能目录后再接入");
    const bool revertable = row && row->revertable;
    if (!revertable) out.warnings.emplace_back("该客户端暂不支持自动回滚，请自行记录原有配置");
    if (row && kind == routing::ConfigKind::CodexToml) {
        out.warnings.emplace_back(mcp_note);
        out.warnings.emplace_back(alias_note);
        if (auto broken = broken_codex_config()) out.warnings.push_back(std::move(*broken));
    }

    for (const auto& dir : store::client_skill_dirs(*profile)) out.skill_dirs.push_back(core::fs::display(dir));
    if (out.skill_dirs.empty()) {
        if (auto primary = routing::primary_agent_skill_dir(profile->id)) {
            const std::string shown = core::fs::display(*primary);
            out.skill_dirs.push_back(shown);
            out.warnings.push_back("技能目录尚不存在，接入时会创建 " + shown);
        }
    }

    for (const auto& id : cfg.active_takeover_ids) {
        if (text::ascii_iequals(id, profile->id)) continue;
        auto other = routing::find_takeover_profile(config_dir, id);
        if (!other) continue;
        for (const auto& [name, value] : routing::profile_env_values(cfg, *other)) {
            auto mine = values.find(name);
            if (mine != values.end() && mine->second != value)
                out.warnings.push_back("与已接管的「" + other->name + "」在环境变量 " + name + " 上取值冲突");
        }
    }

    out.note = row ? std::string(row->note) : std::string(custom_client_note);
    out.revertable = revertable;
    return out;
}

}  // namespace vorn::takeover
