#include "takeover/detect.hpp"

#include <algorithm>
#include <system_error>

#include "core/fs/files.hpp"
#include "core/lists/order.hpp"
#include "core/process/env.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"
#include "core/os/user_env.hpp"
#include "routing/clients/profile_store.hpp"
#include "routing/clients/programs.hpp"
#include "store/our_folders.hpp"

namespace vorn::takeover {

namespace stdfs = std::filesystem;
namespace text = core::text;

namespace {

constexpr std::string_view kHigh = "high";
constexpr std::string_view kLow = "low";

constexpr std::string_view kReasonCli = "CLI: ";
constexpr std::string_view kReasonSettings = "配置目录: ";
constexpr std::string_view kReasonSkills = "技能目录: ";
constexpr std::string_view kReasonEnv = "环境变量: ";
constexpr std::string_view kReasonPath = "PATH: ";
constexpr std::string_view kReasonKnownPresent = "已知客户端目录";
constexpr std::string_view kReasonKnownAbsent = "已知客户端目录（本机未检出，可主动接管）";
constexpr std::string_view kReasonKeywordOnly = "关键词匹配（本机未检测到 CLI/目录）";
constexpr std::string_view kWarningKnownAbsent = "本机未检出该客户端，接管前请核对技能目录";
constexpr std::string_view kWarningProfileLow = "未识别为 Agent，请补充目录";
constexpr std::string_view kWarningPathProgram = "未识别到 Agent 特征，请补充目录";
constexpr std::string_view kNoteProfileWithoutRow = "自定义客户端：能力未声明，请核对后再接入";
constexpr std::string_view kNotePathProgram = "未识别客户端：能力未声明，请补充目录后核对";
constexpr std::string_view kVendorDetected = "Detected";
constexpr std::string_view kDiscoveredPrefix = "discovered-";

std::string reason(std::string_view prefix, std::string_view detail) {
    std::string out(prefix);
    out += detail;
    return out;
}

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
    return {views.begin(), views.end()};
}

std::map<std::string, std::string> variable_map(std::span<const routing::EnvTemplate> templates) {
    std::map<std::string, std::string> out;
    for (const auto& t : templates) out.insert_or_assign(std::string(t.name), std::string(t.value));
    return out;
}

// The first program of `names` among `executables`, else on PATH, with its hit reason.
void find_program(DetectedClient& d, const std::vector<std::string_view>& names,
                  const std::vector<stdfs::path>& executables) {
    for (auto name : names) {
        if (auto found = routing::find_executable(name, executables)) {
            d.cli_path = core::fs::display(*found);
            d.hit_reasons.push_back(reason(kReasonCli, *d.cli_path));
            return;
        }
    }
}

// The first configuration folder that exists, with its hit reason.
void find_settings_folder(DetectedClient& d, const routing::KnownClient& row) {
    for (auto dir : row.settings_dirs) {
        auto p = routing::expand_user_path(dir);
        if (!p || !store::counts_as_client_folder(*p)) continue;
        d.settings_path = core::fs::display(*p);
        d.hit_reasons.push_back(reason(kReasonSettings, *d.settings_path));
        return;
    }
}

// A catalogue row's or a profile's names, with its program looked up.
template <class Row>
DetectedClient start_record(const Row& row, const std::vector<stdfs::path>& executables) {
    DetectedClient d;
    d.id = row.id;
    d.name = row.name;
    d.vendor = row.vendor;
    d.protocol = row.protocol;
    find_program(d, row.cli_names, executables);
    return d;
}

std::optional<std::string> first_name(const std::vector<std::string_view>& names) {
    if (names.empty()) return std::nullopt;
    return std::string(names.front());
}

void set_confidence(DetectedClient& d, bool high, std::string_view low_warning, bool low_requires_path) {
    d.confidence = high ? kHigh : kLow;
    if (high) {
        d.warning.reset();
        d.requires_path = false;
    } else {
        d.warning = std::string(low_warning);
        d.requires_path = low_requires_path;
    }
}

bool is_taken(const TakenIds& taken, std::string_view id) { return taken.contains(text::ascii_lower(id)); }

// Whether a keyword or program name `k` fits the query: equal, beginning with it, or (three
// bytes or more) the beginning of it.
bool fits(std::string_view k, std::string_view q) {
    return k == q || k.starts_with(q) || (k.size() >= 3 && q.starts_with(k));
}

bool profile_matches(const routing::EnvProfile& p, std::string_view q) {
    for (auto k : p.keywords)
        if (fits(k, q)) return true;
    for (auto k : p.cli_names)
        if (fits(k, q)) return true;
    if (p.id == q) return true;
    if (p.id.size() > q.size() && p.id.starts_with(q) && p.id[q.size()] == '-') return true;
    const std::string name = text::ascii_lower(p.name);
    if (name == q || text::ascii_lower(p.vendor) == q) return true;
    return q.size() >= 5 && name.find(q) != std::string::npos;
}

// Whether a detection variable is in the environment: a name ending in "_" stands for every
// name beginning with it (ASCII case ignored), any other for itself (ASCII case ignored).
bool variable_found(std::string_view var, const std::map<std::string, std::string>& env) {
    if (var.ends_with('_')) {
        const std::string prefix = text::ascii_upper(var);
        for (const auto& [name, value] : env)
            if (text::ascii_upper(name).starts_with(prefix)) return true;
        return false;
    }
    for (const auto& [name, value] : env)
        if (text::ascii_iequals(name, var)) return true;
    return false;
}

DetectedClient evaluate_profile(const routing::EnvProfile& profile, const TakenIds& taken,
                                const std::vector<stdfs::path>& executables,
                                const std::map<std::string, std::string>& env) {
    DetectedClient d = start_record(profile, executables);

    bool skill_folder_exists = false;
    const routing::KnownClient* row = routing::find_known_client(profile.id);
    if (row) {
        find_settings_folder(d, *row);
        for (auto dir : row->skill_dirs) {
            auto p = routing::expand_user_path(dir);
            if (p && store::counts_as_client_folder(*p)) {
                const std::string shown = core::fs::display(*p);
                d.hit_reasons.push_back(reason(kReasonSkills, shown));
                d.skill_dirs.push_back(shown);
                skill_folder_exists = true;
            } else if (!dir.empty()) {
                d.skill_dirs.emplace_back(dir);
            }
        }
    }

    bool env_hit = false;
    for (auto var : profile.detect_vars) {
        if (!variable_found(var, env)) continue;
        std::string_view shown = var;
        while (shown.ends_with('_')) shown.remove_suffix(1);
        d.hit_reasons.push_back(reason(kReasonEnv, shown));
        env_hit = true;
    }

    const bool high = profile.editor_only
                          ? d.settings_path.has_value() || skill_folder_exists
                          : d.cli_path || d.settings_path || !d.skill_dirs.empty() || env_hit;
    if (d.hit_reasons.empty()) d.hit_reasons.emplace_back(kReasonKeywordOnly);
    set_confidence(d, high, kWarningProfileLow, true);

    d.launch_command = first_name(profile.cli_names);
    d.env_vars = variable_map(profile.env_templates);
    d.clear_vars = strings(profile.clear_vars);
    if (row) {
        d.writable_fields = strings(row->writable_fields);
        d.config_note = row->note;
    } else {
        d.config_note = kNoteProfileWithoutRow;
    }
    d.already_added = is_taken(taken, d.id);
    return d;
}

bool is_profile_program(std::string_view s) {
    for (const auto& p : routing::env_profiles())
        for (auto name : p.cli_names)
            if (text::ascii_iequals(name, s)) return true;
    return false;
}

DetectedClient path_program(const stdfs::path& path, std::string id, std::string s, const TakenIds& taken) {
    DetectedClient d;
    d.already_added = is_taken(taken, id);
    d.id = std::move(id);
    d.name = s;
    d.vendor = kVendorDetected;
    d.protocol = "openai";
    d.cli_path = core::fs::display(path);
    d.hit_reasons.push_back(reason(kReasonPath, *d.cli_path));
    d.launch_command = std::move(s);
    d.env_vars = variable_map(routing::default_env_templates("openai"));
    d.config_note = kNotePathProgram;
    set_confidence(d, false, kWarningPathProgram, true);
    return d;
}

void sort_detected(std::vector<DetectedClient>& list) {
    std::stable_sort(list.begin(), list.end(), [](const DetectedClient& a, const DetectedClient& b) {
        return core::lists::detected_client_order(a.name, a.confidence, b.name, b.confidence);
    });
}

// The names of an /etc/environment style file: "NAME=value" lines; comments, blank lines and
// anything else skipped.
std::vector<std::string> environment_file_names(const stdfs::path& file) {
    std::vector<std::string> out;
    auto content = core::fs::read_file_if_exists(file);
    if (!content || !*content) return out;
    std::string_view rest = **content;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = text::trim(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = text::trim(line.substr(0, eq));
        if (!core::os::is_env_var_name(name)) continue;
        out.emplace_back(name);
    }
    return out;
}

}  // namespace

