#include "webui/front_end.hpp"

#include <string>

#include "webui/content_type.hpp"

namespace vorn::webui {

namespace {

// The request path's non-empty components joined by "/" ("assets//app.js" -> "assets/app.js").
std::string joined_components(std::string_view path) {
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        auto end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        if (end > i) {
            if (!out.empty()) out += '/';
            out.append(path.substr(i, end - i));
        }
        i = end + 1;
    }
    return out;
}

core::http::Response front_end_answer(const FrontEndTree& tree, int status, std::string_view body,
                                      std::string_view content_type) {
    core::http::Response res;
    res.status = status;
    res.headers.add("content-type", content_type);
    res.headers.add("x-content-type-options", "nosniff");
    res.headers.add("content-security-policy", tree.content_security_policy);
    res.body = std::string(body);
    return res;
}

}  // namespace

std::optional<FrontEndFile> find_front_end_file(const FrontEndTree& tree, std::string_view path) {
    std::string wanted = joined_components(path);
    if (wanted.empty()) wanted = "index.html";
    for (const auto& f : tree.files)
        if (f.path == wanted) return FrontEndFile{f.bytes, f.content_type};
    return std::nullopt;
}

core::http::Response serve_front_end_file(const FrontEndTree& tree, std::string_view path) {
    if (path.empty()) path = "/";
    if (auto file = find_front_end_file(tree, path)) return front_end_answer(tree, 200, file->bytes, file->content_type);
    auto not_found = [&] { return front_end_answer(tree, 404, "404 Not Found", "text/plain; charset=utf-8"); };
    if (path_extension(path)) return not_found();
    if (auto start = find_front_end_file(tree, "index.html"))
        return front_end_answer(tree, 200, start->bytes, "text/html; charset=utf-8");
    return not_found();
}

}  // namespace vorn::webui
