// The takeover list of the configuration and its three switches.

#include <gtest/gtest.h>

#include "routing/settings/takeover_ids.hpp"

namespace settings = vorn::routing::settings;
using vorn::routing::AppConfig;

namespace {

struct Flags {
    bool claude, codex, automatic;
    bool operator==(const Flags&) const = default;
};

Flags flags(const AppConfig& c) { return {c.claude_takeover_enabled, c.codex_takeover_enabled, c.auto_takeover_enabled}; }

AppConfig with(std::vector<std::string> ids, Flags f = {false, false, false}) {
    AppConfig c = AppConfig::defaults();
    c.active_takeover_ids = std::move(ids);
    c.claude_takeover_enabled = f.claude;
    c.codex_takeover_enabled = f.codex;
    c.auto_takeover_enabled = f.automatic;
    return c;
}

TEST(TakeoverIds, Operations) {
    enum class Op { Add, Remove, Sync, Migrate };
    struct Case {
        const char* name;
        AppConfig before;
        Op op;
        const char* id;
        std::vector<std::string> ids;
        Flags after;
    };
    const Case cases[] = {
        {"add another case", with({"codex"}), Op::Add, "Codex", {"codex"}, {false, true, false}},
        {"add to empty", with({}, {false, false, true}), Op::Add, "claude-code", {"claude-code"}, {true, false, false}},
        {"add as given", with({"x"}), Op::Add, " Claude-Code", {"x", " Claude-Code"}, {false, false, false}},
        {"empty list", with({}, {true, true, true}), Op::Sync, "", {}, {false, false, false}},
        {"unknown ids set nothing", with({"cursor", "CLAUDE-CODE"}), Op::Sync, "", {"cursor", "CLAUDE-CODE"},
         {true, false, false}},
        {"auto only", with({}, {false, false, true}), Op::Migrate, "", {"claude-code"}, {true, false, false}},
        {"all three", with({}, {true, true, true}), Op::Migrate, "", {"claude-code", "codex"}, {true, true, false}},
        {"migrate keeps others", with({"cursor", "Codex"}, {false, true, false}), Op::Migrate, "", {"cursor", "Codex"},
         {false, true, false}},
        {"remove every case", with({"codex", "cursor", "CODEX"}, {false, true, false}), Op::Remove, "Codex", {"cursor"},
         {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig cfg = c.before;
        switch (c.op) {
            case Op::Add: settings::add_takeover_id(cfg, c.id); break;
            case Op::Remove: settings::remove_takeover_id(cfg, c.id); break;
            case Op::Sync: EXPECT_EQ(settings::sync_takeover_flags(cfg), c.after.codex); break;
            case Op::Migrate: settings::migrate_takeover_flags(cfg); break;
        }
        EXPECT_EQ(cfg.active_takeover_ids, c.ids);
        EXPECT_EQ(flags(cfg), c.after);
    }
}

}  // namespace
