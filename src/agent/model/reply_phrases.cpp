#include "agent/model/reply_phrases.hpp"

#include <algorithm>
#include <array>

#include "agent/model/reasoning.hpp"
#include "agent/model/shell_block.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace {

using core::text::ascii_lower;
using core::text::trim;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <class List>
bool contains_any(std::string_view s, const List& phrases) {
    return std::any_of(std::begin(phrases), std::end(phrases), [&](std::string_view p) { return contains(s, p); });
}

// A phrase matches the text as it is, or its lowercased form the lowercased text.
bool matches_phrase(std::string_view text, std::string_view lowered, std::string_view phrase) {
    return contains(text, phrase) || contains(lowered, ascii_lower(phrase));
}

std::size_t chars(std::string_view s) { return core::text::scalar_count(s); }

// Byte length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
std::size_t sequence_length(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::vector<std::string_view> unicode_words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t len = std::min(sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
        bool space = core::text::is_white_space(core::text::decode_scalars(s.substr(i, len)).front());
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

namespace {

}  // namespace

std::vector<std::string_view> reply_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) {
            out.push_back(text.substr(pos));
            return out;
        }
        std::string_view line = text.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        pos = lf + 1;
    }
}

bool has_tool_call_markup(std::string_view reply) {
    static constexpr std::array<std::string_view, 9> marks{
        "<|tool_call", "tool_call_start", "tool_call_end", "<tool_call", "</tool_call>",
        "write(path=", "read(path=", "search_replace(", "apply_patch("};
    return contains_any(ascii_lower(reply), marks);
}

bool announces_intent(std::string_view reply) {
    if (has_shell_block(reply)) return false;
    static constexpr std::array<std::string_view, 35> strong{
        "先读", "再创建", "然后创建", "再写", "马上创建", "创建 txt", "创建个", "写个", "写入", "写文件",
        "让我先写", "我先写", "我来写", "我来创建", "创建一个", "创建一份", "写一个", "写一份", "html文件",
        "html 文件", ".html", "单文件", "自包含", "let me", "i'll create", "i'll write", "i will create",
        "i will write", "first read", "then create", "going to create", "going to write", "create a", "write a",
        "write an"};
    static constexpr std::array<std::string_view, 7> weak{"我先", "按规范", "接下来", "我会", "我来", "i'll", "i will"};
    const std::string lowered = ascii_lower(reply);
    for (auto p : strong)
        if (matches_phrase(reply, lowered, p)) return true;
    for (auto p : weak)
        if (matches_phrase(reply, lowered, p)) return chars(reply) < 160;
    return false;
}

bool claims_completion(std::string_view reply) {
    if (has_shell_block(reply)) return false;
    static constexpr std::array<std::string_view, 7> plain{"✅", "已完成", "搞定", "写入完成", "都创建好了",
                                                          "全部文件已", "均已按照"};
    static constexpr std::array<std::string_view, 3> lowered_phrases{"all done", "created successfully",
                                                                     "files are ready"};
    return contains_any(reply, plain) || contains_any(ascii_lower(reply), lowered_phrases);
}

bool is_safety_label_line(std::string_view line) {
    std::string l = ascii_lower(trim(line));
    for (std::string_view p : {"user safety:", "response safety:", "safety categories:", "safety category:"})
        if (l.starts_with(p)) return true;
    return false;
}

bool is_only_safety_labels(std::string_view reply) {
    bool any = false;
    for (auto line : reply_lines(reply)) {
        std::string_view t = trim(line);
        if (t.empty()) continue;
        if (!is_safety_label_line(t)) return false;
        any = true;
    }
    return any;
}

bool pretends_or_offers(std::string_view reply) {
    if (has_shell_block(reply)) return false;
    const std::string l = ascii_lower(reply);
    const std::size_t n = chars(reply);
    if (contains(reply, "我记住了") || contains(reply, "记下来了")) return true;
    if (contains_any(l, std::array<std::string_view, 4>{"i've remembered", "i remembered", "i'll remember that",
                                                        "i'll keep that in mind"}))
        return true;
    if (contains_any(reply, std::array<std::string_view, 3>{"随时准备动手", "接下来有什么事儿", "接下来有什么事"}))
        return true;
    if (contains(reply, "收到") && contains(reply, "记住") && n < 100) return true;
    if (contains_any(l, std::array<std::string_view, 5>{"if you'd like a full", "just say the word", "want me to show",
                                                        "want the full", "let me know if you want"}))
        return true;
    if (contains(reply, "要我整理成表") || contains(reply, "做成表格吗")) return true;
    if (contains(reply, "需要完整") && contains(reply, "再说")) return true;
    if (contains(l, "here's the gist") && n < 320) return true;
    return false;
}

