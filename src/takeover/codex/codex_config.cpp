#include "takeover/codex/codex_config.hpp"

#include <algorithm>
#include <array>

#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/process/env.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/time/clock.hpp"
#include "core/os/config_paths.hpp"
#include "takeover/codex/toml_edit.hpp"
#include "routing/clients/profiles.hpp"

namespace vorn::takeover::codex {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using core::fs::display;

const KeyPath kProviders{"model_providers"};
const KeyPath kVorn{"model_providers", "vorn"};
// The root keys a takeover writes, in the order it writes them.
constexpr std::array<std::string_view, 6> kOwnedRootKeys{"model_provider", "model", "openai_base_url",
                                                         "preferred_auth_method", "cli_auth_credentials_store",
                                                         "web_search"};
constexpr std::string_view kAuthMode = "auth_mode";
constexpr std::string_view kApiKey = "OPENAI_API_KEY";

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

core::Result<std::optional<std::string>> read_if_file(const fs::path& p) {
    if (!is_file(p)) return std::optional<std::string>();
    auto bytes = core::fs::read_file(p);
    if (!bytes) return core::fail(std::move(bytes.error()));
    return std::optional<std::string>(std::move(*bytes));
}

core::Error invalid_toml(const fs::path& p) {
    return core::Error(core::fs::file_message(core::fs::FileMessage::TomlInvalid, p));
}

core::Status remove_if_exists(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return core::ok();
    auto removed = core::fs::remove_file(p);
    if (!removed) return core::fail(std::move(removed.error()).wrap(core::fs::file_message(core::fs::FileMessage::Delete, p)));
    return core::ok();
}

core::Status write_secret(const fs::path& p, std::string_view bytes) {
    core::fs::ReplaceOptions options;
    options.secret = true;
    return core::fs::write_atomic(p, bytes, options);
}

std::optional<std::string> string_at(const TomlDocument& doc, const KeyPath& path) {
    const toml::node* n = doc.get(path);
    if (!n || !n->is_string()) return std::nullopt;
    return n->value<std::string>();
}

bool node_equal(const toml::node& a, const toml::node& b) {
    toml::table x, y;
    x.insert("v", a);
    y.insert("v", b);
    return x == y;
}

// `requires_openai_auth` true: only then does Codex send the key of `auth.json` as its bearer
// token, which the gateway needs to count the request on its client key, and without which a
// gateway open to the LAN refuses every request.
TomlEntries provider_entries(const std::string& base) {
    return {{{"name"}, toml_string("VORN")},
            {{"base_url"}, toml_string(base)},
            {{"wire_api"}, toml_string("responses")},
            {{"requires_openai_auth"}, "true"},
            {{"capabilities", "remote_compaction"}, toml_string("unsupported")},
            {{"capabilities", "external_web_access"}, "false"}};
}

// The new `config.toml` text of a takeover; `injected` tells whether it adds `web_search`.
core::Result<std::string> planned_config(const std::optional<std::string>& prior, const fs::path& path,
                                         const routing::AppConfig& cfg, const std::string& base, bool& injected) {
    auto doc = TomlDocument::parse(prior.value_or(""));
    if (!doc) return core::fail(invalid_toml(path));
    injected = !doc->table().contains("web_search");
    const std::pair<std::string_view, std::string> values[] = {
        {"model_provider", toml_string("vorn")},
        {"model", toml_string(codex_model_name(cfg))},
        {"openai_base_url", toml_string(base)},
        {"preferred_auth_method", toml_string("apikey")},
        {"cli_auth_credentials_store", toml_string("file")},
    };
    for (const auto& [key, value] : values)
        if (auto set = doc->set_root(key, value); !set) return core::fail(std::move(set.error()));
    if (injected)
        if (auto set = doc->set_root("web_search", toml_string("disabled")); !set) return core::fail(std::move(set.error()));
    if (auto set = doc->set_table(kVorn, provider_entries(base)); !set) return core::fail(std::move(set.error()));
    return doc->text();
}

// The new `auth.json` text: our two members changed in place or appended; a new file sorted.
core::Result<std::string> planned_auth(const std::optional<std::string>& prior, const std::string& key) {
    json::Value obj = json::Value::object();
    if (prior) {
        auto parsed = json::parse(*prior);
        if (!parsed) return core::fail("auth.json 不是合法 JSON，已中止写入以免清空 ChatGPT 登录态");
        if (!parsed->is_object()) return core::fail("auth.json 顶层必须是 JSON object，已中止写入以免清空登录态");
        obj = std::move(*parsed);
        obj.set(kAuthMode, "apikey");
        obj.set(kApiKey, key);
    } else {
        obj.set(kApiKey, key);
        obj.set(kAuthMode, "apikey");
    }
    return json::write_pretty(obj);
}

core::Status backup_codex_files(const fs::path& home, const fs::path& config, const fs::path& auth) {
    const fs::path folder = home / backup_folder_name;
    if (auto made = core::fs::create_folders(folder); !made)
        return core::fail(std::move(made.error()).wrap(core::fs::file_message(core::fs::FileMessage::CreateBackupDir, folder)));
    const std::string ms = std::to_string(std::max<std::int64_t>(0, core::time::now_ms()));
    const std::pair<const fs::path*, std::string> copies[] = {{&config, "config-" + ms + ".toml"},
                                                              {&auth, "auth-" + ms + ".json"}};
    for (const auto& [from, name] : copies) {
        auto bytes = read_if_file(*from);
        if (!bytes) return core::fail(std::move(bytes.error()));
        if (!*bytes) continue;
        if (auto written = write_secret(folder / name, **bytes); !written) return written;
    }
    return core::ok();
}

// Whether `name` is one of the copies backup_codex_files makes: "config-<ms>.toml" or
// "auth-<ms>.json".
bool is_takeover_backup_name(std::string_view name) {
    for (auto [prefix, suffix] : {std::pair<std::string_view, std::string_view>{"config-", ".toml"}, {"auth-", ".json"}}) {
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) continue;
        std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    }
    return false;
}

