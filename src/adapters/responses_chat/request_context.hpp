#pragma once
// What the conversion of a Responses request leaves for the answer side of the same request.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn::adapters::responses_chat {

struct ResponsesRequestContext {
    // Stateful Responses fields the request carried and that were not forwarded, in order.
    std::vector<std::string> dropped_fields;
    // Upstream names of the tools converted from custom (free-form) tools.
    std::set<std::string> custom_tools;
    // Upstream tool name -> client tool name, for every tool whose names differ; a name that
    // is not a key is its own client name.
    std::map<std::string, std::string> upstream_to_client;
    // Client tool names that reach the upstream under more than one name.
    std::set<std::string> ambiguous_names;
    // The request declared tools ("tools" non-empty, or tool lists in its input).
    bool client_declared_tools = false;
    // Set by the gateway when it runs the request in command mode.
    bool command_mode = false;
    // Upstream names of every tool sent upstream (command mode picks the shell tool here).
    std::set<std::string> declared_tools;
    // Index of `upstream_to_client`: client name -> the first upstream name recorded for it.
    std::map<std::string, std::string> client_to_upstream;
};

}  // namespace vorn::adapters::responses_chat
