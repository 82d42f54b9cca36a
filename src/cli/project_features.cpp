#include "cli/project_features.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::cli {

namespace {

struct MarkerRow {
    std::string_view pattern;
    std::vector<std::string_view> tags;
};

const std::vector<MarkerRow>& marker_rows() {
    static const std::vector<MarkerRow> rows = {
        {"package.json", {"javascript", "typescript", "node", "react", "vue"}},
        {"Cargo.toml", {"rust", "cargo"}},
        {"go.mod", {"go", "golang"}},
        {"pyproject.toml", {"python"}},
        {"requirements.txt", {"python"}},
        {"pom.xml", {"java", "maven"}},
        {"build.gradle", {"java", "gradle", "android"}},
        {"Gemfile", {"ruby"}},
        {"composer.json", {"php"}},
        {"*.csproj", {"csharp", "dotnet", ".net"}},
        {"tsconfig.json", {"typescript"}},
    };
    return rows;
}

bool row_matches(const std::vector<std::string>& names, std::string_view pattern) {
    const std::string lowered = core::text::to_lower(pattern);
    if (!lowered.empty() && lowered.front() == '*') {
        const std::string_view suffix = std::string_view(lowered).substr(lowered.find_first_not_of('*') == std::string::npos
                                                                             ? lowered.size()
                                                                             : lowered.find_first_not_of('*'));
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(suffix); });
    }
    return std::find(names.begin(), names.end(), lowered) != names.end();
}

}  // namespace

std::vector<std::string> detect_project_features(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return {};
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!core::text::is_valid_utf8(name)) continue;
        names.push_back(core::text::to_lower(name));
    }
    std::vector<std::string> tags;
    for (const auto& row : marker_rows()) {
        if (!row_matches(names, row.pattern)) continue;
        for (auto tag : row.tags)
            if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.emplace_back(tag);
    }
    return tags;
}

std::vector<Suggestion> score_suggestions(std::vector<store::CatalogSkill> catalog, const std::vector<std::string>& tags) {
    std::vector<Suggestion> out;
    for (auto& skill : catalog) {
        const std::string text = core::text::to_lower(skill.id) + " " + core::text::to_lower(skill.name) + " " +
                                 core::text::to_lower(skill.description.value_or(""));
        std::int32_t score = 0;
        for (const auto& tag : tags)
            if (text.find(tag) != std::string::npos) ++score;
        if (score > 0 && !skill.staged) out.push_back({std::move(skill), score});
    }
    return out;
}

void sort_suggestions(std::vector<Suggestion>& suggestions) {
    std::stable_sort(suggestions.begin(), suggestions.end(),
                     [](const Suggestion& a, const Suggestion& b) { return a.score > b.score; });
}

}  // namespace vorn::cli
