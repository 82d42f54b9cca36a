// The program's own scheme: which requests get a file, and which a 404.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/app_pages.hpp"
#include "support/temp_home.hpp"
#include "webui/front_end.hpp"

namespace vorn::desktop {
namespace {

// No folder is given here, so the embedded tree alone answers. The rows fix the rules: "?x=1#top"
// is dropped before the lookup, "/" has an answer, names are case sensitive, and another host or
// scheme gets a 404 even for a path that exists.
TEST(DesktopPages, EmbeddedTreeByExactPath) {
    const webui::FrontEndTree& tree = webui::embedded_front_end();
    struct Row {
        std::string_view uri;
        int status;
    } rows[] = {
        {"vorn-app://localhost/index.html", 200},
        {"vorn-app://localhost/index.html?x=1#top", 200},
        {"vorn-app://localhost/", 200},
        {"vorn-app://localhost/missing.js", 404},
        {"vorn-app://localhost/INDEX.HTML", 404},
        {"vorn-app://elsewhere/index.html", 404},
        {"http://localhost/index.html", 404},
    };
    for (const Row& row : rows) EXPECT_EQ(answer_app_request(tree, std::nullopt, row.uri).status, row.status) << row.uri;
    PageAnswer page = answer_app_request(tree, std::nullopt, "vorn-app://localhost/index.html");
    EXPECT_TRUE(page.content_type.starts_with("text/html")) << page.content_type;
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_TRUE(is_app_uri("vorn-app://localhost/x"));
    // The host has to end where "localhost" ends; a bare prefix test would accept this one.
    EXPECT_FALSE(is_app_uri("vorn-app://localhostx/"));
}

// The body "<html>" for "/" is exactly what is written to disk here, which shows that a given
// folder answers in place of the embedded tree.
TEST(DesktopPages, FolderServesOnlyFilesBelowIt) {
    test::TempHome home;
    auto folder = home.path() / "pages";
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "index.html") << "<html>";
    std::ofstream(folder / "sub" / "a.js") << "x";
    // This file exists one level above the folder, so a 404 for it means a refusal and not a
    // missing file.
    std::ofstream(home.path() / "secret.txt") << "secret";
    const webui::FrontEndTree& tree = webui::embedded_front_end();
    EXPECT_EQ(answer_app_request(tree, folder, "vorn-app://localhost/").body, "<html>");
    PageAnswer script = answer_app_request(tree, folder, "vorn-app://localhost/sub/a.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_TRUE(script.content_type.starts_with("text/javascript"));
    // The second path goes down one level and up two, ending at the same outside file as the
    // first. A directory is no page either.
    for (std::string_view uri : {"vorn-app://localhost/../secret.txt", "vorn-app://localhost/sub/../../secret.txt",
                                 "vorn-app://localhost/sub", "vorn-app://localhost/nothing.html"}) {
        EXPECT_EQ(answer_app_request(tree, folder, uri).status, 404) << uri;
    }
}

}  // namespace
}  // namespace vorn::desktop
