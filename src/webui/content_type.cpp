#include "webui/content_type.hpp"

#include <array>
#include <utility>

namespace vorn::webui {

std::optional<std::string_view> path_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return last.substr(dot + 1);
}

std::string_view front_end_content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> table{{
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff2"},
        {"woff2", "font/woff2"},
    }};
    if (auto ext = path_extension(path)) {
        for (const auto& [e, type] : table)
            if (e == *ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace vorn::webui
