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
#include "gateway/server/lan_addresses.hpp"
#include "routing/settings/address.hpp"
#include "core/os/config_paths.hpp"
#include "store/created_folders.hpp"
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

// The file's bytes; nothing when it is missing or a folder. A named pipe, a device or a socket
// is refused, never opened in a way that blocks.
core::Result<std::optional<std::string>> read_if_file(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return std::optional<std::string>();
    return core::fs::read_plain_file_if_exists(p);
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

// What one takeover changed in the Codex home, so that a step that fails can take it back:
// the copies it made (and their folder, when it made it), the state as it was, whether it
// rewrote config.toml.
struct ApplyUndo {
    std::vector<fs::path> copies;
    std::optional<fs::path> made_backup_folder;
    bool state_written = false;
    std::optional<std::string> state_before;
    bool config_written = false;
};

core::Status backup_codex_files(const fs::path& home, const std::pair<fs::path, const std::optional<std::string>*> (&files)[2],
                                ApplyUndo& undo) {
    const fs::path folder = home / backup_folder_name;
    if (core::fs::kind_of(folder).value_or(core::fs::Kind::Other) == core::fs::Kind::Missing) undo.made_backup_folder = folder;
    if (auto made = core::fs::create_folders(folder); !made)
        return core::fail(std::move(made.error()).wrap(core::fs::file_message(core::fs::FileMessage::CreateBackupDir, folder)));
    const std::string ms = std::to_string(std::max<std::int64_t>(0, core::time::now_ms()));
    const std::string names[] = {"config-" + ms + ".toml", "auth-" + ms + ".json"};
    for (std::size_t k = 0; k < 2; ++k) {
        const std::optional<std::string>& bytes = *files[k].second;
        if (!bytes) continue;
        undo.copies.push_back(folder / names[k]);
        if (auto written = write_secret(folder / names[k], *bytes); !written) return written;
    }
    return core::ok();
}

// Takes back what a failed takeover changed, so that the Codex files, the state and the copies
// are as they were. A config.toml that cannot be given back keeps the state (a release gives
// it back later) and the copies.
core::Error undo_apply(const fs::path& home, const fs::path& config_path, const std::optional<std::string>& prior_config,
                       const ApplyUndo& undo, core::Error error) {
    if (undo.config_written) {
        auto back = prior_config ? core::fs::write_atomic(config_path, *prior_config) : remove_if_exists(config_path);
        if (!back) {
            core::log::warn(codex_log_target, "config.toml could not be given back after a failed takeover",
                            {{"path", display(config_path)}, {"error", back.error().chain()}});
            return error;
        }
    }
    if (undo.state_written) {
        const fs::path state = home / state_file_name;
        auto back = undo.state_before ? write_secret(state, *undo.state_before) : remove_if_exists(state);
        if (!back)
            core::log::warn(codex_log_target, "the takeover state could not be given back after a failed takeover",
                            {{"path", display(state)}, {"error", back.error().chain()}});
    }
    for (const auto& copy : undo.copies) (void)core::fs::remove_file(copy);
    core::fs::remove_stale_temps(home / backup_folder_name);
    if (undo.made_backup_folder) {
        std::error_code ec;
        if (fs::is_empty(*undo.made_backup_folder, ec) && !ec) fs::remove(*undo.made_backup_folder, ec);
    }
    store::remove_created_if_empty(home);
    return error;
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

// Whether `url` is an address a gateway of this machine answers on: "http://" and a loopback
// host, the wildcard, or one of this machine's LAN addresses, any port. A provider of the
// user's own that is only named "vorn" points elsewhere.
bool local_gateway_url(std::string_view url) {
    url = core::text::trim(url);
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || core::text::ascii_lower(url.substr(0, scheme.size())) != scheme) return false;
    std::string_view authority = url.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string host;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(authority.substr(1, close - 1));
    } else {
        host = std::string(authority.substr(0, authority.find(':')));
    }
    host = core::text::ascii_lower(host);
    if (host.empty()) return false;
    if (routing::settings::is_loopback_host(host) || host.starts_with("127.") || host == "0.0.0.0") return true;
    const auto lan = gateway::list_lan_addresses();
    return std::find(lan.begin(), lan.end(), host) != lan.end();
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
    const std::string base = routing::client_endpoints(cfg).openai_base;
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
            // The user's own provider comes back as it was written, comments, empty sub-tables and
            // all; rebuilt from its values only where its bytes cannot be put back as they were.
            std::optional<TomlDocument> trial;
            if (old_vorn && status) {
                trial = *doc;
                if (!trial->restore_tree(kVorn, *before)) trial.reset();
            }
            if (trial) {
                *doc = std::move(*trial);
                changed = true;
            } else if (old_vorn && old_vorn->is_table() && status) {
                status = doc->set_table(kVorn, before->entries_below(kVorn));
                changed = true;
            } else {
                remove(kVorn);
            }
        }
    } else {
        // Only a provider that points at a gateway of this machine is an older takeover's; the
        // user's own one named "vorn" stays, and so does their choice of it.
        const auto vorn_base = string_at(*doc, {"model_providers", "vorn", "base_url"});
        const bool foreign_vorn = doc->get(kVorn) && !(vorn_base && local_gateway_url(*vorn_base));
        if (!foreign_vorn && string_at(*doc, {"model_provider"}) == "vorn") remove({"model_provider"});
        bool inline_providers = false;
        for (const auto& st : doc->statements())
            if (st.kind == StatementKind::KeyValue && st.path == kProviders) inline_providers = true;
        if (!inline_providers && doc->get(kVorn) && !foreign_vorn) remove(kVorn);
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
    auto bytes = core::fs::read_plain_file(home / state_file_name);
    if (!bytes) return std::nullopt;
    auto state = core::record::read_json<TakeoverState>(*bytes);
    if (!state) return std::nullopt;
    return std::move(*state);
}

