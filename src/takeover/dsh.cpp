#include "takeover/dsh.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "core/process/env.hpp"
#include "core/text/text.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::takeover {

namespace json = core::json;
namespace fs = std::filesystem;
using core::fs::display;

namespace {

constexpr std::string_view kPluginId = "llm-pi-ai";
constexpr std::string_view kPluginName = "@deepseek-ai/dsh-llm-pi-ai";

// yaml-cpp marks a quoted scalar with the tag "!" and a plain one with "?" (or none).
bool is_quoted(const YAML::Node& n) { return n.Tag() == "!"; }

bool same_tag(const YAML::Node& a, const YAML::Node& b) {
    auto plain = [](const std::string& t) { return t.empty() || t == "?"; };
    return a.Tag() == b.Tag() || (plain(a.Tag()) && plain(b.Tag()));
}

bool yaml_equal(const YAML::Node& a, const YAML::Node& b) {
    if (a.Type() != b.Type()) return false;
    switch (a.Type()) {
        case YAML::NodeType::Scalar: return a.Scalar() == b.Scalar() && same_tag(a, b);
        case YAML::NodeType::Sequence: {
            if (a.size() != b.size()) return false;
            for (std::size_t k = 0; k < a.size(); ++k)
                if (!yaml_equal(a[k], b[k])) return false;
            return true;
        }
        case YAML::NodeType::Map: {
            if (a.size() != b.size()) return false;
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
                if (!yaml_equal(ia->first, ib->first) || !yaml_equal(ia->second, ib->second)) return false;
            return true;
        }
        default: return true;
    }
}

// The value of `key` in a mapping (without adding it), or an invalid node.
YAML::Node member(const YAML::Node& map, std::string_view key) {
    if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
    return YAML::Node(YAML::NodeType::Undefined);
}

bool has(const YAML::Node& n) { return n.IsDefined(); }

// A plain scalar that YAML reads as null, a boolean or a number.
bool plain_non_string(const std::string& s) {
    static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    static const std::set<std::string> words{"~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"};
    return s.empty() || words.contains(s) || std::regex_match(s, number);
}

// The text of a node that is a string in the document's meaning.
std::optional<std::string> string_of(const YAML::Node& n) {
    if (!n.IsDefined() || !n.IsScalar()) return std::nullopt;
    if (!is_quoted(n) && plain_non_string(n.Scalar())) return std::nullopt;
    return n.Scalar();
}

YAML::Node quoted(const std::string& s) {
    YAML::Node n(s);
    n.SetTag("!");
    return n;
}

YAML::Node to_yaml(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Object: {
            YAML::Node map(YAML::NodeType::Map);
            for (const auto& m : v.as_object()) map[m.key] = to_yaml(m.value);
            return map;
        }
        case json::Kind::Array: {
            YAML::Node seq(YAML::NodeType::Sequence);
            for (const auto& e : v.as_array()) seq.push_back(to_yaml(e));
            return seq;
        }
        case json::Kind::String: return quoted(v.as_string());
        case json::Kind::Number: return YAML::Node(json::format_number(v.as_number()));
        case json::Kind::Bool: return YAML::Node(v.as_bool() ? "true" : "false");
        default: return YAML::Node(YAML::NodeType::Null);
    }
}

void emit(YAML::Emitter& out, const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Map:
            out << YAML::BeginMap;
            for (auto it = n.begin(); it != n.end(); ++it) {
                out << YAML::Key;
                emit(out, it->first);
                out << YAML::Value;
                emit(out, it->second);
            }
            out << YAML::EndMap;
            break;
        case YAML::NodeType::Sequence:
            out << YAML::BeginSeq;
            for (const auto& e : n) emit(out, e);
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Scalar:
            if (is_quoted(n)) out << YAML::DoubleQuoted << n.Scalar();
            else out << n.Scalar();
            break;
        default: out << YAML::Null; break;
    }
}

