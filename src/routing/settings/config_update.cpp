#include "routing/settings/config_update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "core/fs/file_lock.hpp"
#include "core/fs/files.hpp"
#include "routing/records/settings_schema.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::routing::settings {

namespace stdfs = std::filesystem;
namespace fs = core::fs;

namespace {

// The takeover list and its switches: one field for the merge (the switches follow the list).
auto takeover_fields(const AppConfig& c) {
    return std::tie(c.active_takeover_ids, c.claude_takeover_enabled, c.codex_takeover_enabled,
                    c.auto_takeover_enabled);
}

bool is_takeover_field(const void* member_of_base, const AppConfig& base) {
    return member_of_base == &base.active_takeover_ids || member_of_base == &base.claude_takeover_enabled ||
           member_of_base == &base.codex_takeover_enabled || member_of_base == &base.auto_takeover_enabled;
}

const ProviderConfig* by_id(const std::vector<ProviderConfig>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ProviderConfig& p) { return p.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// Both sides changed the list: merged provider by provider, in `theirs`' order with `mine`'s
// additions after.
std::vector<ProviderConfig> merge_providers(const std::vector<ProviderConfig>& base,
                                            const std::vector<ProviderConfig>& mine,
                                            const std::vector<ProviderConfig>& theirs) {
    std::vector<ProviderConfig> out;
    for (const auto& t : theirs) {
        const ProviderConfig* b = by_id(base, t.id);
        const ProviderConfig* m = by_id(mine, t.id);
        if (!m) {
            // Removed by mine: gone, unless theirs changed it meanwhile.
            if (b && *b == t) continue;
            out.push_back(t);
        } else if (!b || !(*m == *b)) {
            out.push_back(*m);
        } else {
            out.push_back(t);
        }
    }
    for (const auto& m : mine) {
        if (by_id(theirs, m.id)) continue;
        if (by_id(base, m.id)) continue;  // theirs removed it
        out.push_back(m);
    }
    return out;
}

core::Result<std::optional<AppConfig>> read_current(const core::os::ConfigPaths& paths) {
    auto text = fs::read_file_if_exists(paths.config_file);
    if (!text) return core::fail(std::move(text.error()));
    if (!*text) return std::optional<AppConfig>();
    auto loaded = load_config(paths.config_file);
    if (!loaded) return core::fail(std::move(loaded.error()));
    return std::optional<AppConfig>(std::move(loaded->config));
}

}  // namespace

AppConfig merge_config_change(const AppConfig& base, const AppConfig& mine, const AppConfig& theirs) {
    AppConfig out = theirs;
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                auto member = f.member;
                if (is_takeover_field(&(base.*member), base)) return;
                if (mine.*member == base.*member) return;
                if constexpr (std::is_same_v<std::decay_t<decltype(mine.*member)>, std::vector<ProviderConfig>>) {
                    if (!(theirs.*member == base.*member)) {
                        out.*member = merge_providers(base.*member, mine.*member, theirs.*member);
                        return;
                    }
                }
                out.*member = mine.*member;
            };
            (one(field), ...);
        },
        core::record::Schema<AppConfig>::fields);
    if (takeover_fields(mine) != takeover_fields(base)) {
        out.active_takeover_ids = mine.active_takeover_ids;
        out.claude_takeover_enabled = mine.claude_takeover_enabled;
        out.codex_takeover_enabled = mine.codex_takeover_enabled;
        out.auto_takeover_enabled = mine.auto_takeover_enabled;
    }
    return out;
}

core::Result<AppConfig> save_config_change(const core::os::ConfigPaths& paths, const AppConfig& base, const AppConfig& mine,
                                           ConfigStamp* written_stamp) {
    if (auto made = fs::create_folders(paths.config_dir.empty() ? stdfs::path(".") : paths.config_dir); !made)
        return core::fail(std::move(made.error()));
    auto lock = fs::FileLock::acquire(config_lock_path(paths));
    if (!lock) return core::fail(std::move(lock.error()));
    auto current = read_current(paths);
    // A file that does not load is kept aside by the write; the change then goes onto `base`.
    const AppConfig theirs = current && *current ? **current : base;
    AppConfig merged = merge_config_change(base, mine, theirs);
    normalize_config(merged);
    if (auto saved = save_config_locked(paths, merged); !saved) return core::fail(std::move(saved.error()));
    if (written_stamp) *written_stamp = config_stamp(paths.config_file);
    return merged;
}

core::Result<AppConfig> edit_config(const core::os::ConfigPaths& paths, const std::function<void(AppConfig&)>& change) {
    if (fs::kind_of(paths.config_file).value_or(fs::Kind::Other) == fs::Kind::Missing)
        if (auto created = load_or_create_config(paths); !created) return core::fail(std::move(created.error()));
    auto lock = fs::FileLock::acquire(config_lock_path(paths));
    if (!lock) return core::fail(std::move(lock.error()));
    auto current = read_current(paths);
    if (!current) return core::fail(std::move(current.error()));
    AppConfig cfg = *current ? std::move(**current) : AppConfig::defaults();
    change(cfg);
    normalize_config(cfg);
    if (auto saved = save_config_locked(paths, cfg); !saved) return core::fail(std::move(saved.error()));
    return cfg;
}

ConfigStamp config_stamp(const stdfs::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return {};
    return ConfigStamp{static_cast<std::uintmax_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                       static_cast<std::uint64_t>(st.st_ino), true};
}

}  // namespace vorn::routing::settings
