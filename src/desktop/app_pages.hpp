#pragma once
// The program's own pages: the scheme they come from, how a request of it is answered, and
// the script that gives each page its bridge to the program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::webui {
struct FrontEndTree;
}

namespace vorn::desktop {

inline constexpr std::string_view app_scheme = "vorn-app";
inline constexpr std::string_view app_origin = "vorn-app://localhost/";

struct PageAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Answers a request of the program's scheme: the file of the embedded tree the path names
// exactly, else 404; with `folder` (Debug builds) the regular file below it instead (no "." or
// ".." components). A URI of another host or scheme is 404. The query and fragment are not
// part of the path.
PageAnswer answer_app_request(const webui::FrontEndTree& tree, const std::optional<std::filesystem::path>& folder,
                              std::string_view uri);

// Whether an address is the program's own content.
bool is_app_uri(std::string_view uri);

// The script injected at document start into the top frame of a window's pages: it defines
// `window.vornDesktop` for the window `label`.
std::string bridge_script(std::string_view label);

}  // namespace vorn::desktop