// The copies of the first takeover, and their folder once it is empty.
void remove_takeover_backups(const fs::path& home) {
    const fs::path folder = home / backup_folder_name;
    for (const auto& entry : core::fs::folder_entries(folder))
        if (is_takeover_backup_name(entry.filename().native()) &&
            core::fs::kind_of(entry).value_or(core::fs::Kind::Other) == core::fs::Kind::File)
            (void)core::fs::remove_file(entry);
    std::error_code ec;
    if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

// The base URL of the layout release 1.1.7 left without a state, when the file has it.
std::optional<std::string> legacy_base_url(const TomlDocument& doc) {
    auto model = string_at(doc, {"model"});
    if (string_at(doc, {"model_provider"}) != "vorn" || !model || model->empty() || model->starts_with("vorn-") ||
        doc.get({"web_search"}))
        return std::nullopt;
    const toml::node* vorn = doc.get(kVorn);
    if (!vorn || !vorn->is_table() || string_at(doc, {"model_providers", "vorn", "wire_api"}) != "responses" ||
        vorn->as_table()->contains("requires_openai_auth") || vorn->as_table()->contains("capabilities"))
        return std::nullopt;
    return string_at(doc, {"model_providers", "vorn", "base_url"});
}

const routing::ProviderConfig* active_provider(const routing::AppConfig& cfg) {
    if (!cfg.active_provider_id) return nullptr;
    for (const auto& p : cfg.providers)
        if (p.id == *cfg.active_provider_id) return &p;
    return nullptr;
}

// Takes our keys out of `config.toml` (text `text`), keeping every other byte.
core::Status restore_codex_toml(const fs::path& path, const std::string& text, const routing::AppConfig& cfg,
                                const TakeoverState* state, const std::optional<std::string>& legacy) {
    auto doc = TomlDocument::parse(text);
    if (!doc) return core::fail(invalid_toml(path));
    const std::string base = client_endpoints(cfg).openai_base;
    std::optional<TomlDocument> before, after;
    if (state) {
        if (state->config_before) before = TomlDocument::parse(*state->config_before);
        after = TomlDocument::parse(state->config_after);
    }
    bool changed = false;
    core::Status status = core::ok();
    auto remove = [&](const KeyPath& path) {
        if (status && doc->get(path)) {
            status = doc->remove(path);
            changed = true;
        }
    };

    if (state) {
        for (std::string_view key_view : kOwnedRootKeys) {
            const std::string key(key_view);
            const toml::node* cur = doc->get({key});
            if (!cur) continue;
            const auto s = string_at(*doc, {key});
            const toml::node* written = after ? after->get({key}) : nullptr;
            bool ours = written && node_equal(*written, *cur);
            if (key == "model_provider" && s == "vorn") ours = true;
            if (key == "openai_base_url" && s && (*s == base || *s == legacy)) ours = true;
            if (key == "web_search" && state->web_search_injected && s == "disabled") ours = true;
            if (!ours) continue;
            auto old = before ? before->value_text({key}) : std::nullopt;
            if (!old) {
                remove({key});
            } else if (doc->value_text({key}) != old && status) {
                status = doc->set_root(key, *old);
                changed = true;
            }
        }
        const toml::node* cur_vorn = doc->get(kVorn);
        const toml::node* old_vorn = before ? before->get(kVorn) : nullptr;
        if (cur_vorn && !(old_vorn && node_equal(*cur_vorn, *old_vorn))) {
            if (old_vorn && old_vorn->is_table() && status) {
                status = doc->set_table(kVorn, before->entries_below(kVorn));
                changed = true;
            } else {
                remove(kVorn);
            }
        }
    } else {
        if (string_at(*doc, {"model_provider"}) == "vorn") remove({"model_provider"});
        bool inline_providers = false;
        for (const auto& st : doc->statements())
            if (st.kind == StatementKind::KeyValue && st.path == kProviders) inline_providers = true;
        if (!inline_providers) remove(kVorn);
        if (auto url = string_at(*doc, {"openai_base_url"}); url && (*url == base || url == legacy))
            remove({"openai_base_url"});
        const auto* provider = active_provider(cfg);
        const std::string alias = provider ? routing::public_model_id(*provider) : "gpt-4";
        if (auto model = string_at(*doc, {"model"})) {
            bool ours = model->starts_with("vorn-");
            if (legacy) ours = ours || *model == alias || (provider && *model == provider->model_name);
            if (ours) remove({"model"});
        }
        if (legacy) {
            if (string_at(*doc, {"preferred_auth_method"}) == "apikey") remove({"preferred_auth_method"});
            if (string_at(*doc, {"cli_auth_credentials_store"}) == "file") remove({"cli_auth_credentials_store"});
        }
    }
    // A `model_providers` we emptied goes too (this alone is no change).
    if (const toml::node* mp = doc->get(kProviders);
        status && mp && mp->is_table() && mp->as_table()->empty() && !(before && before->get(kProviders)))
        status = doc->remove(kProviders);
    if (!status) return status;
    if (!changed) return core::ok();
    return core::fs::write_atomic(path, doc->text());
}

// Puts back our two members of `auth.json` from the state's before-text, member by member.
core::Status restore_auth_members(const fs::path& path, const std::string& text, const TakeoverState& state) {
    auto cur = json::parse(text);
    if (!cur || !cur->is_object()) return core::ok();
    auto after = json::parse(state.auth_after);
    std::optional<json::Value> before;
    if (state.auth_before)
        if (auto parsed = json::parse(*state.auth_before)) before = std::move(*parsed);
    bool changed = false;
    for (std::string_view member : {kAuthMode, kApiKey}) {
        const json::Value* value = cur->find(member);
        const json::Value* written = after ? after->find(member) : nullptr;
        if (!value || !written || !(*value == *written)) continue;
        const json::Value* old = before ? before->find(member) : nullptr;
        if (!old) {
            cur->erase(member);
            changed = true;
        } else if (!(*old == *value)) {
            cur->set(member, *old);
            changed = true;
        }
    }
    if (!changed) return core::ok();
    if (cur->as_object().empty()) return remove_if_exists(path);
    return write_secret(path, json::write_pretty(*cur));
}

}  // namespace

