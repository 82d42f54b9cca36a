// The embedded front end: the generator's tree (a test tree embedded the same way as the real
// one), the fallback's answers, content types and the policy headers.

#include "core/crypto/crypto.hpp"
#include "webui/content_type.hpp"
#include "webui/front_end.hpp"
#include "webui_fixture.hpp"

namespace vorn::test {

const webui::FrontEndTree& test_front_end_tree();  // generated from tests/webui/front_end_tree

namespace {

std::string inline_style(std::string_view html) {
    auto open = html.find("<style>");
    auto close = html.find("</style>");
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    return std::string(html.substr(open + 7, close - open - 7));
}

std::string file_bytes(const webui::FrontEndTree& tree, std::string_view path) {
    auto f = webui::find_front_end_file(tree, path);
    return f ? std::string(f->bytes) : std::string();
}

TEST(FrontEndTree, GeneratorKeepsPathsBytesAndTypes) {
    const auto& tree = test_front_end_tree();
    std::vector<std::string> paths;
    for (const auto& f : tree.files) paths.emplace_back(f.path);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_EQ(paths.size(), 18u);
    EXPECT_EQ(file_bytes(tree, "assets/logo.png"), std::string("\x89PNG\r\n\x1a\n\x00\x01", 10));
    EXPECT_EQ(file_bytes(tree, "assets/empty.js"), "");
    EXPECT_TRUE(webui::find_front_end_file(tree, "assets/empty.js").has_value());

    struct Row {
        const char* path;
        const char* type;
    };
    const std::vector<Row> rows = {
        {"index.html", "text/html; charset=utf-8"},
        {"assets/app.js", "text/javascript; charset=utf-8"},
        {"assets/app.mjs", "text/javascript; charset=utf-8"},
        {"assets/style.css", "text/css; charset=utf-8"},
        {"assets/data.json", "application/json; charset=utf-8"},
        {"assets/app.js.map", "application/json"},
        {"assets/logo.svg", "image/svg+xml"},
        {"assets/logo.png", "image/png"},
        {"assets/photo.jpg", "image/jpeg"},
        {"assets/photo.jpeg", "image/jpeg"},
        {"assets/pic.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"},
        {"assets/font.woff", "font/woff2"},
        {"assets/font.woff2", "font/woff2"},
        {"assets/notes.txt", "application/octet-stream"},
        {"assets/SHOUT.JS", "application/octet-stream"},
        {"LICENSE", "application/octet-stream"},
    };
    for (const auto& row : rows) {
        auto f = webui::find_front_end_file(tree, row.path);
        ASSERT_TRUE(f) << row.path;
        EXPECT_EQ(f->content_type, row.type) << row.path;
        EXPECT_EQ(webui::front_end_content_type(row.path), row.type) << row.path;
    }
    // Folders never match; components compare exactly, doubled "/" aside.
    EXPECT_FALSE(webui::find_front_end_file(tree, "assets"));
    EXPECT_FALSE(webui::find_front_end_file(tree, "/assets/"));
    EXPECT_FALSE(webui::find_front_end_file(tree, "assets/APP.js"));
    EXPECT_FALSE(webui::find_front_end_file(tree, "assets/../index.html"));
    EXPECT_TRUE(webui::find_front_end_file(tree, "//assets//app.js"));
    EXPECT_EQ(file_bytes(tree, "/"), file_bytes(tree, "index.html"));
}

TEST(FrontEndTree, PolicyAllowsExactlyTheInlineStyle) {
    for (const auto* tree : {&test_front_end_tree(), &webui::embedded_front_end()}) {
        std::string style = inline_style(file_bytes(*tree, "index.html"));
        ASSERT_FALSE(style.empty());
        std::string hash = "'sha256-" + core::crypto::base64(core::crypto::sha256(style)) + "'";
        EXPECT_EQ(tree->content_security_policy,
                  "default-src 'none'; script-src 'self'; style-src 'self' " + hash +
                      "; img-src 'self' data:; connect-src 'self'; font-src 'self'; base-uri 'none'; "
                      "form-action 'none'; frame-ancestors 'none'");
    }
}

TEST(FrontEndTree, EmbeddedBundleHasTheStartPageSkeleton) {
    const auto& tree = webui::embedded_front_end();
    std::string index = file_bytes(tree, "index.html");
    for (const char* part : {"<html lang=\"zh-CN\">", "<title>VORN WebUI - vo gateway</title>", "user-scalable=no",
                             "<div id=\"root\"></div>", "background:#070b14", "color:#edf7ff"})
        EXPECT_NE(index.find(part), std::string::npos) << part;
    // One module script and one style sheet under /assets/, both with crossorigin, both there.
    auto script = index.find("<script type=\"module\" crossorigin src=\"/assets/");
    auto sheet = index.find("<link rel=\"stylesheet\" crossorigin href=\"/assets/");
    ASSERT_NE(script, std::string::npos);
    ASSERT_NE(sheet, std::string::npos);
    auto attribute = [&](std::size_t from, std::string_view name) {
        auto at = index.find(name, from) + name.size();
        return index.substr(at, index.find('"', at) - at);
    };
    std::string src = attribute(script, "src=\"");
    std::string href = attribute(sheet, "href=\"");
    ASSERT_TRUE(webui::find_front_end_file(tree, src)) << src;
    ASSERT_TRUE(webui::find_front_end_file(tree, href)) << href;
    EXPECT_EQ(webui::find_front_end_file(tree, src)->content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(webui::find_front_end_file(tree, href)->content_type, "text/css; charset=utf-8");
}

class FrontEndTest : public WebUiTest {
protected:
    void SetUp() override {
        webui::WebUiOptions options;
        options.front_end = &test_front_end_tree();
        start(std::move(options));
    }
    RawResponse fetch(std::string method, std::string path) {
        Call c;
        c.method = std::move(method);
        c.path = std::move(path);
        c.content_type.reset();
        return call(c);
    }
};

TEST_F(FrontEndTest, FallbackAnswers) {
    const auto& tree = test_front_end_tree();
    const std::string index = file_bytes(tree, "index.html");
    struct Row {
        const char* method;
        const char* path;
        int status;
        std::string body;
        std::string type;
    };
    const std::vector<Row> rows = {
        {"GET", "/", 200, index, "text/html; charset=utf-8"},
        {"GET", "//", 200, index, "text/html; charset=utf-8"},
        {"GET", "/index.html?x=1", 200, index, "text/html; charset=utf-8"},
        {"GET", "/settings", 200, index, "text/html; charset=utf-8"},
        {"GET", "/settings/keys?tab=2", 200, index, "text/html; charset=utf-8"},
        {"GET", "/assets", 200, index, "text/html; charset=utf-8"},
        {"GET", "/.hidden", 200, index, "text/html; charset=utf-8"},
        {"POST", "/", 200, index, "text/html; charset=utf-8"},
        {"DELETE", "/anything", 200, index, "text/html; charset=utf-8"},
        {"GET", "/missing.js", 404, "404 Not Found", "text/plain; charset=utf-8"},
        {"GET", "/INDEX.HTML", 404, "404 Not Found", "text/plain; charset=utf-8"},
        {"GET", "/assets/%61pp.js", 404, "404 Not Found", "text/plain; charset=utf-8"},
        {"GET", "/assets/app.js", 200, file_bytes(tree, "assets/app.js"), "text/javascript; charset=utf-8"},
        {"GET", "/assets/photo.jpg", 200, file_bytes(tree, "assets/photo.jpg"), "image/jpeg"},
        {"GET", "/assets/logo.png", 200, file_bytes(tree, "assets/logo.png"), "image/png"},
        {"GET", "/LICENSE", 200, "license\n", "application/octet-stream"},
    };
    for (const auto& row : rows) {
        auto r = fetch(row.method, row.path);
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        EXPECT_EQ(r.headers.get_or("content-type", ""), row.type);
        EXPECT_EQ(r.headers.get_or("x-content-type-options", ""), "nosniff");
        EXPECT_EQ(r.headers.get_or("content-security-policy", ""), tree.content_security_policy);
        EXPECT_FALSE(r.headers.contains("cache-control"));
        EXPECT_FALSE(r.headers.contains("etag"));
    }
}

}  // namespace
}  // namespace vorn::test
