#include "routing/clients/views.hpp"

#include "routing/clients/clients.hpp"

namespace vorn::routing {

std::vector<ConfigTarget> config_targets() {
    std::vector<ConfigTarget> out;
    for (const KnownClient& c : known_clients()) {
        ConfigTarget t;
        t.id = std::string(c.id);
        t.name = std::string(c.name);
        t.config_kind = std::string(config_kind_text(c.config_kind));
        if (c.settings_path) t.config_path = std::string(*c.settings_path);
        for (auto f : c.writable_fields) t.writable_fields.emplace_back(f);
        for (auto d : c.skill_dirs) t.skill_dirs.emplace_back(d);
        t.note = std::string(c.note);
        t.revertable = c.revertable;
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace vorn::routing