std::vector<stdfs::path> scan_path_executables(std::optional<std::string_view> filter) {
    const std::optional<std::string> wanted = filter ? std::optional(text::ascii_lower(*filter)) : std::nullopt;
    std::vector<stdfs::path> out;
    for (const auto& folder : core::process::path_folders()) {
        std::error_code ec;
        for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code entry_ec;
            if (!it->is_regular_file(entry_ec) || entry_ec) continue;
            const stdfs::path& p = it->path();
            if (wanted && text::ascii_lower(routing::program_stem(p)).find(*wanted) == std::string::npos) continue;
            if (!core::fs::is_executable_file(p)) continue;
            out.push_back(p);
        }
    }
    return out;
}

DetectedClient evaluate_known_client(const routing::KnownClient& client, const TakenIds& taken,
                                     const std::vector<stdfs::path>& executables) {
    DetectedClient d = start_record(client, executables);
    find_settings_folder(d, client);
    bool skill_folder_exists = false;
    for (auto dir : client.skill_dirs) {
        auto p = routing::expand_user_path(dir);
        if (!p) continue;
        const std::string shown = core::fs::display(*p);
        d.skill_dirs.push_back(shown);
        if (store::counts_as_client_folder(*p)) {
            d.hit_reasons.push_back(reason(kReasonSkills, shown));
            skill_folder_exists = true;
        }
    }
    const bool present = d.cli_path || d.settings_path || skill_folder_exists;
    d.hit_reasons.emplace_back(present ? kReasonKnownPresent : kReasonKnownAbsent);
    set_confidence(d, present, kWarningKnownAbsent, false);

    const routing::EnvProfile* profile = routing::find_env_profile(client.id);
    d.env_vars = variable_map(profile ? std::span<const routing::EnvTemplate>(profile->env_templates)
                                      : routing::default_env_templates(client.protocol));
    d.launch_command = first_name(client.cli_names);
    d.clear_vars = strings(client.clear_vars);
    d.writable_fields = strings(client.writable_fields);
    d.config_note = client.note;
    d.already_added = is_taken(taken, client.id);
    return d;
}

