#include "routing/clients/profile_store.hpp"

#include <mutex>

#include "core/fs/atomic.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "core/lists/remove.hpp"
#include "core/log/log.hpp"
#include "core/record/record.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::routing {

namespace text = core::text;
namespace lists = core::lists;

namespace {

std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

// Each read-modify-write holds the process-wide mutex and the file lock
// "takeover-profiles.json.lock" beside the store, so the CLI, the web interface and the desktop
// program never lose each other's change: every change is made to the file as it is then.
class StoreLock {
public:
    explicit StoreLock(const std::filesystem::path& config_dir) : guard_(store_mutex()) {
        if (!core::fs::create_folders(config_dir)) return;
        auto file = core::fs::FileLock::acquire(config_dir / (std::string(profile_store_file_name) + ".lock"));
        if (!file) {
            core::log::warn(profile_store_log_target, "无法锁定接管模板文件，仅在本进程内串行",
                            {{"error", file.error().chain()}});
            return;
        }
        file_ = std::move(*file);
    }

private:
    std::lock_guard<std::mutex> guard_;
    core::fs::FileLock file_;
};

const std::string& id_of(const TakeoverProfile& p) { return p.id; }

// The store, or why it reads as empty.
struct LoadedStore {
    TakeoverProfilesFile file;
    bool damaged = false;
};

LoadedStore read_store(const std::filesystem::path& config_dir) {
    const auto path = profile_store_path(config_dir);
    auto kind = core::fs::kind_of(path);
    if (kind && *kind == core::fs::Kind::Missing) return {};
    auto bytes = core::fs::read_file(path);
    if (!bytes) {
        core::log::warn(profile_store_log_target, "读取接管模板失败，按空表处理",
                        {{"error", bytes.error().chain()}, {"path", core::fs::display(path)}});
        return {{}, true};
    }
    auto decoded = decode_profiles_file(*bytes);
    if (!decoded) {
        core::log::warn(profile_store_log_target, "接管模板文件无法解析，按空表处理",
                        {{"error", decoded.error().chain()}, {"path", core::fs::display(path)}});
        return {{}, true};
    }
    return {std::move(*decoded), false};
}

core::Status write_store(const std::filesystem::path& config_dir, const TakeoverProfilesFile& file) {
    if (auto made = core::fs::create_folders(config_dir); !made) return made;
    const auto path = profile_store_path(config_dir);
    // A file that is there but does not read back is kept aside, never overwritten.
    auto kind = core::fs::kind_of(path);
    if (kind && *kind != core::fs::Kind::Missing) {
        auto bytes = core::fs::read_file(path);
        if (!bytes || !decode_profiles_file(*bytes)) {
            auto aside = core::fs::move_aside_corrupt(path);
            if (!aside) return core::fail(aside.error());
            core::log::warn(profile_store_log_target, "无法读取的接管模板文件已另存",
                            {{"path", core::fs::display(*aside)}});
        }
    }
    core::fs::ReplaceOptions options;
    options.secret = true;
    return core::fs::write_atomic(path, encode_profiles_file(file), options);
}

core::Status upsert_locked(const std::filesystem::path& config_dir, TakeoverProfile profile) {
    TakeoverProfilesFile file = read_store(config_dir).file;
    lists::remove_ignoring_case(file.deleted_builtin_ids, profile.id);
    lists::remove_ignoring_case(file.profiles, profile.id, id_of);
    file.profiles.push_back(std::move(profile));
    return write_store(config_dir, file);
}

std::optional<TakeoverProfile> find_merged(const std::filesystem::path& config_dir, std::string_view id) {
    for (auto& p : merge_takeover_profiles(read_store(config_dir).file))
        if (text::ascii_iequals(p.id, id)) return std::move(p);
    return std::nullopt;
}

}  // namespace

std::filesystem::path profile_store_path(const std::filesystem::path& config_dir) {
    return config_dir / std::string(profile_store_file_name);
}

core::Result<TakeoverProfilesFile> decode_profiles_file(std::string_view bytes) {
    if (auto bare = core::record::read_json<std::vector<TakeoverProfile>>(bytes))
        return TakeoverProfilesFile{std::move(*bare), {}};
    return core::record::read_json<TakeoverProfilesFile>(bytes);
}

std::string encode_profiles_file(const TakeoverProfilesFile& file) {
    return core::record::write_json(file, core::json::Style::Pretty);
}

