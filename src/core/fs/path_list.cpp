/*
 * Turns a list of paths into newline-ended lines and back, treating no file and an empty list
 * alike.
 */
#include "core/fs/path_list.hpp"

#include <string_view>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"

namespace vorn::core::fs {

std::vector<std::string> read_path_list(const std::filesystem::path& file) {
    std::vector<std::string> out;
    auto text = read_file_if_exists(file);
    if (!text || !*text) return out;
    std::string_view rest = **text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline takes all that is left, so "a\n\nb" gives "a" and "b" and
        // the loop ends.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!line.empty()) out.emplace_back(line);
    }
    return out;
}

core::Status write_path_list(const std::filesystem::path& file, const std::vector<std::string>& paths) {
    if (paths.empty()) return remove_file(file);
    std::string text;
    for (const auto& p : paths) text += p + "\n";
    return write_atomic(file, text);
}

}  // namespace vorn::core::fs
