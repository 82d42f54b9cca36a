#include "agent/model/step_console.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/text/utf8.hpp"

namespace vorn::agent {

std::string console_step_text(const StepEvent& e) {
    if (e.kind == "running") {
        std::string out = "\n";
        if (!e.text.empty()) out += "› " + e.text + "\n";
        out += "$ " + e.command + "\n";
        return out;
    }
    if (e.kind == "ran") {
        std::string code = e.exit_code ? std::to_string(*e.exit_code) : std::string("?");
        return "✓ exit " + code + (e.timed_out ? " timeout" : "") + "\n";
    }
    if (e.kind == "delta") {
        std::string line(core::text::first_scalars(e.text, 120));
        for (char& c : line)
            if (c == '\n') c = ' ';
        return "\r… " + line;
    }
    if (e.kind == "thinking") return e.text.empty() ? std::string() : "… " + e.text + "\n";
    return {};
}

void emit_step_to_console(const StepEvent& event) {
    std::string text = console_step_text(event);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace vorn::agent