core::Result<fs::path> codex_home() {
    if (auto v = core::process::process_env("CODEX_HOME"); v && !v->empty() && core::text::is_valid_utf8(*v))
        return fs::path(*v);
    auto home = core::os::home_dir();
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
    const auto made_folders = store::missing_folders(*home);
    if (auto made = core::fs::create_folders(*home); !made)
        return core::fail(std::move(made.error()).wrap(core::fs::file_message(core::fs::FileMessage::CreateCodexDir, *home)));
    // Noted, so that the release (or a failure below) takes them away again once they are empty.
    store::note_created_folders(made_folders);
    const routing::ClientEndpoints endpoints = routing::client_endpoints(cfg);
    const fs::path config_path = *home / "config.toml";
    const fs::path auth_path = *home / "auth.json";
    const fs::path state_path = *home / state_file_name;
    ApplyUndo undo;
    std::optional<std::string> before_config;
    auto failed = [&](core::Error error) {
        return core::fail(undo_apply(*home, config_path, before_config, undo, std::move(error)));
    };

    // Both texts first: a file we cannot read or would damage stops everything here.
    auto prior_config = read_if_file(config_path);
    if (!prior_config) return failed(std::move(prior_config.error()));
    before_config = *prior_config;
    bool injected = false;
    auto config_after = planned_config(*prior_config, config_path, cfg, endpoints.openai_base, injected);
    if (!config_after) return failed(std::move(config_after.error()));
    auto prior_auth = read_if_file(auth_path);
    if (!prior_auth) return failed(std::move(prior_auth.error()));
    auto auth_after = planned_auth(*prior_auth, endpoints.client_key);
    if (!auth_after) return failed(std::move(auth_after.error()));
    auto prior_state = core::fs::read_plain_file_if_exists(state_path);
    if (!prior_state) return failed(std::move(prior_state.error()));

    // The state, with the texts from before the first takeover, goes before either client file.
    TakeoverState next;
    if (auto state = read_takeover_state(*home)) {
        next = std::move(*state);
    } else {
        const std::pair<fs::path, const std::optional<std::string>*> files[2] = {{config_path, &*prior_config},
                                                                                 {auth_path, &*prior_auth}};
        if (auto copied = backup_codex_files(*home, files, undo); !copied) return failed(copied.error());
        next.config_before = *prior_config;
        next.auth_before = *prior_auth;
        next.web_search_injected = injected;
    }
    next.config_after = *config_after;
    next.auth_after = *auth_after;
    undo.state_before = *prior_state;
    undo.state_written = true;
    if (auto saved = write_secret(state_path, takeover_state_json(next)); !saved) return failed(saved.error());
    if (*prior_config != *config_after) {
        if (auto written = core::fs::write_atomic(config_path, *config_after); !written) return failed(written.error());
        undo.config_written = true;
    }
    if (*prior_auth != *auth_after)
        if (auto written = write_secret(auth_path, *auth_after); !written) return failed(written.error());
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
                if (legacy && !local_gateway_url(*legacy)) legacy.reset();
                if (legacy) core::log::warn(codex_log_target, legacy_layout_warning);
            }
            auto restored = restore_codex_toml(config_path, **config, cfg, nullptr, legacy);
            if (auto cleaned = clean_codex_auth(auth_path, cfg); !cleaned && restored) return cleaned;
            return restored;
        }
        return clean_codex_auth(auth_path, cfg);
    }

    // Both files given back exactly as they were before the first takeover: the copies made then
    // are not needed any more. Otherwise (the user changed a file meanwhile) they stay. A
    // config.toml that cannot be given back (not TOML any more) stays as it is, with the state,
    // while auth.json is still given back; the failure is answered at the end.
    bool exact = true;
    core::Status config_restored;
    if (*config) {
        if (**config == state->config_after) {
            config_restored = state->config_before ? core::fs::write_atomic(config_path, *state->config_before)
                                                   : remove_if_exists(config_path);
        } else if (*config == state->config_before) {
            // Given back already (an earlier release stopped at the other file).
        } else {
            exact = false;
            config_restored = restore_codex_toml(config_path, **config, cfg, &*state, std::nullopt);
        }
    } else if (state->config_before) {
        exact = false;
    }
    if (*auth) {
        core::Status restored;
        if (**auth == state->auth_after) {
            restored = state->auth_before ? write_secret(auth_path, *state->auth_before) : remove_if_exists(auth_path);
        } else if (*auth == state->auth_before) {
            // Given back already.
        } else {
            exact = false;
            restored = restore_auth_members(auth_path, **auth, *state);
        }
        if (!restored) return restored;
    } else if (state->auth_before) {
        exact = false;
    }
    if (!config_restored) return config_restored;
    if (auto removed = remove_if_exists(*home / state_file_name); !removed) return removed;
    if (exact) remove_takeover_backups(*home);
    else if (auto kept = kept_codex_backups())
        core::log::info(codex_log_target, "Codex 原配置备份保留在", {{"path", display(*kept)}});
    // A Codex folder the takeover made goes once nothing is left in it.
    store::remove_created_if_empty(*home);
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
    if (*key != routing::effective_client_key(cfg) && *key != routing::default_gateway_client_api_key && !key->starts_with("vorn-"))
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
    st.points_to_gateway = st.configured_base_url && *st.configured_base_url == routing::client_endpoints(cfg).openai_base &&
                           (!st.wire_api || *st.wire_api == "responses") &&
                           (!st.model_provider || *st.model_provider == "vorn");
    return st;
}

}  // namespace vorn::takeover::codex
