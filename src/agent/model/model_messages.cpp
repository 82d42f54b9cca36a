#include "agent/model/model_messages.hpp"

#include <algorithm>

#include "agent/model/output_cut.hpp"
#include "agent/model/reasoning.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace json = core::json;

namespace {

constexpr std::string_view continue_zh =
    "请根据上面的命令结果继续。若有「写后核对」输出，先据此确认文件内容是否正确。做完了就用与用户相同的语言、整段同一种语言直接"
    "给出完整答案：禁止中英夹杂、禁止输出思考过程、禁止假装记住、禁止待命、禁止反问要不要展示；不要重复已经成功的命令。";
constexpr std::string_view continue_en =
    "Continue from the command output above. If there is a verify-write step, use it to confirm file contents. When "
    "done, answer fully in one language matching the user: no mixed languages, no chain-of-thought, no fake "
    "remembering, no standby, no asking whether to show results; do not repeat commands that already worked.";

json::Value chat_message(std::string_view role, json::Value content) {
    json::Object o;
    o.push_back(json::Member{"role", json::Value(role)});
    o.push_back(json::Member{"content", std::move(content)});
    return json::Value(std::move(o));
}

json::Value text_part(std::string_view text) {
    json::Object o;
    o.push_back(json::Member{"type", json::Value("text")});
    o.push_back(json::Member{"text", json::Value(text)});
    return json::Value(std::move(o));
}

json::Value image_part(const MeImage& image) {
    json::Object url;
    url.push_back(json::Member{"url", json::Value("data:" + image.media_type + ";base64," + image.data)});
    json::Object o;
    o.push_back(json::Member{"type", json::Value("image_url")});
    o.push_back(json::Member{"image_url", json::Value(std::move(url))});
    return json::Value(std::move(o));
}

}  // namespace

std::string render_steps(const MeMessage& message, std::size_t output_limit) {
    std::string out = message.content;
    for (const auto& step : message.steps) {
        std::string_view note = core::text::trim(step.note);
        if (!note.empty()) {
            if (!out.empty()) out += "\n\n";
            out += note;
        }
        out += "\n```bash\n" + step.command + "\n```\n";
        if (step.timed_out) out += "exit: timeout\n";
        else if (step.exit_code) out += "exit: " + std::to_string(*step.exit_code) + "\n";
        else out += "exit: none\n";
        out += truncate_output(step.output, output_limit).text;
    }
    return out;
}

std::size_t message_weight(const json::Value& message) {
    const json::Value* content = message.find("content");
    if (!content) return 0;
    if (const auto* s = content->if_string()) return core::text::scalar_count(*s);
    const auto* parts = content->if_array();
    if (!parts) return 0;
    std::size_t total = 0;
    for (const auto& part : *parts) {
        if (const auto* text = part.get_string("text")) total += core::text::scalar_count(*text);
        const json::Value* url = part.pointer("/image_url/url");
        if (url && url->is_string()) total += std::min<std::size_t>(url->as_string().size(), 4000);
    }
    return total;
}

json::Array build_chat_messages(std::string_view system_prompt, const std::vector<MeMessage>& history,
                                const std::vector<MeStep>& turn_steps, const std::vector<std::string>& nudges,
                                bool chinese) {
    json::Array tail;
    if (!turn_steps.empty()) {
        MeMessage transcript;
        transcript.steps = turn_steps;
        tail.push_back(chat_message("assistant", json::Value(render_steps(transcript, turn_output_chars))));
        tail.push_back(chat_message("user", json::Value(chinese ? continue_zh : continue_en)));
    }
    if (!nudges.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < nudges.size(); ++i) {
            if (i) joined += "\n\n";
            joined += nudges[i];
        }
        tail.push_back(chat_message("user", json::Value(std::move(joined))));
    }
    std::size_t tail_weight = 0;
    for (const auto& m : tail) tail_weight += message_weight(m);
    const std::size_t remaining = message_budget > tail_weight ? message_budget - tail_weight : 0;

    json::Array taken;
    std::size_t used = 0;
    const std::size_t oldest = history.size() > history_window ? history.size() - history_window : 0;
    for (std::size_t i = history.size(); i-- > oldest;) {
        const MeMessage& m = history[i];
        json::Value candidate;
        if (m.role == "assistant") {
            std::string rendered = render_steps(m, history_output_chars);
            if (core::text::trim(rendered).empty()) continue;
            candidate = chat_message("assistant", json::Value(std::move(rendered)));
        } else if (m.role == "user" && m.images.empty()) {
            std::string_view text = core::text::trim(m.content);
            if (text.empty()) continue;
            candidate = chat_message("user", json::Value(text));
        } else if (m.role == "user") {
            std::string_view text = core::text::trim(m.content);
            json::Array parts;
            parts.push_back(text_part(text.empty() ? std::string_view(chinese ? "（见图）" : "(see image)") : text));
            for (const auto& image : m.images) parts.push_back(image_part(image));
            candidate = chat_message("user", json::Value(std::move(parts)));
        } else {
            continue;
        }
        std::size_t size = message_weight(candidate);
        if (!taken.empty() && used + size > remaining) break;
        used += size;
        taken.push_back(std::move(candidate));
    }
    std::reverse(taken.begin(), taken.end());

    json::Array out;
    out.reserve(1 + taken.size() + tail.size());
    out.push_back(chat_message("system", json::Value(system_prompt)));
    for (auto& m : taken) out.push_back(std::move(m));
    for (auto& m : tail) out.push_back(std::move(m));
    return out;
}

std::optional<std::string> answer_delta_of(const json::Value& chunk) {
    for (auto pointer : {"/choices/0/delta/content", "/choices/0/message/content"}) {
        std::string text = json_text(chunk.pointer(pointer));
        if (!text.empty()) return text;
    }
    const auto* type = chunk.get_string("type");
    if (type && *type == "content_block_delta") {
        const json::Value* delta_type = chunk.pointer("/delta/type");
        std::string_view dt = delta_type && delta_type->is_string() ? std::string_view(delta_type->as_string()) : "";
        if (dt.find("thinking") == std::string_view::npos) {
            const json::Value* text = chunk.pointer("/delta/text");
            if (text && text->is_string() && !text->as_string().empty()) return text->as_string();
        }
    }
    return std::nullopt;
}

}  // namespace vorn::agent
