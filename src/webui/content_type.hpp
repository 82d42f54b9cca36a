#pragma once
// The content types of the front-end files, chosen by file extension. Shared by the embedding
// generator (which stores each file's type) and the file serving (which needs the extension
// rule for its 404s). No dependencies beyond the standard library.

#include <optional>
#include <string_view>

namespace vorn::webui {

// The extension of a path: the text after the last "." of its last "/"-separated component,
// when that "." is not the component's first character. "assets/app.js" -> "js";
// ".hidden", "assets", "a/b." -> "" for the last (empty extension), nothing for the others.
std::optional<std::string_view> path_extension(std::string_view path);

// The content type for a path's extension, compared exactly (upper-case extensions and paths
// without one are "application/octet-stream").
std::string_view front_end_content_type(std::string_view path);

}  // namespace vorn::webui
