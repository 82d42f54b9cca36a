#include "adapters/common/command_mode.hpp"

#include <array>
#include <utility>

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"

namespace vorn::adapters::common {

namespace json = core::json;

namespace {

constexpr std::string_view target = "vorn_lib::command_mode";
constexpr std::string_view fence = "```";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& parts) {
    for (auto p : parts)
        if (contains(s, p)) return true;
    return false;
}

bool is_shell_info(std::string_view info) {
    std::string lowered = core::text::ascii_lower(core::text::trim(info));
    return lowered == "sh" || lowered == "zsh" || lowered == "bash" || lowered == "shell";
}

bool names_shell(std::string_view name) {
    std::string lowered = core::text::ascii_lower(name);
    return contains(lowered, "shell") || contains(lowered, "exec");
}

}  // namespace

bool request_has_tools(std::string_view body) {
    auto tools = json::top_level_member(body, "tools");
    return tools && tools->is_array() && !tools->as_array().empty();
}

bool error_says_tools_unsupported(std::string_view text) {
    std::string lower = core::text::ascii_lower(text);
    static constexpr std::array<std::string_view, 7> direct = {
        "tool_choice", "function calling", "function_calling", "function call", "tools parameter", "tool use", "tool_use"};
    static constexpr std::array<std::string_view, 9> refusals = {
        "not support",     "unsupported",   "does not support", "don't support",    "do not support",
        "not available",   "is not supported", "aren't supported", "are not supported"};
    bool a = contains_any(lower, direct) || (contains(lower, "\"tools\"") && contains(lower, "support")) ||
             (contains(lower, "tools") && contains_any(lower, refusals));
    static constexpr std::array<std::string_view, 4> subjects = {"工具", "函数调用", "function", "tools"};
    bool b = contains(text, "不支持") && contains_any(text, subjects);
    return a || b;
}

std::string pick_shell_tool(const std::set<std::string>& declared, const std::set<std::string>& custom) {
    static constexpr std::array<std::string_view, 5> candidates = {"shell_command", "exec_command", "shell", "exec",
                                                                   "local_shell"};
    for (auto c : candidates) {
        std::string name(c);
        if (declared.contains(name) || custom.contains(name)) return name;
    }
    for (const auto& n : declared)
        if (names_shell(n)) return n;
    for (const auto& n : custom)
        if (names_shell(n)) return n;
    return std::string(default_shell_tool);
}

std::string command_mode_prompt(std::string_view t) {
    std::string p;
    p += "你当前运行在 VORN 命令模式：上游模型不支持原生 function calling / tools。\n";
    p += "需要执行 shell 时，请单独输出一行结构化标记（不要用其它工具协议）：\n";
    p += command_open_marker;
    p += "{\"name\":\"";
    p += t;
    p += "\",\"arguments\":{\"command\":\"你的命令\"}}";
    p += command_close_marker;
    p += '\n';
    p += "也可退而求其次用 ```bash 代码围栏。不要假装已经执行成功；等客户端回传结果后再继续。\n";
    p += "You are in VORN command mode (no native function calling). To run shell, emit one line:\n";
    p += command_open_marker;
    p += "{\"name\":\"";
    p += t;
    p += "\",\"arguments\":{\"command\":\"...\"}}";
    p += command_close_marker;
    p += '\n';
    p += "Fallback: a ```bash fenced block. Do not claim success before the client returns output.";
    return p;
}

core::Result<std::string> downgrade_to_command_mode(std::string_view body, std::string_view shell_tool) {
    json::Value root = json::Value::object();
    if (!body.empty()) {
        auto parsed = json::parse_value(body);
        if (!parsed) return std::unexpected(parsed.error());
        if (!parsed->is_object()) return std::string(body);
        root = std::move(*parsed);
    }
    root.erase("tools");
    root.erase("tool_choice");
    std::string prompt = command_mode_prompt(shell_tool);
    auto system_message = [&] { return json::Value(json::Object{{"role", "system"}, {"content", json::Value(prompt)}}); };
    json::Value* messages = root.find("messages");
    if (!messages || !messages->is_array()) {
        root.set("messages", json::Value(json::Array{system_message()}));
    } else if (messages->as_array().empty()) {
        messages->as_array().push_back(system_message());
    } else {
        json::Value& first = messages->as_array().front();
        const std::string* role = first.get_string("role");
        if (role && *role == "system") {
            const json::Value* old = first.find("content");
            if (old && old->is_string() && !old->as_string().empty())
                first.set("content", json::Value(old->as_string() + "\n\n" + prompt));
            else
                first.set("content", json::Value(prompt));
        } else {
            auto& list = messages->as_array();
            list.insert(list.begin(), system_message());
        }
    }
    core::log::info(target, "已将 Chat 请求降级为命令模式（去掉 tools，注入约定提示）", {{"shell_tool", shell_tool}});
    return json::write(root, json::Style::Sorted);
}

