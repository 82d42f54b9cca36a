#pragma once
// The agent's system prompt: who it is, where it works, which shell runs its commands and how
// it must answer, in Chinese or English.

#include <string>

namespace vorn::agent {

struct PromptInputs {
    bool chinese = true;
    std::string work_dir;
    std::string projects_dir;
    std::string config_dir;
    std::string place;          // describe_place's phrase
    std::string persona_block;  // the memory block
    std::string runtime_block;  // local facts, gateway runtime and matched skills
    bool bash = true;           // find_bash found one; the shell is "sh" otherwise
};

std::string system_prompt(const PromptInputs& in);

// The five lines on what the program takes over for each client, in the prompt's language.
std::string capability_text(bool chinese);

}  // namespace vorn::agent
