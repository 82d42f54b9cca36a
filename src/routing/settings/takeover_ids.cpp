#include "routing/settings/takeover_ids.hpp"

#include <algorithm>

#include "core/lists/remove.hpp"
#include "core/text/text.hpp"

namespace vorn::routing::settings {

namespace {

bool holds(const std::vector<std::string>& ids, std::string_view id) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& e) { return core::text::ascii_iequals(e, id); });
}

void append_missing(std::vector<std::string>& ids, std::string_view id) {
    if (!holds(ids, id)) ids.emplace_back(id);
}

}  // namespace

bool sync_takeover_flags(AppConfig& cfg) {
    cfg.claude_takeover_enabled = holds(cfg.active_takeover_ids, "claude-code");
    cfg.codex_takeover_enabled = holds(cfg.active_takeover_ids, "codex");
    cfg.auto_takeover_enabled = false;
    return cfg.codex_takeover_enabled;
}

void add_takeover_id(AppConfig& cfg, std::string_view id) {
    append_missing(cfg.active_takeover_ids, id);
    sync_takeover_flags(cfg);
}

void remove_takeover_id(AppConfig& cfg, std::string_view id) {
    core::lists::remove_ignoring_case(cfg.active_takeover_ids, id);
    sync_takeover_flags(cfg);
}

void migrate_takeover_flags(AppConfig& cfg) {
    std::vector<std::string> ids = cfg.active_takeover_ids;
    if (cfg.claude_takeover_enabled) append_missing(ids, "claude-code");
    if (cfg.codex_takeover_enabled) append_missing(ids, "codex");
    if (cfg.auto_takeover_enabled) append_missing(ids, "claude-code");
    cfg.active_takeover_ids = std::move(ids);
    sync_takeover_flags(cfg);
}

}  // namespace vorn::routing::settings