TakenIds taken_client_ids(const stdfs::path& config_dir) {
    TakenIds out;
    for (const auto& p : routing::merged_takeover_profiles(config_dir)) out.insert(text::ascii_lower(p.id));
    return out;
}

std::vector<DetectedClient> list_known_clients(const stdfs::path& config_dir) {
    const TakenIds taken = taken_client_ids(config_dir);
    const auto executables = scan_path_executables();
    std::vector<DetectedClient> out;
    for (const auto& client : routing::known_clients()) out.push_back(evaluate_known_client(client, taken, executables));
    sort_detected(out);
    return out;
}

std::map<std::string, std::string> detection_environment(const stdfs::path& system_environment_file) {
    std::map<std::string, std::string> env = core::process::process_environment();
    for (auto& v : core::os::reg_query_values(core::os::kUserEnvironmentKey))
        env.emplace(std::move(v.name), std::move(v.value));
    for (auto& name : environment_file_names(system_environment_file)) env.emplace(std::move(name), std::string());
    return env;
}

std::vector<DetectedClient> detect_clients(const stdfs::path& config_dir, std::string_view query,
                                           const DetectOptions& options) {
    const std::string q = text::ascii_lower(text::trim(query));
    if (q.size() < 2) return list_known_clients(config_dir);

    const TakenIds taken = taken_client_ids(config_dir);
    const auto env = detection_environment(options.system_environment_file);
    const auto executables = scan_path_executables(q);
    core::lists::SeenIds seen;
    std::vector<DetectedClient> out;

    for (const auto& profile : routing::env_profiles()) {
        if (!profile_matches(profile, q)) continue;
        out.push_back(evaluate_profile(profile, taken, executables, env));
        seen.insert(text::ascii_lower(out.back().id));
    }

    for (const auto& path : executables) {
        const std::string stem = routing::program_stem(path);
        if (stem.empty()) continue;
        std::string s = text::ascii_lower(stem);
        if (s.find(q) == std::string::npos || is_profile_program(s)) continue;
        std::string id = std::string(kDiscoveredPrefix) + s;
        std::replace(id.begin(), id.end(), ' ', '-');
        if (!seen.insert(text::ascii_lower(id)).second) continue;
        out.push_back(path_program(path, std::move(id), std::move(s), taken));
    }

    const auto rows = routing::known_client_rows();
    const auto picked = core::lists::match_known_agents(rows, q, seen);
    if (!picked.empty()) {
        const auto all_executables = scan_path_executables();
        for (std::size_t i : picked) {
            const routing::KnownClient& client = routing::known_clients()[i];
            seen.insert(text::ascii_lower(client.id));
            out.push_back(evaluate_known_client(client, taken, all_executables));
        }
    }

    sort_detected(out);
    return out;
}

std::string detected_clients_text(const std::vector<DetectedClient>& clients) {
    return core::record::write_json(clients);
}

core::json::Value detected_client_value(const DetectedClient& client) {
    core::json::Value v = core::record::to_value(client);
    auto& members = v.as_object();
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return core::lists::text_less(a.key, b.key); });
    return v;
}

}  // namespace vorn::takeover