core::Error wrong_shape(const fs::path& path, std::string_view what) {
    return core::Error(display(path) + std::string(what) + "，已中止写入以免覆盖原文件");
}

// The first mapping of the sequence whose `id` is "llm-pi-ai".
std::optional<std::size_t> plugin_index(const YAML::Node& root) {
    for (std::size_t k = 0; k < root.size(); ++k)
        if (root[k].IsMap() && string_of(member(root[k], "id")) == kPluginId) return k;
    return std::nullopt;
}

core::Result<std::size_t> patch_files(const std::vector<fs::path>& files, const json::Value* provider) {
    std::size_t written = 0;
    for (const auto& file : files) {
        std::error_code ec;
        const bool exists = fs::exists(file, ec);
        if (!exists && !provider) continue;
        std::string text;
        if (exists) {
            auto read = core::fs::read_plain_file(file);
            if (!read) return core::fail(std::move(read.error()).wrap(core::fs::file_message(core::fs::FileMessage::Read, file)));
            text = std::move(*read);
        }
        auto patched = patch_dsh_document(file, text, provider);
        if (!patched) return core::fail(std::move(patched.error()));
        if (!*patched) continue;
        if (auto saved = replace_keeping_backup(file, **patched, timestamped_backup(file)); !saved)
            return core::fail(std::move(saved.error()));
        ++written;
    }
    return written;
}

}  // namespace

fs::path dsh_home() {
    if (auto v = core::process::process_env("DSH_HOME")) {
        std::string_view trimmed = core::text::trim(*v);
        if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
    if (auto home = core::os::home_dir()) return *home / ".dsh";
    return ".dsh";
}

std::vector<fs::path> dsh_patch_files(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(home / "profiles", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_directory(kind) || it->path().filename().native().starts_with('.')) continue;
        if (!fs::is_regular_file(it->path() / "package.json", kind)) continue;
        out.push_back(it->path() / "cordis.patch.yml");
    }
    std::sort(out.begin(), out.end());
    return out;
}