std::string clean_reply(std::string_view reply) {
    const std::string stripped = strip_reasoning(reply);
    static constexpr std::array<std::string_view, 6> claim_plain{"搞定", "都创建好了", "已经写好", "已写入", "写好了",
                                                                "写入完成"};
    static constexpr std::array<std::string_view, 4> claim_lowered{"all done", "created successfully",
                                                                   "files are ready", "already written"};
    std::string out;
    bool first = true;
    for (auto line : reply_lines(stripped)) {
        std::string_view t = trim(line);
        std::string lower = ascii_lower(t);
        bool drop = false;
        if (!t.empty()) {
            drop = lower.starts_with("exit:") || t.starts_with("===") ||
                   (t.size() >= 3 && t.find_first_not_of('-') == std::string_view::npos) ||
                   lower.starts_with("total ") || t.starts_with("drwx") || t.starts_with("-rw") ||
                   ((t.front() == '-' || t.front() == 'd' || t.front() == 'l') && t.size() > 10);
        }
        if (!drop) drop = is_safety_label_line(line) || contains_any(line, claim_plain) ||
                          contains_any(ascii_lower(line), claim_lowered);
        if (drop) continue;
        if (!first) out += '\n';
        out.append(line);
        first = false;
    }
    return std::string(trim(out));
}

ScriptCounts count_cjk_and_latin(std::string_view text) {
    ScriptCounts counts;
    for (char32_t cp : core::text::decode_scalars(text)) {
        if (core::text::is_white_space(cp)) continue;
        if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF))
            ++counts.cjk;
        else if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'))
            ++counts.latin;
    }
    return counts;
}

bool user_writes_chinese(const std::vector<MeMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != "user") continue;
        if (trim(it->content).empty()) return true;
        ScriptCounts c = count_cjk_and_latin(it->content);
        return c.cjk != 0 && c.cjk >= c.latin;
    }
    return true;
}

std::string stop_reply(bool chinese, std::optional<std::string_view> partial) {
    std::string stop = chinese ? "好，我先停下。" : "All right, I'll stop.";
    if (partial) {
        std::string cleaned = clean_reply(*partial);
        if (!trim(cleaned).empty()) return std::string(core::text::trim_end(cleaned)) + "\n\n\u2014 " + stop;
    }
    return stop;
}

std::vector<std::string> command_path_args(std::string_view command) {
    std::vector<std::string> out;
    auto words = unicode_words(command);
    for (std::size_t w = 1; w < words.size(); ++w) {
        std::string_view word = words[w];
        while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
        while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
        if (word.empty() || word.front() == '-') continue;
        if (contains(word, "=") && word.front() != '.' && word.front() != '/') continue;
        if (word.starts_with("<<")) break;
        out.emplace_back(word);
    }
    return out;
}

ConfirmReply classify_confirmation(std::string_view message) {
    std::string_view t = trim(message);
    std::string_view w = t;
    auto is_mark = [](std::string_view s, bool front) {
        for (std::string_view m : {"!", ".", "?", "。", "！", "？"}) {
            if (front ? s.starts_with(m) : s.ends_with(m)) return m.size();
        }
        return std::size_t{0};
    };
    for (std::size_t n; (n = is_mark(w, true)) != 0;) w.remove_prefix(n);
    for (std::size_t n; (n = is_mark(w, false)) != 0;) w.remove_suffix(n);
    std::string lowered = core::text::to_lower(trim(w));
    static constexpr std::array<std::string_view, 11> approve{"y", "yes", "ok", "okay", "confirm", "go ahead",
                                                              "write", "do it", "写吧", "执行", "确认写"};
    static constexpr std::array<std::string_view, 10> decline{"n", "no", "stop", "dont", "don't", "cancel",
                                                              "别写", "取消", "算了", "先别写"};
    if (std::find(approve.begin(), approve.end(), lowered) != approve.end()) return {ConfirmKind::Approve, {}};
    if (std::find(decline.begin(), decline.end(), lowered) != decline.end()) return {ConfirmKind::Decline, {}};
    return {ConfirmKind::Other, std::string(t)};
}

}  // namespace vorn::agent