std::string takeover_state_json(const TakeoverState& state) {
    return core::record::write_json(state, json::Style::Pretty);
}

std::optional<TakeoverState> read_takeover_state(const fs::path& home) {
    auto bytes = core::fs::read_file(home / state_file_name);
    if (!bytes) return std::nullopt;
    auto state = core::record::read_json<TakeoverState>(*bytes);
    if (!state) return std::nullopt;
    return std::move(*state);
}

core::Result<fs::path> codex_home() {
    if (auto v = core::process::process_env("CODEX_HOME"); v && !v->empty() && core::text::is_valid_utf8(*v))
        return fs::path(*v);
    auto home = routing::settings::home_dir();
    if (!home) return core::fail("无法解析用户目录");
    return *home / ".codex";
}

std::string codex_model_name(const routing::AppConfig& cfg) {
    const auto* provider = active_provider(cfg);
    std::string model = provider ? routing::public_model_id(*provider) : "gpt-4";
    if (auto alias = core::process::process_env("VORN_CODEX_MODEL_ALIAS")) {
        const std::string lowered = core::text::ascii_lower(*alias);
        if (lowered == "0" || lowered == "off" || lowered == "false" || lowered == "disabled") return model;
    }
    return model.starts_with("vorn-") ? model : "vorn-" + model;
}

