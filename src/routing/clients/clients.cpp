#include "routing/clients/clients.hpp"

#include <array>
#include <cstdlib>

#include "core/text/text.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::routing {

namespace {

namespace text = core::text;

// One catalogue row as text; lists are joined by "|" ("" is an empty list).
struct RawClient {
    std::string_view id, name, vendor, protocol, cli, settings, skills, project_skills, settings_path, writes, clears;
    int note;
    ConfigKind kind;
};

constexpr std::string_view env_writes = "OPENAI_API_KEY|OPENAI_BASE_URL";

constexpr std::array<std::string_view, 8> notes{
    "仅写用户环境变量，不改 Claude Code 配置文件；同时清除会冲突的 API Key 变量",
    "写 config.toml 与 auth.json（保留原有登录态字段）；model 使用 vorn- 前缀别名，可用 VORN_CODEX_MODEL_ALIAS=off "
    "关闭；声明第三方能力与本地压缩；不改 mcp_servers，MCP server 由客户端自行配置；接管前备份并快照，释放时完整还原",
    "写入 ~/.workbuddy/models.json：只维护带 vornOwner 的条目（模型 id + 网关 API Key + chat/completions "
    "URL），不碰用户手写模型",
    "写入各 DSH profile 的 cordis.patch.yml：只维护 providers.vorn（baseURL + Bearer + 模型列表），不碰其它 provider",
    "仅写用户环境变量，不改客户端配置文件；释放时清除变量即可还原",
    "未确认原生 skill 目录，按通用 .agents/skills 挂载；仅写用户环境变量",
    "纯编辑器：需补配置/技能目录；仅写用户环境变量",
    "未确认官方 skill 目录，按候选探测并回落到跨 Agent 通用目录；仅写用户环境变量",
};

constexpr std::string_view codex_writes =
    "model_provider|model|openai_base_url|preferred_auth_method|cli_auth_credentials_store|web_search|"
    "model_providers.vorn.name|model_providers.vorn.base_url|model_providers.vorn.wire_api|"
    "model_providers.vorn.requires_openai_auth|model_providers.vorn.capabilities.remote_compaction|"
    "model_providers.vorn.capabilities.external_web_access|auth.json.auth_mode|auth.json.OPENAI_API_KEY";

constexpr ConfigKind U = ConfigKind::UserEnv;

// clang-format off
constexpr std::array<RawClient, 24> raw_clients{{
    {"claude-code", "Claude Code", "Anthropic", "anthropic", "claude", "~/.claude", "~/.claude/skills", ".claude/skills",
     "", "ANTHROPIC_BASE_URL|ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY|CLAUDE_CODE_API_KEY", 0, U},
    {"codex", "Codex ChatGPT", "OpenAI", "openai", "codex", "~/.codex", "~/.agents/skills|~/.codex/skills", ".agents/skills",
     "~/.codex/config.toml", codex_writes, "", 1, ConfigKind::CodexToml},
    {"workbuddy", "WorkBuddy", "WorkBuddy", "openai", "", "~/.workbuddy", "~/.agents/skills", ".agents/skills",
     "~/.workbuddy/models.json", "models.json[vornOwner=vorn-v1]", "", 2, ConfigKind::WorkbuddyJson},
    {"dsh", "DSH", "DeepSeek", "openai", "", "~/.dsh", "~/.agents/skills", ".agents/skills",
     "~/.dsh/profiles/*/cordis.patch.yml", "cordis.patch.yml providers.vorn", "", 3, ConfigKind::DshPatchYaml},
    {"opencode", "OpenCode", "OpenCode", "openai", "opencode", "~/.opencode|~/.config/opencode",
     "~/.config/opencode/skills|~/.opencode/skills|~/.dev-agents/skills|~/.claude/skills|~/.agents/skills",
     ".opencode/skills|.agents/skills", "", env_writes, "", 4, U},
    {"qwen-code", "Qwen Code", "Alibaba", "openai", "qwen|qwencode", "~/.qwen|~/.qwencode", "~/.agents/skills",
     ".agents/skills", "", env_writes, "", 5, U},
    {"aider", "Aider", "Aider", "openai", "aider", "~/.aider", "~/.agents/skills", ".agents/skills", "", env_writes, "", 5, U},
    {"gemini-cli", "Gemini CLI", "Google", "openai", "gemini", "~/.gemini", "~/.gemini/skills|~/.agents/skills",
     ".agents/skills", "", env_writes, "", 4, U},
    {"cursor", "Cursor", "Cursor", "openai", "cursor", "~/.cursor", "~/.cursor/skills|~/.agents/skills|~/.claude/skills",
     ".cursor/skills|.agents/skills", "", env_writes, "", 6, U},
    {"vscode", "VS Code", "Microsoft", "openai", "code", "", "~/.agents/skills|~/.claude/skills",
     ".github/skills|.agents/skills", "", env_writes, "", 6, U},
    {"codebuddy", "CodeBuddy", "Tencent", "openai", "codebuddy", "~/.codebuddy|~/.config/CodeBuddy",
     "~/.codebuddy/skills|~/.agents/skills", ".codebuddy/skills|.agents/skills", "", env_writes, "", 7, U},
    {"trae", "Trae", "ByteDance", "openai", "", "~/.trae|~/.config/Trae", "~/.trae/skills|~/.agents/skills",
     ".trae/skills|.agents/skills", "", env_writes, "", 7, U},
    {"lingma", "通义灵码 Lingma", "Alibaba", "openai", "", "~/.lingma|~/.config/Lingma", "~/.lingma/skills|~/.agents/skills",
     ".lingma/skills|.agents/skills", "", env_writes, "", 7, U},
    {"iflow", "iFlow CLI", "iFlow", "openai", "iflow", "~/.iflow", "~/.iflow/skills|~/.agents/skills",
     ".iflow/skills|.agents/skills", "", env_writes, "", 7, U},
    {"kimi", "Kimi CLI", "Moonshot AI", "openai", "kimi", "~/.kimi", "~/.kimi/skills|~/.agents/skills",
     ".kimi/skills|.agents/skills", "", env_writes, "", 7, U},
    {"qoder", "Qoder", "Alibaba", "openai", "", "~/.qoder|~/.config/Qoder", "~/.qoder/skills|~/.agents/skills",
     ".qoder/skills|.agents/skills", "", env_writes, "", 7, U},
    {"comate", "百度 Comate", "Baidu", "openai", "", "~/.comate", "~/.comate/skills|~/.agents/skills",
     ".comate/skills|.agents/skills", "", env_writes, "", 7, U},
    {"codegeex", "CodeGeeX", "Zhipu AI", "openai", "", "~/.codegeex", "~/.codegeex/skills|~/.agents/skills",
     ".codegeex/skills|.agents/skills", "", env_writes, "", 7, U},
    {"windsurf", "Windsurf", "Codeium", "openai", "", "~/.windsurf|~/.codeium", "~/.windsurf/skills|~/.agents/skills",
     ".windsurf/skills|.agents/skills", "", env_writes, "", 7, U},
    {"cline", "Cline", "Cline", "openai", "cline", "~/.cline", "~/.cline/skills|~/.agents/skills",
     ".cline/skills|.agents/skills", "", env_writes, "", 7, U},
    {"copilot-cli", "GitHub Copilot CLI", "GitHub", "openai", "copilot", "~/.copilot",
     "~/.copilot/skills|~/.github/skills|~/.agents/skills", ".github/skills|.agents/skills", "", env_writes, "", 7, U},
    {"kiro", "Kiro", "AWS", "openai", "kiro", "~/.kiro", "~/.kiro/skills|~/.agents/skills", ".kiro/skills|.agents/skills",
     "", env_writes, "", 7, U},
    {"goose", "Goose", "Block", "openai", "goose", "~/.config/goose", "~/.config/goose/skills|~/.agents/skills",
     ".goose/skills|.agents/skills", "", env_writes, "", 7, U},
    {"droid", "Factory Droid", "Factory", "openai", "droid", "~/.factory", "~/.factory/skills|~/.agents/skills",
     ".factory/skills|.agents/skills", "", env_writes, "", 7, U},
}};

// One environment profile as text; templates are "NAME=value" joined by "|".
struct RawProfile {
    std::string_view id, keywords, detect, templates, clears;
    bool editor_only;
};

constexpr std::string_view openai_pair = "OPENAI_API_KEY={client_key}|OPENAI_BASE_URL={openai_base}";

constexpr std::array<RawProfile, 8> raw_profiles{{
    {"claude-code", "claude|anthropic", "ANTHROPIC_BASE_URL|ANTHROPIC_AUTH_TOKEN|ANTHROPIC_API_KEY|CLAUDE_CODE_API_KEY",
     "ANTHROPIC_BASE_URL={anthropic_base}|ANTHROPIC_AUTH_TOKEN={client_key}", "ANTHROPIC_API_KEY|CLAUDE_CODE_API_KEY",
     false},
    {"codex", "codex", "OPENAI_API_KEY|OPENAI_BASE_URL|CODEX_API_KEY",
     "OPENAI_API_KEY={client_key}|OPENAI_BASE_URL={openai_base}|OPENAI_API_BASE={openai_base}", "", false},
    {"opencode", "opencode|open-code", "OPENCODE_API_KEY|OPENAI_API_KEY", openai_pair, "", false},
    {"qwen-code", "qwen|qwencode", "DASHSCOPE_API_KEY|QWEN_API_KEY", openai_pair, "", false},
    {"aider", "aider", "OPENAI_API_KEY|AIDER_", "OPENAI_API_KEY={client_key}|OPENAI_API_BASE={openai_base}", "", false},
    {"gemini-cli", "gemini", "GEMINI_API_KEY|GOOGLE_API_KEY", openai_pair, "", false},
    {"cursor", "cursor", "CURSOR_", openai_pair, "", true},
    {"vscode", "vscode|code", "", openai_pair, "", true},
}};
// clang-format on

constexpr std::array<EnvTemplate, 2> anthropic_templates{
    {{"ANTHROPIC_BASE_URL", "{anthropic_base}"}, {"ANTHROPIC_AUTH_TOKEN", "{client_key}"}}};
constexpr std::array<EnvTemplate, 2> openai_templates{
    {{"OPENAI_API_KEY", "{client_key}"}, {"OPENAI_BASE_URL", "{openai_base}"}}};

std::vector<std::string_view> split(std::string_view joined) {
    std::vector<std::string_view> out;
    if (joined.empty()) return out;
    while (true) {
        auto bar = joined.find('|');
        out.push_back(joined.substr(0, bar));
        if (bar == std::string_view::npos) break;
        joined.remove_prefix(bar + 1);
    }
    return out;
}

std::vector<KnownClient> build_clients() {
    std::vector<KnownClient> out;
    out.reserve(raw_clients.size());
    for (const auto& r : raw_clients) {
        KnownClient c;
        c.id = r.id;
        c.name = r.name;
        c.vendor = r.vendor;
        c.protocol = r.protocol;
        c.cli_names = split(r.cli);
        c.settings_dirs = split(r.settings);
        c.skill_dirs = split(r.skills);
        c.project_skill_dirs = split(r.project_skills);
        if (!r.settings_path.empty()) c.settings_path = r.settings_path;
        c.writable_fields = split(r.writes);
        c.clear_vars = split(r.clears);
        c.note = notes[static_cast<std::size_t>(r.note)];
        c.config_kind = r.kind;
        out.push_back(std::move(c));
    }
    return out;
}

const KnownClient& client_row(std::string_view id) {
    for (const auto& c : known_clients())
        if (c.id == id) return c;
    // The profiles table names only catalogue ids.
    std::abort();
}

std::vector<EnvProfile> build_profiles() {
    std::vector<EnvProfile> out;
    for (const auto& r : raw_profiles) {
        const KnownClient& row = client_row(r.id);
        EnvProfile p;
        p.id = row.id;
        p.name = row.name;
        p.vendor = row.vendor;
        p.protocol = row.protocol;
        p.keywords = split(r.keywords);
        p.cli_names = row.cli_names;
        p.detect_vars = split(r.detect);
        for (auto t : split(r.templates)) {
            auto eq = t.find('=');
            p.env_templates.push_back({t.substr(0, eq), t.substr(eq + 1)});
        }
        p.clear_vars = split(r.clears);
        p.editor_only = r.editor_only;
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

std::string_view config_kind_text(ConfigKind kind) {
    switch (kind) {
        case ConfigKind::UserEnv: return "user_env";
        case ConfigKind::CodexToml: return "codex_toml";
        case ConfigKind::WorkbuddyJson: return "workbuddy_json";
        case ConfigKind::DshPatchYaml: return "dsh_patch_yaml";
    }
    return "user_env";
}

std::span<const KnownClient> known_clients() {
    static const std::vector<KnownClient> table = build_clients();
    return table;
}

std::span<const EnvProfile> env_profiles() {
    static const std::vector<EnvProfile> table = build_profiles();
    return table;
}

const KnownClient* find_known_client(std::string_view id) {
    std::string_view wanted = text::trim(id);
    for (const auto& c : known_clients())
        if (text::ascii_iequals(c.id, wanted)) return &c;
    return nullptr;
}

const EnvProfile* find_env_profile(std::string_view id) {
    for (const auto& p : env_profiles())
        if (text::ascii_iequals(p.id, id)) return &p;
    return nullptr;
}

std::span<const EnvTemplate> default_env_templates(std::string_view protocol) {
    if (protocol == "anthropic") return anthropic_templates;
    return openai_templates;
}

std::vector<core::lists::AgentCatalogRow> known_client_rows() {
    std::vector<core::lists::AgentCatalogRow> out;
    for (const auto& c : known_clients()) out.push_back({c.id, c.name, c.vendor, c.cli_names});
    return out;
}

std::optional<std::filesystem::path> expand_user_path(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty()) return std::nullopt;
    if (t.front() == '/') return std::filesystem::path(std::string(t));
    auto home = core::os::home_dir();
    if (!home) return std::nullopt;
    if (t == "~") return *home;
    if (t.starts_with("~/") || t.starts_with("~\\")) {
        while (!t.empty() && t.front() == '~') t.remove_prefix(1);
        while (!t.empty() && t.front() == '/') t.remove_prefix(1);
        while (!t.empty() && t.front() == '\\') t.remove_prefix(1);
        return *home / std::string(t);
    }
    return *home / std::string(t);
}

std::vector<std::filesystem::path> agent_skill_dirs(std::string_view id) {
    std::vector<std::filesystem::path> out;
    const KnownClient* client = find_known_client(id);
    if (!client) {
        if (auto p = expand_user_path("~/.agents/skills")) out.push_back(std::move(*p));
        return out;
    }
    for (auto dir : client->skill_dirs)
        if (auto p = expand_user_path(dir)) out.push_back(std::move(*p));
    return out;
}

core::Result<std::filesystem::path> primary_agent_skill_dir(std::string_view id) {
    auto dirs = agent_skill_dirs(id);
    if (dirs.empty()) return core::fail("无法解析 Agent 技能目录");
    return dirs.front();
}

}  // namespace vorn::routing
