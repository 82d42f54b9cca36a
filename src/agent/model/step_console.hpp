#pragma once
// The console form of a step event, for runs without a window.

#include <string>

#include "agent/state/records.hpp"

namespace vorn::agent {

// What the console shows for an event:
//   "running": "\n", then "› <text>\n" when there is a text, then "$ <command>\n";
//   "ran":     "✓ exit <code or ?>[ timeout]\n";
//   "delta":   "\r… <first 120 characters, line feeds as spaces>" (no line feed: the line is
//              rewritten in place as the answer grows);
//   "thinking": "… <text>\n" when there is a text;
//   any other kind: nothing.
std::string console_step_text(const StepEvent& event);

// Writes console_step_text to standard error at once (unbuffered).
void emit_step_to_console(const StepEvent& event);

}  // namespace vorn::agent
