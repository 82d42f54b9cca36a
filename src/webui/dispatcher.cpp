#include "webui/dispatcher.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "commands/registry.hpp"
#include "core/record/record.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "routing/records/command_inputs.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/settings_inputs.hpp"
#include "routing/records/workspace_rules.hpp"
#include "store/paths.hpp"
#include "store/records.hpp"
#include "store/repos.hpp"
#include "routing/clients/profiles.hpp"

namespace vorn::webui {

namespace {

using core::json::Value;

// ---- the table ----

enum class Form { Keyed, Optional, Whole, WholeOptional };
enum class Type { Text, Bool, I32, Count, Texts, Record, Records };

// An input record's own reader: its message when the value does not read.
using RecordCheck = std::optional<std::string> (*)(const Value&);

template <class T>
std::optional<std::string> reads_as(const Value& v) {
    auto read = core::record::from_value<T>(v);
    if (!read) return std::move(read.error().message);
    return std::nullopt;
}

struct Param {
    Form form;
    std::vector<std::string_view> aliases;  // K and O: tried in order
    Type type;
    std::string_view key;  // the registry's key
    RecordCheck check = nullptr;  // Record and Records
};

// What a row does besides forwarding its arguments to the registry command of its name.
enum class Rule {
    Forward,
    FreeModel,        // `model`, else the whole argument as text
    ListRepos,        // the saved repository list itself
    ListCatalog,      // the whole catalog, then the filter on `name`
    StoreJob,         // the registry's outcome as {"Ok": value} or {"Err": text}
};

struct Row {
    std::string_view name;
    std::vector<Param> params;
    Rule rule = Rule::Forward;
};

Param K(std::vector<std::string_view> aliases, Type type) {
    std::string_view key = aliases.front();
    return Param{Form::Keyed, std::move(aliases), type, key};
}
Param O(std::vector<std::string_view> aliases, Type type) {
    std::string_view key = aliases.front();
    return Param{Form::Optional, std::move(aliases), type, key};
}
Param W(Type type, std::string_view key) { return Param{Form::Whole, {}, type, key}; }
Param WO(Type type, std::string_view key) { return Param{Form::WholeOptional, {}, type, key}; }

// An input record under `key`, or a list of them, read by the record's own reader.
template <class T>
Param record(std::string_view key) {
    return Param{Form::Keyed, {key}, Type::Record, key, &reads_as<T>};
}
template <class T>
Param records(std::string_view key) {
    return Param{Form::Keyed, {key}, Type::Records, key, &reads_as<std::vector<T>>};
}
template <class T>
Param input() {
    return record<T>("input");
}
Param profile_id() { return K({"profileId", "profile_id"}, Type::Text); }
Param auto_start() { return O({"autoStart", "auto_start"}, Type::Bool); }
Param repo_id() { return K({"repoId", "repo_id"}, Type::Text); }
Param skill_id() { return K({"skillId", "skill_id"}, Type::Text); }

const std::vector<Row>& table() {
    static const std::vector<Row> rows = {
        // gateway and general settings
        {"get_config", {}},
        {"get_status", {}},
        {"start_gateway", {}},
        {"stop_gateway", {}},
        {"update_gateway_settings", {input<routing::GatewaySettingsInput>()}},
        {"set_failover", {W(Type::Bool, "enabled")}},
        {"get_lan_share_info", {}},
        {"get_local_access_info", {}},
        {"get_maintenance_settings", {}},
        {"set_maintenance_settings", {input<routing::MaintenanceSettingsInput>()}},
        {"read_logs", {W(Type::Count, "lines")}},
        {"clear_cache", {}},
        {"set_workspace_rules", {record<routing::WorkspaceRules>("rules")}},
        {"set_workspace_inject_template", {W(Type::Text, "template")}},
        {"default_workspace_inject_template", {}},
        {"test_workspace_notify", {}},
        // providers, models and presets
        {"list_providers", {}},
        {"save_provider", {input<routing::ProviderInput>()}},
        {"delete_provider", {W(Type::Text, "id")}},
        {"set_active_provider", {W(Type::Text, "id")}},
        {"set_provider_enabled", {K({"id"}, Type::Text), K({"enabled"}, Type::Bool)}},
        {"test_provider", {W(Type::Text, "id")}},
        {"test_provider_draft", {input<routing::ListModelsInput>(), K({"modelName", "model_name"}, Type::Text)}},
        {"test_provider_models", {W(Type::Text, "id")}},
        {"list_provider_models", {input<routing::ListModelsInput>()}},
        {"probe_models", {input<routing::ProbeModelsInput>()}},
        {"set_model_enabled", {input<routing::SetModelEnabledInput>()}},
        {"list_model_registry", {input<routing::ListModelRegistryInput>()}},
        {"fetch_local_models", {}},
        {"list_config_presets", {}},
        {"save_config_preset", {W(Type::Text, "name")}},
        {"apply_config_preset", {W(Type::Text, "id")}},
        {"delete_config_preset", {W(Type::Text, "id")}},
        {"export_config_preset", {W(Type::Text, "id")}},
        {"import_config_preset", {W(Type::Text, "json")}},
        // experimental free models
        {"list_experimental_free_candidates", {}},
        {"list_experimental_free_probe_cache", {}},
        {"probe_experimental_free_model", {W(Type::Text, "model")}, Rule::FreeModel},
        {"probe_experimental_free_models", {}},
        {"restore_experimental_free", {}},
        // client keys, key pools, request rules, strategy boxes
        {"list_client_keys", {}},
        {"create_client_key", {input<routing::CreateClientKeyInput>()}},
        {"update_client_key", {input<routing::UpdateClientKeyInput>()}},
        {"delete_client_key", {input<routing::DeleteClientKeyInput>()}},
        {"reset_client_key_usage", {input<routing::ResetClientKeyUsageInput>()}},
        {"list_api_key_pools", {}},
        {"save_api_key_pool", {input<routing::SaveApiKeyPoolInput>()}},
        {"delete_api_key_pool", {input<routing::DeleteApiKeyPoolInput>()}},
        {"reset_key_usage", {input<routing::ResetKeyUsageInput>()}},
        {"list_request_rules", {}},
        {"save_request_rule", {input<routing::SaveRequestRuleInput>()}},
        {"delete_request_rule", {input<routing::DeleteRequestRuleInput>()}},
        {"list_strategy_boxes", {}},
        {"save_strategy_box", {input<routing::SaveStrategyBoxInput>()}},
        {"delete_strategy_box", {input<routing::StrategyBoxIdInput>()}},
        {"get_strategy_box_status", {input<routing::StrategyBoxIdInput>()}},
        // clients, takeover profiles and agents
        {"get_clients_env_status", {}},
        {"install_clients_env", {auto_start(), O({"client"}, Type::Text)}},
        {"uninstall_clients_env", {O({"client"}, Type::Text)}},
        {"repair_clients_env", {}},
        {"set_auto_takeover", {W(Type::Bool, "enabled")}},
        {"list_takeover_profiles", {}},
        {"save_takeover_profile", {input<takeover::TakeoverProfileInput>()}},
        {"delete_takeover_profile", {profile_id()}},
        {"apply_takeover_profile", {profile_id(), auto_start()}},
        {"release_takeover_profile", {profile_id()}},
        {"preview_takeover", {profile_id()}},
        {"set_takeover_settings_path", {profile_id(), O({"path"}, Type::Text)}},
        {"parse_takeover_config_path", {K({"path"}, Type::Text), O({"save"}, Type::Bool)}},
        {"can_ai_parse_takeover", {}},
        {"discover_agents", {K({"query"}, Type::Text)}},
        {"add_discovered_agents", {records<takeover::AddDiscoveredAgentInput>("items")}},
        {"list_agent_capabilities", {}},
        // skills store
        {"store_list_repos", {}, Rule::ListRepos},
        {"store_add_repo",
         {K({"url"}, Type::Text), K({"branch"}, Type::Text), O({"weight"}, Type::I32), O({"owner"}, Type::Text),
          O({"repo"}, Type::Text)}},
        {"store_update_repo",
         {repo_id(), O({"branch"}, Type::Text), O({"weight"}, Type::I32), O({"enabled"}, Type::Bool)}},
        {"store_remove_repo", {repo_id()}},
        {"store_refresh_repo", {repo_id()}, Rule::StoreJob},
        {"store_refresh_all_repos", {}, Rule::StoreJob},
        {"store_ensure_preferred_repo", {}, Rule::StoreJob},
        {"store_parse_repo_url", {K({"url"}, Type::Text)}},
        {"store_test_repo", {K({"url"}, Type::Text), K({"branch"}, Type::Text)}, Rule::StoreJob},
        {"store_test_github_proxy", {K({"prefix"}, Type::Text)}},
        {"store_list_catalog", {WO(Type::Text, "query")}, Rule::ListCatalog},
        {"store_install_skill", {skill_id()}},
        {"store_install_git_skills", {K({"url"}, Type::Text), O({"branch"}, Type::Text)}},
        {"store_uninstall_skill", {skill_id()}},
        {"store_mount_skill", {skill_id(), O({"target"}, Type::Text)}},
        {"store_unmount_skill", {skill_id(), O({"target"}, Type::Text)}},
        {"store_mount_skills",
         {K({"skillIds", "skill_ids"}, Type::Texts), K({"agentIds", "agent_ids"}, Type::Texts),
          O({"customPath", "custom_path"}, Type::Text)}},
        {"store_unmount_skills",
         {K({"skillIds", "skill_ids"}, Type::Texts), K({"agentIds", "agent_ids"}, Type::Texts),
          O({"customPath", "custom_path"}, Type::Text)}},
        {"store_list_local_skills", {}},
        {"store_list_skill_agents", {}},
        {"store_create_local_skill", {K({"name"}, Type::Text)}},
        {"store_get_plugin_panel", {K({"client"}, Type::Text)}},
        {"store_get_client_paths", {}},
        {"store_get_settings", {}},
        {"store_set_settings", {record<store::StoreSettings>("settings")}},
    };
    return rows;
}

// Written to this machine's shell environment, client files, launch commands and skill
// folders, or read any file by path: from the LAN, where the gateway key is handed to every
// team member, running one of these would be running code here.
constexpr std::string_view local_only_names[] = {
    "install_clients_env",      "uninstall_clients_env",    "repair_clients_env",
    "set_auto_takeover",        "save_takeover_profile",    "delete_takeover_profile",
    "apply_takeover_profile",   "release_takeover_profile", "set_takeover_settings_path",
    "parse_takeover_config_path", "add_discovered_agents",  "store_mount_skill",
    "store_unmount_skill",      "store_mount_skills",       "store_unmount_skills",
    "store_create_local_skill", "store_set_settings",
};

const Row* find_row(std::string_view name) {
    for (const Row& row : table())
        if (row.name == name) return &row;
    return nullptr;
}

// ---- reading ----

std::string aliases_text(const std::vector<std::string_view>& aliases) {
    std::string out;
    for (std::string_view a : aliases) {
        if (!out.empty()) out += '/';
        out += a;
    }
    return out;
}

std::string format_error(std::string_view why) { return "参数格式错误: " + std::string(why); }

template <class T>
std::expected<Value, std::string> read_as(const Value& v) {
    auto read = core::record::from_value<T>(v);
    if (!read) return std::unexpected(format_error(read.error().message));
    return core::record::to_value(*read);
}

// A value of the parameter's type, as the registry is handed it.
std::expected<Value, std::string> read_typed(const Value& v, const Param& p) {
    switch (p.type) {
        case Type::Text: return read_as<std::string>(v);
        case Type::Bool: return read_as<bool>(v);
        case Type::I32: return read_as<std::int32_t>(v);
        case Type::Count: return read_as<std::uint64_t>(v);
        case Type::Texts: return read_as<std::vector<std::string>>(v);
        case Type::Record:
        case Type::Records:
            // Checked by the record's own reader; the command reads it again by the same one.
            if (auto why = p.check(v)) return std::unexpected(format_error(*why));
            return v;
    }
    return v;
}

const Value* first_present(const Value& args, const std::vector<std::string_view>& aliases) {
    if (!args.is_object()) return nullptr;
    for (std::string_view a : aliases)
        if (const Value* v = args.find(a)) return v;
    return nullptr;
}

// The payload of a whole argument: `arg`, else `value`, else an object's only member, else
// the arguments themselves.
const Value& whole_payload(const Value& args) {
    if (const core::json::Object* members = args.if_object()) {
        if (const Value* v = args.find("arg")) return *v;
        if (const Value* v = args.find("value")) return *v;
        if (members->size() == 1) return members->front().value;
    }
    return args;
}

// The parameter's value; nullopt for an absent optional one.
std::expected<std::optional<Value>, std::string> read_param(const Param& p, const Value& args) {
    switch (p.form) {
        case Form::Keyed: {
            const Value* v = first_present(args, p.aliases);
            if (!v) return std::unexpected("缺少参数: " + aliases_text(p.aliases));
            return read_typed(*v, p);
        }
        case Form::Optional: {
            const Value* v = first_present(args, p.aliases);
            if (!v || v->is_null()) return std::optional<Value>{};
            return read_typed(*v, p);
        }
        case Form::Whole: return read_typed(whole_payload(args), p);
        case Form::WholeOptional: {
            const Value& v = whole_payload(args);
            if (v.is_null()) return std::optional<Value>{};
            return read_typed(v, p);
        }
    }
    return std::optional<Value>{};
}

// ---- the rows' own rules ----

// The registry's arguments for the row, or the first argument's failure.
std::expected<Value, std::string> registry_arguments(const Row& row, const Value& args) {
    Value out = Value::object();
    if (row.rule == Rule::FreeModel) {
        // `model` as a text, else the whole argument as text.
        if (const Value* m = first_present(args, {"model"}); m && m->is_string()) {
            out.set("model", *m);
            return out;
        }
    }
    for (const Param& p : row.params) {
        auto read = read_param(p, args);
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read) out.set(p.key, std::move(**read));
    }
    return out;
}

std::string unsupported(std::string_view name) { return "WebUI 不支持命令: " + std::string(name); }

// The registry's command of the name; nothing when the registry has none.
asio::awaitable<std::optional<CommandResult>> run_registry(const commands::CommandRegistry& registry,
                                                           const commands::AppRuntime& runtime, std::string name,
                                                           Value args) {
    commands::CommandCall call{runtime, nullptr};
    auto task = commands::invoke_command(registry, std::move(call), std::move(name), std::move(args));
    co_return co_await std::move(task);
}

// The saved repository list as its records (store folders first).
asio::awaitable<CommandResult> list_repos(const commands::AppRuntime& runtime) {
    std::filesystem::path config_dir = runtime.config_dir;
    auto load = [config_dir]() -> CommandResult {
        store::StorePaths paths = store::store_paths(config_dir);
        if (auto made = store::ensure_store_folders(paths); !made) return std::unexpected(made.error().message);
        auto repos = store::load_repos(paths);
        if (!repos) return std::unexpected(repos.error().message);
        return core::record::to_value(*repos);
    };
    co_return co_await runtime.runtime().run_blocking(load);
}

// Entries whose `name`, lower-cased, holds the query lower-cased; a blank query keeps all.
Value filter_catalog(Value entries, const std::optional<std::string>& query) {
    core::json::Array* list = entries.if_array();
    if (!list || !query || core::text::trim(*query).empty()) return entries;
    const std::string needle = core::text::to_lower(*query);
    core::json::Array kept;
    for (Value& entry : *list) {
        const std::string* name = entry.get_string("name");
        if (name && core::text::to_lower(*name).find(needle) != std::string::npos) kept.push_back(std::move(entry));
    }
    return Value(std::move(kept));
}

}  // namespace

