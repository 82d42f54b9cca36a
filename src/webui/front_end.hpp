#pragma once
// The embedded browser front end: a read-only file tree built into the program, and the
// router fallback that serves it.
//
// The tree is generated at build time by `vorn-embed-files` (src/webui/embed/) from a folder:
// every regular file with its path relative to that folder ("/" separators), its bytes and its
// content type, plus the Content-Security-Policy the front end is served under, which allows
// the inline styles of the tree's top-level HTML pages by their SHA-256. Files are served
// straight from the program image.

#include <optional>
#include <span>
#include <string_view>

#include "core/http/server.hpp"

namespace vorn::webui {

struct EmbeddedFile {
    std::string_view path;          // "index.html", "assets/app-1a2b3c.js"
    std::string_view bytes;
    std::string_view content_type;  // by extension, as front_end_content_type gives it
};

struct FrontEndTree {
    std::span<const EmbeddedFile> files;
    std::string_view content_security_policy;
};

// The front end built into this program (generated from web/ at build time).
const FrontEndTree& embedded_front_end();

struct FrontEndFile {
    std::string_view bytes;
    std::string_view content_type;
};

// The file a request path names: leading "/" removed ("index.html" when nothing remains),
// compared component by component (empty components ignored) and exactly; a folder never
// matches.
std::optional<FrontEndFile> find_front_end_file(const FrontEndTree& tree, std::string_view path);

// The fallback of the web interface's router, for any method: the named file (200), else a
// 404 "404 Not Found" for a path with an extension, else the start page. Every answer carries
// "X-Content-Type-Options: nosniff" and the tree's Content-Security-Policy. The path is used as
// sent (no percent-decoding; the query is not part of it).
core::http::Response serve_front_end_file(const FrontEndTree& tree, std::string_view path);

}  // namespace vorn::webui