TakeoverProfilesFile load_profile_store(const std::filesystem::path& config_dir) {
    // A read needs no file lock: every write replaces the file whole.
    std::lock_guard lock(store_mutex());
    return read_store(config_dir).file;
}

core::Status save_profile_store(const std::filesystem::path& config_dir, const TakeoverProfilesFile& file) {
    StoreLock lock(config_dir);
    return write_store(config_dir, file);
}

std::vector<TakeoverProfile> merged_takeover_profiles(const std::filesystem::path& config_dir) {
    return merge_takeover_profiles(load_profile_store(config_dir));
}

std::optional<TakeoverProfile> find_takeover_profile(const std::filesystem::path& config_dir, std::string_view id) {
    for (auto& p : merged_takeover_profiles(config_dir))
        if (text::ascii_iequals(p.id, id)) return std::move(p);
    return std::nullopt;
}

core::Status upsert_custom_profile(const std::filesystem::path& config_dir, TakeoverProfile profile) {
    // Whatever session or command stores a profile, its variables obey the same rules as at apply.
    if (auto checked = check_profile_env_names(profile); !checked) return checked;
    StoreLock lock(config_dir);
    return upsert_locked(config_dir, std::move(profile));
}

core::Status delete_takeover_profile(const std::filesystem::path& config_dir, std::string_view id) {
    StoreLock lock(config_dir);
    TakeoverProfilesFile file = read_store(config_dir).file;
    const bool builtin = is_builtin_profile_id(id);
    lists::remove_ignoring_case(file.profiles, id, id_of);
    if (builtin) {
        bool listed = false;
        for (const auto& d : file.deleted_builtin_ids)
            if (text::ascii_iequals(d, id)) listed = true;
        if (!listed) file.deleted_builtin_ids.emplace_back(id);
    }
    return write_store(config_dir, file);
}

core::Status replace_custom_profiles(const std::filesystem::path& config_dir, std::vector<TakeoverProfile> profiles) {
    StoreLock lock(config_dir);
    TakeoverProfilesFile file = read_store(config_dir).file;
    file.profiles = std::move(profiles);
    return write_store(config_dir, file);
}

core::Result<TakeoverProfile> set_takeover_settings_path(const std::filesystem::path& config_dir, std::string_view id,
                                                         std::optional<std::string_view> path) {
    StoreLock lock(config_dir);
    auto profile = find_merged(config_dir, id);
    if (!profile) return core::fail("未找到模板：" + std::string(id));
    std::string_view trimmed = path ? text::trim(*path) : std::string_view();
    if (!trimmed.empty()) {
        profile->settings_path = std::string(trimmed);
        profile->settings_dirs = {std::string(trimmed)};
    } else {
        profile->settings_path.reset();
    }
    if (auto saved = upsert_locked(config_dir, std::move(*profile)); !saved) return core::fail(saved.error());
    auto after = find_merged(config_dir, id);
    if (!after) return core::fail("保存后未找到模板：" + std::string(id));
    return std::move(*after);
}

core::Result<TakeoverProfile> profile_from_config_file(const std::filesystem::path& file) {
    auto bytes = core::fs::read_file(file);
    if (!bytes) return core::fail(bytes.error());
    const std::string lower = text::ascii_lower(*bytes);
    const bool anthropic = lower.find("anthropic") != std::string::npos;
    const bool openai = lower.find("openai") != std::string::npos || lower.find("api_key") != std::string::npos;

    TakeoverProfile p;
    if (anthropic) {
        p.env_vars["ANTHROPIC_BASE_URL"] = "{anthropic_base}";
        p.env_vars["ANTHROPIC_AUTH_TOKEN"] = "{client_key}";
    }
    if (openai || !anthropic) {
        p.env_vars["OPENAI_API_KEY"] = "{client_key}";
        p.env_vars["OPENAI_BASE_URL"] = "{openai_base}";
    }
    std::string stem = file.stem().native();
    if (stem.empty() || !text::is_valid_utf8(stem)) stem = "custom";
    p.id = "custom-" + stem;
    p.name = "自定义 · " + stem;
    p.vendor = "Custom";
    p.description = "自 " + core::fs::display(file) + " 启发式解析";
    p.protocol = anthropic ? "anthropic" : "openai";
    p.builtin = false;
    return p;
}

}  // namespace vorn::routing
