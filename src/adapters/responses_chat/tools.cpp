#include "adapters/responses_chat/tools.hpp"

#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"

namespace vorn::adapters::responses_chat {

namespace json = core::json;

namespace {

constexpr std::string_view target = "vorn_lib::openai_responses_adapter";

const json::Value* lookup(const json::Value& v, std::string_view key) {
    return key.find('/') != std::string_view::npos ? v.pointer(key) : v.find(key);
}

json::Value object_schema_without_properties() {
    return json::Value(json::Object{{"type", "object"}, {"properties", json::Value::object()}});
}

json::Value chat_function(std::string name, json::Value description, json::Value parameters) {
    return json::Value(json::Object{
        {"type", "function"},
        {"function", json::Value(json::Object{{"name", json::Value(std::move(name))},
                                              {"description", std::move(description)},
                                              {"parameters", std::move(parameters)}})},
    });
}

// Appends a converted tool under `upstream` unless that name is already given to the same
// client tool (a duplicate, skipped without trace). Records the name mapping only for a tool
// that is appended. Returns whether it was appended.
bool commit_tool(ToolConversion& conv, json::Value chat_tool, const std::string& client, const FlatName& flat) {
    const std::string& upstream = flat.name;
    if (conv.used.contains(upstream)) return false;
    for (const std::string& taken : flat.collided)
        core::log::warn(target, "展平名碰撞，改用带序号的唯一上游名", {{"tool", client}, {"collided", taken}});
    ResponsesRequestContext& ctx = conv.ctx;
    if (auto it = ctx.client_to_upstream.find(client); it != ctx.client_to_upstream.end() && it->second != upstream) {
        core::log::warn(target, "同名工具出现在多个 namespace，历史工具名改写将保守跳过", {{"tool", client}});
        ctx.ambiguous_names.insert(client);
    }
    if (upstream != client) {
        if (json::Value* fn = chat_tool.find("function"); fn && fn->is_object()) fn->set("name", json::Value(upstream));
        ctx.upstream_to_client[upstream] = client;
        ctx.client_to_upstream.try_emplace(client, upstream);
    }
    conv.used.emplace(upstream, client);
    ctx.declared_tools.insert(upstream);
    conv.tools.push_back(std::move(chat_tool));
    return true;
}

}  // namespace

std::optional<std::string> first_nonblank_string(const json::Value& v, std::string_view first, std::string_view second) {
    for (std::string_view key : {first, second}) {
        const json::Value* found = lookup(v, key);
        if (!found || !found->is_string()) continue;
        std::string_view trimmed = core::text::trim(found->as_string());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<json::Value> function_tool_to_chat(const json::Value& tool) {
    auto name = first_nonblank_string(tool, "name", "/function/name");
    if (!name) return std::nullopt;
    json::Value description = "";
    if (const json::Value* d = tool.find("description"))
        description = *d;
    else if (const json::Value* d2 = tool.pointer("/function/description"))
        description = *d2;
    json::Value parameters;
    if (const json::Value* p = tool.find("parameters"))
        parameters = *p;
    else if (const json::Value* p2 = tool.find("input_schema"))
        parameters = *p2;
    else if (const json::Value* p3 = tool.pointer("/function/parameters"))
        parameters = *p3;
    else
        parameters = object_schema_without_properties();
    return chat_function(std::move(*name), std::move(description), std::move(parameters));
}

std::optional<std::pair<std::string, json::Value>> custom_tool_to_function(const json::Value& tool) {
    auto name = first_nonblank_string(tool, "name", "/function/name");
    if (!name) return std::nullopt;
    std::string description;
    if (const std::string* d = tool.get_string("description"); d && !d->empty()) {
        description += *d;
        description += "\n\n";
    }
    description += "Original tool definition:\n";
    json::write_to(description, tool, json::Style::Sorted);
    json::Value parameters(json::Object{
        {"type", "object"},
        {"properties",
         json::Value(json::Object{{"input", json::Value(json::Object{
                                                {"type", "string"},
                                                {"description", "Raw string input for the original custom tool."}})}})},
        {"required", json::Value(json::Array{"input"})},
    });
    json::Value chat = chat_function(*name, json::Value(std::move(description)), std::move(parameters));
    return std::pair{std::move(*name), std::move(chat)};
}

FlatName flatten_tool_name(std::string_view client_name, std::optional<std::string_view> ns,
                           const ToolConversion& conv) {
    std::string client(client_name);
    std::string base = ns ? std::string(*ns) + "__" + client : client;
    FlatName flat;
    std::string& candidate = flat.name;
    candidate = base;
    unsigned counter = 2;
    while (true) {
        const std::string* owner = nullptr;
        if (auto it = conv.ctx.upstream_to_client.find(candidate); it != conv.ctx.upstream_to_client.end())
            owner = &it->second;
        else if (auto u = conv.used.find(candidate); u != conv.used.end())
            owner = &u->second;
        if (!owner || *owner == client) break;
        flat.collided.push_back(candidate);
        candidate = base + "__" + std::to_string(counter++);
    }
    return flat;
}

std::string upstream_name_for(std::string_view client_name, const ResponsesRequestContext& ctx) {
    std::string name(client_name);
    if (name.empty() || ctx.upstream_to_client.empty()) return name;
    if (ctx.ambiguous_names.contains(name)) return name;
    // A client name with its own flattened name takes it, even when the same text is also an
    // upstream name of another tool (a top-level "a__b" beside a namespace "a" with "b").
    if (auto it = ctx.client_to_upstream.find(name); it != ctx.client_to_upstream.end()) return it->second;
    return name;
}

void convert_responses_tool(const json::Value& tool, std::optional<std::string_view> ns, ToolConversion& conv) {
    const std::string* type_text = tool.get_string("type");
    std::string_view type = type_text ? std::string_view(*type_text) : std::string_view("unknown");

    if (type == "custom") {
        auto converted = custom_tool_to_function(tool);
        if (!converted) return;
        FlatName flat = flatten_tool_name(converted->first, ns, conv);
        if (commit_tool(conv, std::move(converted->second), converted->first, flat))
            conv.ctx.custom_tools.insert(flat.name);
        return;
    }
    if (type == "function") {
        auto chat = function_tool_to_chat(tool);
        if (!chat) return;
        std::string client = chat->pointer("/function/name")->as_string();
        FlatName flat = flatten_tool_name(client, ns, conv);
        if (flat.name.empty()) return;
        commit_tool(conv, std::move(*chat), client, flat);
        return;
    }
    if (type == "namespace") {
        std::string own = "namespace";
        if (const std::string* n = tool.get_string("name"); n && !core::text::trim(*n).empty()) own = *n;
        std::string full = ns ? std::string(*ns) + "__" + own : own;
        const json::Value* members = tool.find("tools");
        if (!members) members = tool.find("children");
        if (members && members->is_array())
            for (const json::Value& member : members->as_array()) convert_responses_tool(member, full, conv);
        return;
    }
    if (type == "tool_search") {
        if (conv.used.contains("tool_search")) return;
        const json::Value* d = tool.find("description");
        const json::Value* p = tool.find("parameters");
        json::Value parameters =
            p ? *p
              : json::Value(json::Object{
                    {"type", "object"},
                    {"properties", json::Value(json::Object{{"query", json::Value(json::Object{{"type", "string"}})}})},
                    {"required", json::Value(json::Array{"query"})},
                });
        json::Value chat = chat_function("tool_search", d ? *d : json::Value("Search and load tools for the current task."),
                                         std::move(parameters));
        conv.used.emplace("tool_search", "tool_search");
        conv.ctx.declared_tools.insert("tool_search");
        conv.tools.push_back(std::move(chat));
        return;
    }
    // Any other type: treated as a function tool when it has a name and a schema; the
    // provider-hosted tools (which the client runs itself) have none and are skipped.
    auto name = first_nonblank_string(tool, "name", "/function/name");
    bool has_schema = tool.find("parameters") || tool.find("input_schema") || tool.pointer("/function/parameters");
    if (!name || !has_schema) {
        core::log::warn(target, "跳过无 schema 的未识别工具类型（hosted 工具由客户端自管）", {{"tool_type", type}});
        return;
    }
    auto chat = function_tool_to_chat(tool);
    if (!chat) return;
    FlatName flat = flatten_tool_name(*name, ns, conv);
    if (conv.used.contains(flat.name)) return;
    core::log::warn(target, "未识别的 Responses 工具类型已降级为 function",
             {{"tool_type", type}, {"tool_name", flat.name}});
    commit_tool(conv, std::move(*chat), *name, flat);
}

bool collect_history_tools(const json::Value& input, ToolConversion& conv) {
    bool found = false;
    if (const json::Object* o = input.if_object()) {
        if (const std::string* type = input.get_string("type"); type && (*type == "tool_search_output" || *type == "additional_tools")) {
            if (const json::Value* tools = input.find("tools"); tools && tools->is_array()) {
                for (const json::Value& t : tools->as_array()) convert_responses_tool(t, std::nullopt, conv);
                found = true;
            }
        }
        for (const auto& m : *o)
            if (collect_history_tools(m.value, conv)) found = true;
    } else if (const json::Array* a = input.if_array()) {
        for (const json::Value& e : *a)
            if (collect_history_tools(e, conv)) found = true;
    }
    return found;
}

}  // namespace vorn::adapters::responses_chat