namespace {

// Temps that killed runs left in the Codex folder and its backup folder (ours by their names).
void sweep_stale_temps(const fs::path& home) {
    core::fs::remove_stale_temps(home);
    core::fs::remove_stale_temps(home / backup_folder_name);
}

}  // namespace

core::Result<fs::path> apply_codex_config(const routing::AppConfig& cfg) {
    auto home = codex_home();
    if (!home) return core::fail(std::move(home.error()));
    sweep_stale_temps(*home);
    if (auto made = core::fs::create_folders(*home); !made)
        return core::fail(std::move(made.error()).wrap(core::fs::file_message(core::fs::FileMessage::CreateCodexDir, *home)));
    const ClientEndpoints endpoints = client_endpoints(cfg);
    const fs::path config_path = *home / "config.toml";
    const fs::path auth_path = *home / "auth.json";

    // Both texts first: a file we cannot read or would damage stops everything here.
    auto prior_config = read_if_file(config_path);
    if (!prior_config) return core::fail(std::move(prior_config.error()));
    bool injected = false;
    auto config_after = planned_config(*prior_config, config_path, cfg, endpoints.openai_base, injected);
    if (!config_after) return core::fail(std::move(config_after.error()));
    auto prior_auth = read_if_file(auth_path);
    if (!prior_auth) return core::fail(std::move(prior_auth.error()));
    auto auth_after = planned_auth(*prior_auth, endpoints.client_key);
    if (!auth_after) return core::fail(std::move(auth_after.error()));

    // The state, with the texts from before the first takeover, goes before either client file.
    TakeoverState next;
    if (auto state = read_takeover_state(*home)) {
        next = std::move(*state);
    } else {
        if (auto copied = backup_codex_files(*home, config_path, auth_path); !copied) return core::fail(copied.error());
        next.config_before = *prior_config;
        next.auth_before = *prior_auth;
        next.web_search_injected = injected;
    }
    next.config_after = *config_after;
    next.auth_after = *auth_after;
    if (auto saved = write_secret(*home / state_file_name, takeover_state_json(next)); !saved)
        return core::fail(saved.error());
    if (*prior_config != *config_after)
        if (auto written = core::fs::write_atomic(config_path, *config_after); !written)
            return core::fail(written.error());
    if (*prior_auth != *auth_after)
        if (auto written = write_secret(auth_path, *auth_after); !written) return core::fail(written.error());
    return config_path;
}