std::vector<std::string_view> web_command_names() {
    std::vector<std::string_view> names;
    for (const Row& row : table()) names.push_back(row.name);
    return names;
}

bool local_only_command(std::string_view name) {
    return std::find(std::begin(local_only_names), std::end(local_only_names), name) != std::end(local_only_names);
}

WebDispatcher web_command_table(const commands::CommandRegistry* registry) {
    return [registry](commands::AppRuntime runtime, std::string name, Value args,
                      core::http::Peer peer) -> asio::awaitable<CommandResult> {
        if (!registry) co_return std::unexpected(unsupported(name));
        co_return co_await dispatch_web_command(*registry, std::move(runtime), std::move(name), std::move(args),
                                                std::move(peer));
    };
}

asio::awaitable<CommandResult> dispatch_web_command(const commands::CommandRegistry& registry,
                                                    commands::AppRuntime runtime, std::string name, Value args,
                                                    core::http::Peer peer) {
    const Row* row = find_row(name);
    if (!row) co_return std::unexpected(unsupported(name));
    if (!peer.loopback && local_only_command(name)) co_return std::unexpected("此命令仅允许在本机使用: " + name);
    auto forwarded = registry_arguments(*row, args);
    if (!forwarded) co_return std::unexpected(std::move(forwarded.error()));

    if (row->rule == Rule::ListRepos) co_return co_await list_repos(runtime);

    std::optional<std::string> query;
    if (row->rule == Rule::ListCatalog) {
        // The whole catalog: the web filters it on names alone.
        if (const Value* q = forwarded->find("query")) query = q->as_string();
        forwarded = Value::object();
    }
    auto ran = co_await run_registry(registry, runtime, name, std::move(*forwarded));
    if (!ran) co_return std::unexpected(unsupported(name));
    CommandResult outcome = std::move(*ran);
    if (row->rule == Rule::ListCatalog && outcome) co_return filter_catalog(std::move(*outcome), query);
    if (row->rule == Rule::StoreJob) {
        // The job's own outcome is the answer; it fails only inside it.
        Value wrapped = Value::object();
        if (outcome)
            wrapped.set("Ok", std::move(*outcome));
        else
            wrapped.set("Err", std::move(outcome.error()));
        co_return wrapped;
    }
    co_return outcome;
}

}  // namespace vorn::webui