std::vector<CommandCall> parse_command_blocks(std::string_view text) {
    std::vector<CommandCall> calls;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = text.find(command_open_marker, pos);
        if (open == std::string_view::npos) break;
        std::size_t inner = open + command_open_marker.size();
        std::size_t close = text.find(command_close_marker, inner);
        if (close == std::string_view::npos) break;
        pos = close + command_close_marker.size();
        std::string_view payload = core::text::trim(text.substr(inner, close - inner));
        auto parsed = json::parse(payload);
        if (!parsed) {
            core::log::warn(target, "命令模式标记内 JSON 无法解析，已跳过", {{"payload", payload}});
            continue;
        }
        CommandCall call;
        call.name = std::string(default_shell_tool);
        if (const std::string* n = parsed->get_string("name")) {
            std::string_view trimmed = core::text::trim(*n);
            if (!trimmed.empty()) call.name = std::string(trimmed);
        }
        if (const json::Value* args = parsed->find("arguments")) {
            call.arguments = args->is_string() ? args->as_string() : json::write(*args, json::Style::Sorted);
        } else if (parsed->find("command") || parsed->find("cmd")) {
            call.arguments = json::write(*parsed, json::Style::Sorted);
        } else {
            call.arguments = "{}";
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<CommandCall> parse_shell_fences(std::string_view text) {
    std::vector<CommandCall> calls;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = text.find(fence, pos);
        if (open == std::string_view::npos) break;
        std::size_t info_start = open + fence.size();
        std::size_t nl = text.find('\n', info_start);
        if (nl == std::string_view::npos) break;
        if (is_shell_info(text.substr(info_start, nl - info_start))) {
            std::size_t close = text.find(fence, nl + 1);
            if (close == std::string_view::npos) break;
            std::string_view body = core::text::trim(text.substr(nl + 1, close - nl - 1));
            if (!body.empty())
                calls.push_back({std::string(default_shell_tool),
                                 json::write(json::Value(json::Object{{"command", json::Value(body)}}))});
            pos = close + fence.size();
        } else {
            std::size_t close = text.find(fence, info_start);
            if (close == std::string_view::npos) break;
            pos = close + fence.size();
        }
    }
    return calls;
}

std::string strip_command_markup(std::string_view text) {
    // Pass one: marked blocks.
    std::string first;
    first.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t open = text.find(command_open_marker, pos);
        if (open == std::string_view::npos) {
            first.append(text.substr(pos));
            break;
        }
        first.append(text.substr(pos, open - pos));
        std::size_t inner = open + command_open_marker.size();
        std::size_t close = text.find(command_close_marker, inner);
        if (close == std::string_view::npos) {
            first.append(text.substr(inner));
            break;
        }
        pos = close + command_close_marker.size();
    }
    // Pass two: shell fenced blocks.
    std::string_view s = first;
    std::string out;
    out.reserve(s.size());
    pos = 0;
    while (true) {
        std::size_t open = s.find(fence, pos);
        if (open == std::string_view::npos) {
            out.append(s.substr(pos));
            break;
        }
        out.append(s.substr(pos, open - pos));
        std::size_t info_start = open + fence.size();
        std::size_t nl = s.find('\n', info_start);
        if (nl == std::string_view::npos) {
            out.append(s.substr(open));
            break;
        }
        std::size_t close = s.find(fence, nl + 1);
        if (close == std::string_view::npos) {
            out.append(s.substr(open));
            break;
        }
        std::size_t end = close + fence.size();
        if (!is_shell_info(s.substr(info_start, nl - info_start))) out.append(s.substr(open, end - open));
        pos = end;
    }
    return out;
}

std::vector<core::json::Value> command_mode_calls(const std::vector<CommandCall>& calls, std::string_view default_tool,
                                                 std::string_view prefix, std::size_t first) {
    std::vector<core::json::Value> items;
    items.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const CommandCall& c = calls[i];
        std::string call_id = std::string(prefix) + "_cmd_" + std::to_string(first + i);
        std::string id = "fc_" + call_id;
        // Keys in ascending order.
        items.emplace_back(json::Object{
            {"arguments", json::Value(c.arguments)},
            {"call_id", json::Value(std::move(call_id))},
            {"id", json::Value(std::move(id))},
            {"name", json::Value(c.name.empty() ? std::string(default_tool) : c.name)},
            {"status", "completed"},
            {"type", "function_call"},
        });
    }
    return items;
}

CommandModeAnswer convert_command_mode_answer(std::string_view text, std::string_view prefix, std::string_view shell_tool) {
    std::vector<CommandCall> calls = parse_command_blocks(text);
    if (calls.empty()) calls = parse_shell_fences(text);
    // The convention's own tool name stands for the client's shell tool.
    for (CommandCall& c : calls)
        if (c.name == default_shell_tool) c.name.clear();
    CommandModeAnswer answer;
    answer.items = command_mode_calls(calls, shell_tool, prefix, 0);
    std::string_view rest_view;
    std::string stripped = strip_command_markup(text);
    rest_view = core::text::trim(stripped);
    if (rest_view.empty())
        answer.text = std::string(command_mode_notice);
    else if (rest_view.starts_with(command_mode_notice))
        answer.text = std::string(rest_view);
    else
        answer.text.append(command_mode_notice).append("\n").append(rest_view);
    return answer;
}

}  // namespace vorn::adapters::common