core::Status restore_codex_config(const routing::AppConfig& cfg) {
    auto home = codex_home();
    if (!home) return core::fail(std::move(home.error()));
    sweep_stale_temps(*home);
    const fs::path config_path = *home / "config.toml";
    const fs::path auth_path = *home / "auth.json";
    auto config = read_if_file(config_path);
    if (!config) return core::fail(std::move(config.error()));
    auto auth = read_if_file(auth_path);
    if (!auth) return core::fail(std::move(auth.error()));

    auto state = read_takeover_state(*home);
    if (!state) {
        std::optional<std::string> legacy;
        if (*config) {
            if (auto doc = TomlDocument::parse(**config)) {
                legacy = legacy_base_url(*doc);
                if (legacy) core::log::warn(codex_log_target, legacy_layout_warning);
            }
            if (auto restored = restore_codex_toml(config_path, **config, cfg, nullptr, legacy); !restored)
                return restored;
        }
        return clean_codex_auth(auth_path, cfg);
    }

    // Both files given back exactly as they were before the first takeover: the copies made then
    // are not needed any more. Otherwise (the user changed a file meanwhile) they stay.
    bool exact = true;
    if (*config) {
        core::Status restored;
        if (**config == state->config_after) {
            restored = state->config_before ? core::fs::write_atomic(config_path, *state->config_before)
                                            : remove_if_exists(config_path);
        } else {
            exact = false;
            restored = restore_codex_toml(config_path, **config, cfg, &*state, std::nullopt);
        }
        if (!restored) return restored;
    } else if (state->config_before) {
        exact = false;
    }
    if (*auth) {
        core::Status restored;
        if (**auth == state->auth_after) {
            restored = state->auth_before ? write_secret(auth_path, *state->auth_before) : remove_if_exists(auth_path);
        } else {
            exact = false;
            restored = restore_auth_members(auth_path, **auth, *state);
        }
        if (!restored) return restored;
    } else if (state->auth_before) {
        exact = false;
    }
    if (auto removed = remove_if_exists(*home / state_file_name); !removed) return removed;
    if (exact) remove_takeover_backups(*home);
    else if (auto kept = kept_codex_backups())
        core::log::info(codex_log_target, "Codex 原配置备份保留在", {{"path", display(*kept)}});
    return core::ok();
}

std::optional<fs::path> kept_codex_backups() {
    auto home = codex_home();
    if (!home) return std::nullopt;
    const fs::path folder = *home / backup_folder_name;
    if (core::fs::folder_entries(folder).empty()) return std::nullopt;
    return folder;
}

core::Status clean_codex_auth(const fs::path& auth_path, const routing::AppConfig& cfg) {
    auto text = read_if_file(auth_path);
    if (!text) return core::fail(std::move(text.error()));
    if (!*text) return core::ok();
    auto obj = json::parse(**text);
    if (!obj || !obj->is_object()) return core::ok();
    const json::Value* mode = obj->find(kAuthMode);
    const bool key_mode = mode && mode->is_string() && mode->as_string() == "apikey";
    const std::string* key = obj->get_string(kApiKey);
    if (!key || !key_mode) return core::ok();
    if (*key != effective_client_key(cfg) && *key != routing::default_gateway_client_api_key && !key->starts_with("vorn-"))
        return core::ok();
    obj->erase(kApiKey);
    obj->erase(kAuthMode);
    if (obj->as_object().empty()) return remove_if_exists(auth_path);
    return write_secret(auth_path, json::write_pretty(*obj));
}

core::Result<std::optional<std::string>> configured_codex_base_url() {
    auto home = codex_home();
    if (!home) return core::fail(std::move(home.error()));
    const fs::path path = *home / "config.toml";
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<std::string>();
    auto text = core::fs::read_file(path);
    if (!text) return core::fail(std::move(text.error()));
    auto doc = TomlDocument::parse(std::move(*text));
    if (!doc) return core::fail(invalid_toml(path));
    if (auto url = string_at(*doc, {"model_providers", "vorn", "base_url"})) return url;
    return string_at(*doc, {"openai_base_url"});
}

CodexConfigStatus codex_config_status(const routing::AppConfig& cfg) {
    CodexConfigStatus st;
    auto home = codex_home();
    st.config_path = home ? display(*home / "config.toml") : "~/.codex/config.toml";
    std::optional<TomlDocument> doc;
    if (home)
        if (auto text = read_if_file(*home / "config.toml"); text && *text) doc = TomlDocument::parse(std::move(**text));
    if (auto url = configured_codex_base_url()) st.configured_base_url = *url;
    if (doc) {
        st.model = string_at(*doc, {"model"});
        st.model_provider = string_at(*doc, {"model_provider"});
        st.wire_api = string_at(*doc, {"model_providers", "vorn", "wire_api"});
    }
    std::error_code ec;
    st.auth_file_exists = home && fs::exists(*home / "auth.json", ec);
    st.points_to_gateway = st.configured_base_url && *st.configured_base_url == client_endpoints(cfg).openai_base &&
                           (!st.wire_api || *st.wire_api == "responses") &&
                           (!st.model_provider || *st.model_provider == "vorn");
    return st;
}

}  // namespace vorn::takeover::codex
