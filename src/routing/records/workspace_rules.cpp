#include "routing/records/workspace_rules.hpp"

#include <algorithm>

#include "core/text/text.hpp"

namespace vorn::routing {

namespace text = core::text;

const std::string_view default_rules_text =
    "用用户本次消息的语言回复。\n"
    "只做当前要求的事；要扩大范围时先说明。\n"
    "先查已有材料再动手。不知道就说明不知道，不要编造文件、接口、数据或已经完成的结果。\n"
    "声称完成前先核对自己做过的改动；核不出就标明未核实。\n"
    "未经明确要求，不要提交、推送、删除，也不要向外发送消息。\n";

const std::string_view builtin_inject_template =
    "[VORN 文档习惯]\n"
    "适用范围：仅当本次会改代码或项目结构时维护下列文档；打开网页、查资料、读写用户点名的文件等任务不要被文档门禁打断。\n"
    "开干：若会改代码，先读下列文档；不存在可边做边补，不要只宣布「先建文档」就结束本轮。\n"
    "收工：若本次改动了代码/结构，总结前用写入工具把变动写回下列文档。\n"
    "{docs}";

std::vector<DocHabit> default_doc_habits() {
    return {DocHabit{true, "AGENTS.md", ""}, DocHabit{true, "docs/MAP.md", ""}};
}

WorkspaceRules default_workspace_rules() {
    WorkspaceRules r;
    r.rules_text = std::string(default_rules_text);
    r.doc_habits = default_doc_habits();
    return r;
}

void normalize_workspace_rules(WorkspaceRules& r) {
    // Legacy map document.
    std::string_view legacy_path = text::trim(r.map_doc_path);
    if (r.map_doc_enabled || !legacy_path.empty()) {
        std::string path = legacy_path.empty() ? std::string("docs/MAP.md") : std::string(legacy_path);
        auto found = std::find_if(r.doc_habits.begin(), r.doc_habits.end(),
                                  [&](const DocHabit& h) { return text::ascii_iequals(h.path, path); });
        if (found != r.doc_habits.end()) {
            if (r.map_doc_enabled) found->enabled = true;
        } else {
            r.doc_habits.push_back(DocHabit{r.map_doc_enabled, std::move(path), ""});
        }
    }
    r.map_doc_enabled = false;
    r.map_doc_path.clear();

    for (auto& h : r.doc_habits) {
        h.path = std::string(text::trim(h.path));
        h.note = std::string(text::trim(h.note));
    }
    std::erase_if(r.doc_habits, [](const DocHabit& h) { return h.path.empty(); });

    if (r.doc_habits.empty()) {
        r.doc_habits = default_doc_habits();
    } else {
        auto agents = std::find_if(r.doc_habits.begin(), r.doc_habits.end(),
                                   [](const DocHabit& h) { return text::ascii_iequals(h.path, "AGENTS.md"); });
        if (agents != r.doc_habits.end()) {
            std::rotate(r.doc_habits.begin(), agents, agents + 1);
        } else {
            r.doc_habits.insert(r.doc_habits.begin(), DocHabit{false, "AGENTS.md", ""});
        }
    }

    r.notify_webhook = std::string(text::trim(r.notify_webhook));
    r.inject_template = std::string(text::trim(r.inject_template));
    if (r.inject_template == builtin_inject_template) r.inject_template.clear();
}

}  // namespace vorn::routing