json::Value dsh_provider_value(std::string_view openai_base, std::string_view client_key,
                               const std::vector<routing::ExposedModel>& models) {
    std::string base(openai_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    json::Value headers = json::Value::object();
    headers.set("Authorization", "Bearer " + std::string(client_key));
    json::Value v = json::Value::object();
    v.set("api", "openai-completions");
    v.set("baseURL", base);
    v.set("displayName", "VORN");
    v.set("headers", std::move(headers));
    v.set("models", json::Value(json::Array(dsh_model_entries(models))));
    return v;
}

core::Result<std::optional<std::string>> patch_dsh_document(const fs::path& path, std::string_view text,
                                                            const json::Value* provider) {
    YAML::Node root(YAML::NodeType::Sequence);
    if (!core::text::trim(text).empty()) {
        try {
            root = YAML::Load(std::string(text));
        } catch (const YAML::Exception&) {
            return core::fail(display(path) + " 不是合法 YAML，已中止写入以免覆盖原文件");
        }
        // A file of comments only holds no document: an empty list.
        if (root.IsNull()) root = YAML::Node(YAML::NodeType::Sequence);
        if (!root.IsSequence()) return core::fail(wrong_shape(path, " 顶层不是数组"));
    }

    bool changed = false;
    const auto index = plugin_index(root);
    if (provider) {
        YAML::Node value = to_yaml(*provider);
        if (!index) {
            YAML::Node providers(YAML::NodeType::Map);
            providers["vorn"] = value;
            YAML::Node config(YAML::NodeType::Map);
            config["providers"] = providers;
            YAML::Node entry(YAML::NodeType::Map);
            entry["id"] = quoted(std::string(kPluginId));
            entry["name"] = quoted(std::string(kPluginName));
            entry["config"] = config;
            root.push_back(entry);
            changed = true;
        } else {
            YAML::Node entry = root[*index];
            YAML::Node config = member(entry, "config");
            YAML::Node providers = has(config) ? member(config, "providers") : YAML::Node(YAML::NodeType::Undefined);
            if ((has(config) && !config.IsMap()) || (has(providers) && !providers.IsMap()))
                return core::fail(wrong_shape(path, " 中 llm-pi-ai 的 config 或 providers 不是映射"));
            if (!has(config)) {
                entry["config"] = YAML::Node(YAML::NodeType::Map);
                config = entry["config"];
            }
            if (!has(providers)) {
                config["providers"] = YAML::Node(YAML::NodeType::Map);
                providers = config["providers"];
            }
            YAML::Node old = member(providers, "vorn");
            if (!has(old) || !yaml_equal(old, value)) {
                providers["vorn"] = value;
                changed = true;
            }
        }
    } else if (index) {
        YAML::Node entry = root[*index];
        YAML::Node config = member(entry, "config");
        YAML::Node providers = config.IsMap() ? member(config, "providers") : YAML::Node(YAML::NodeType::Undefined);
        if (providers.IsMap() && has(member(providers, "vorn"))) {
            providers.remove("vorn");
            if (providers.size() == 0) config.remove("providers");
            if (config.size() == 0) entry.remove("config");
            changed = true;
        }
    }
    if (!changed) return std::optional<std::string>();

    YAML::Emitter out;
    emit(out, root);
    if (!out.good()) return core::fail(display(path) + " 无法写成 YAML：" + out.GetLastError());
    return std::optional<std::string>(std::string(out.c_str()) + "\n");
}

core::Result<std::size_t> apply_dsh_takeover(const std::vector<fs::path>& files, const std::vector<routing::ExposedModel>& models,
                                             std::string_view openai_base, std::string_view client_key) {
    if (files.empty()) return std::size_t{0};
    const json::Value provider = dsh_provider_value(openai_base, client_key, models);
    return patch_files(files, &provider);
}

core::Result<std::size_t> release_dsh_takeover(const fs::path& home) { return patch_files(dsh_patch_files(home), nullptr); }

DriftCheck probe_dsh_drift(const fs::path& home, const std::vector<std::string>& expected_ids,
                           std::string_view expected_base, std::string_view client_key) {
    const auto files = dsh_patch_files(home);
    if (files.empty()) return {true, "未发现 DSH profile（~/.dsh/profiles）"};
    auto trimmed = [](std::string s) {
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    };
    const std::string want_base = trimmed(std::string(expected_base));
    const std::string want_header = "Bearer " + std::string(client_key);
    std::vector<std::string> messages;
    for (const auto& file : files) {
        auto text = core::fs::read_plain_file(file);
        YAML::Node root(YAML::NodeType::Sequence);
        if (text && !core::text::trim(*text).empty()) {
            try {
                root = YAML::Load(*text);
            } catch (const YAML::Exception&) {
                root = YAML::Node(YAML::NodeType::Sequence);
            }
        }
        if (!root.IsSequence()) {
            messages.push_back(display(file) + " 不是数组");
            continue;
        }
        const auto index = plugin_index(root);
        YAML::Node vorn = index ? member(member(member(root[*index], "config"), "providers"), "vorn")
                                : YAML::Node(YAML::NodeType::Undefined);
        if (!has(vorn)) {
            messages.push_back(display(file) + " 缺少 vorn provider");
            continue;
        }
        if (trimmed(string_of(member(vorn, "baseURL")).value_or("")) != want_base) messages.push_back("baseURL 已改动");
        if (string_of(member(member(vorn, "headers"), "Authorization")).value_or("") != want_header)
            messages.push_back("API Key 已改动");
        std::set<std::string> ids;
        if (YAML::Node list = member(vorn, "models"); list.IsSequence())
            for (const auto& m : list)
                if (auto id = string_of(member(m, "id"))) ids.insert(*id);
        for (const auto& id : expected_ids)
            if (!ids.contains(id)) messages.push_back("缺少模型 " + id);
    }
    return drift_of(messages);
}

}  // namespace vorn::takeover
