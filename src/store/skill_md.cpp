/*
 * Reads a skill's Markdown file and derives its name, description, trigger words and a list of
 * hints for improving it. The front matter is read line by line rather than by a YAML parser, and
 * values it lacks are filled from the first heading and the text after it. The file functions at
 * the end add the size limit, the UTF-8 check and the folder name, then hand over to
 * review_skill_text.
 */
#include "store/skill_md.hpp"

#include <algorithm>
#include <array>

#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::store {

namespace text = core::text;

namespace {

// Keys are lower-cased before the lookup, so entries here must be lower case.
constexpr std::array<std::string_view, 8> trigger_keys = {
    "trigger", "triggers", "keywords", "triggerwords", "trigger_words", "when_to_use", "when-to-use", "触发词"};
// Some separators take several bytes in UTF-8, so split_triggers skips by the length of the one it
// found.
constexpr std::array<std::string_view, 6> separators = {",", ";", "|", "、", "，", "；"};

bool is_trigger_key(std::string_view key) {
    for (auto k : trigger_keys)
        if (k == key) return true;
    return false;
}

std::string_view strip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// Trimmed, double quotes then single quotes removed at both ends, trimmed again.
std::string_view unquote(std::string_view s) { return text::trim(strip_char(strip_char(text::trim(s), '"'), '\'')); }

// The text's lines, split at "\n", each trimmed (a "\r" before the "\n" goes with the trim).
std::vector<std::string_view> trimmed_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        auto nl = s.find('\n', start);
        std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(text::trim(line));
        if (nl == std::string_view::npos) return lines;
        start = nl + 1;
    }
}

// Cuts at the nearest separator each time: "a, b；c" gives "a", "b" and "c". Empty pieces, as from
// "a,,b", are kept here and dropped by review_skill_text.
void split_triggers(std::string_view value, std::vector<std::string>& raw) {
    std::size_t start = 0;
    for (;;) {
        std::size_t best = std::string_view::npos, len = 0;
        for (auto sep : separators) {
            auto at = value.find(sep, start);
            // npos is the largest value, so a separator that does not occur never wins.
            if (at < best) best = at, len = sep.size();
        }
        raw.emplace_back(text::trim(value.substr(start, best == std::string_view::npos ? std::string_view::npos : best - start)));
        if (best == std::string_view::npos) return;
        start = best + len;
    }
}

struct FrontMatter {
    std::optional<std::string> name, description;
    std::vector<std::string> raw_triggers;
};

FrontMatter read_front_matter(std::string_view fm) {
    FrontMatter out;
    // The last key that had no value on its own line; the "- " lines after it belong to it.
    std::string open_key;
    for (auto line : trimmed_lines(fm)) {
        // Tested before the colon search, so "- note: x" is a list item and not a key. An item is
        // kept whole: "- a, b" stays one trigger.
        if (line.size() >= 2 && line.starts_with("- ")) {
            if (is_trigger_key(open_key)) out.raw_triggers.emplace_back(line.substr(2));
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = text::to_lower(text::trim(line.substr(0, colon)));
        std::string_view value = unquote(line.substr(colon + 1));
        if (value.empty()) {
            open_key = key;
            continue;
        }
        // A key with a value ends the open list, so later "- " lines are not taken as triggers.
        open_key.clear();
        if (key == "name") {
            // The first non-empty value wins; a repeated key does not replace it.
            if (!out.name) out.name = std::string(value);
        } else if (key == "description") {
            if (!out.description) out.description = std::string(value);
        } else if (is_trigger_key(key)) {
            split_triggers(value, out.raw_triggers);
        }
    }
    return out;
}

}  // namespace

SkillReview review_skill_text(std::string_view body, std::string_view folder_name) {
    // Stays unset when the opening or closing "---" is missing, which leads to the front matter
    // hint below; an empty block counts as present.
    std::optional<std::string_view> fm;
    if (body.starts_with("---")) {
        auto end = body.find("---", 3);
        if (end != std::string_view::npos) fm = body.substr(3, end - 3);
    }
    FrontMatter front = fm ? read_front_matter(*fm) : FrontMatter{};

    const auto lines = trimmed_lines(body);
    // lines.size() stands for "no heading found".
    std::size_t heading = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with("# ")) {
            heading = i;
            break;
        }

    SkillReview review;
    if (front.name) review.name = *front.name;
    else if (heading < lines.size()) review.name = std::string(text::trim(lines[heading].substr(2)));
    review.description = front.description;
    // The fallback is the first line after the heading that is neither blank nor a heading itself.
    // It applies even when the name came from the front matter.
    if (!review.description && heading < lines.size()) {
        for (std::size_t i = heading + 1; i < lines.size(); ++i)
            if (!lines[i].empty() && !lines[i].starts_with('#')) {
                review.description = std::string(lines[i]);
                break;
            }
    }
    if (review.name.empty()) review.name = folder_name.empty() ? std::string("skill") : std::string(folder_name);

    for (const auto& raw : front.raw_triggers) {
        std::string_view t = unquote(raw);
        // The limit is 40 bytes, not characters: 13 three-byte Chinese characters (39 bytes) pass,
        // 14 (42 bytes) are dropped.
        if (t.empty() || t.size() >= 41) continue;
        if (std::find(review.triggers.begin(), review.triggers.end(), t) != review.triggers.end()) continue;
        review.triggers.emplace_back(t);
        // Counts accepted triggers, so blanks, overlong ones and duplicates do not use up the 12
        // places.
        if (review.triggers.size() == 12) break;
    }

    if (!fm) review.hints.emplace_back("缺少 YAML frontmatter：建议补 name / description / triggers，Agent 才能判断何时调用");
    if (!review.description) {
        review.hints.emplace_back("description 为空：建议用一句话写清「做什么 + 何时用」");
    } else if (auto n = text::scalar_count(*review.description); n < 20) {
        // Counted in Unicode scalars, so Chinese and English text are held to the same 20.
        review.hints.push_back("description 仅 " + std::to_string(n) + " 字：建议补充适用场景、输入与边界");
    }
    if (review.triggers.empty())
        review.hints.emplace_back("未声明触发词：建议补 triggers 字段（如 triggers: 生成周报, 总结会议）");
    // The space after "##" keeps "### " from counting as a section.
    if (body.find("\n## ") == std::string_view::npos && !body.starts_with("## "))
        review.hints.emplace_back("SKILL.md 缺少 ## 分节：建议用「## 步骤 / ## 示例」结构化，长技能更易被完整执行");
    return review;
}

namespace {

// The file as UTF-8 text of at most the limit.
core::Result<std::string> read_capped(const std::filesystem::path& path) {
    auto bytes = core::fs::read_file_limited(path, skill_md_limit);
    // Checked after the read, so a read error is passed on as it is.
    if (bytes && !text::is_valid_utf8(*bytes)) return core::fail("stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace

core::Result<SkillReview> review_skill_md(const std::filesystem::path& path) {
    auto bytes = read_capped(path);
    if (!bytes) return core::fail(bytes.error().wrap(core::fs::file_message(core::fs::FileMessage::Read, path)));
    // The parent folder names the skill when the text does not: "report/SKILL.md" falls back to
    // "report".
    return review_skill_text(*bytes, text::decode_lossy(path.parent_path().filename().native()));
}

core::Result<SkillSummary> read_skill_summary(const std::filesystem::path& path) {
    // Uses the full review, so a summary's name and description follow the same fallbacks.
    auto review = review_skill_md(path);
    if (!review) return core::fail(std::move(review.error()));
    return SkillSummary{std::move(review->name), std::move(review->description)};
}

}  // namespace vorn::store
