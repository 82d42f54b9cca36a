// The command route: the answer's shape, the dispatcher's failures, the peer it is given, and
// a command that goes on when its browser leaves.

#include <fstream>
#include <latch>

#include "webui_fixture.hpp"

namespace vorn::test {
namespace {

using Value = core::json::Value;
namespace asio = boost::asio;

// Answers the command "echo" with its arguments, "fail" with an error, "peer" with the peer's
// address, "throw" by throwing.
asio::awaitable<webui::CommandResult> test_dispatcher(commands::AppRuntime, std::string name, Value args,
                                                      http::Peer peer) {
    if (name == "echo") co_return args;
    if (name == "fail") co_return std::unexpected(std::string("命令失败：") + std::string(args.string_or("")));
    if (name == "peer") co_return Value(peer.address);
    if (name == "throw") throw std::runtime_error("broken");
    co_return std::unexpected("WebUI 不支持命令: " + name);
}

class InvokeTest : public WebUiTest {
protected:
    void SetUp() override {
        webui::WebUiOptions options;
        options.dispatcher = test_dispatcher;
        start(std::move(options));
        token = login("mint-proxy-tok");
        ASSERT_FALSE(token.empty());
    }
    std::string token;
};

TEST_F(InvokeTest, AnswersKeepOkDataErrorWithDataKeysAscending) {
    struct Row {
        std::string body;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {R"({"cmd":"echo","args":{"b":1,"a":{"d":2,"c":3}}})", R"({"ok":true,"data":{"a":{"c":3,"d":2},"b":1}})"},
        {R"({"cmd":"echo","args":[{"z":1,"y":[{"q":0,"p":0.50}]}]})", R"({"ok":true,"data":[{"y":[{"p":0.50,"q":0}],"z":1}]})"},
        {R"({"cmd":"echo"})", R"({"ok":true,"data":null})"},
        {R"({"cmd":"echo","args":[]})", R"({"ok":true,"data":[]})"},
        {R"({"cmd":"echo","args":"文字"})", R"({"ok":true,"data":"文字"})"},
        {R"({"cmd":"fail","args":"原因"})", R"({"ok":false,"error":"命令失败：原因"})"},
        {R"({"cmd":"nope"})", R"({"ok":false,"error":"WebUI 不支持命令: nope"})"},
        {R"({"cmd":"throw"})", R"({"ok":false,"error":"broken"})"},
    };
    for (const auto& row : rows) {
        auto r = invoke(token, row.body);
        EXPECT_EQ(r.status, 200) << row.body;
        EXPECT_EQ(r.headers.get_or("content-type", ""), "application/json");
        EXPECT_EQ(r.body, row.answer);
    }
}

TEST_F(InvokeTest, TheDispatcherGetsTheConnectionsPeer) {
    EXPECT_EQ(invoke(token, R"({"cmd":"peer"})").body, R"({"ok":true,"data":"127.0.0.1"})");
    auto r = post_json("/api/invoke", R"({"cmd":"peer"})", {{"Authorization", "Bearer " + token}, {"x-test-peer", "10.0.0.5"}});
    EXPECT_EQ(r.body, R"({"ok":true,"data":"10.0.0.5"})");
}

TEST_F(WebUiTest, DefaultDispatcherIsTheWebCommandTable) {
    start();
    auto r = invoke(login("mint-proxy-tok"), R"({"cmd":"check_app_update"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"WebUI 不支持命令: check_app_update"})");
}

// A browser that leaves does not stop its command: it runs to its end.
TEST_F(WebUiTest, CommandGoesOnWhenItsClientLeaves) {
    auto entered = std::make_shared<std::latch>(1);
    auto release = std::make_shared<std::latch>(1);
    auto written = std::make_shared<std::latch>(1);
    make_runtime();
    std::filesystem::path file = app->home.path() / "written.txt";
    webui::WebUiOptions options;
    options.dispatcher = [=](commands::AppRuntime rt, std::string, Value, http::Peer) -> asio::awaitable<webui::CommandResult> {
        entered->count_down();
        auto wait = [release] { release->wait(); };
        co_await rt.runtime().run_blocking(wait);
        // Suspends again after the client has gone: a cancelled task would end here.
        co_await core::sleep_for(std::chrono::milliseconds(20));
        std::ofstream(file) << "done";
        written->count_down();
        co_return Value(nullptr);
    };
    start(std::move(options));
    std::string token = login("mint-proxy-tok");
    {
        Connection c(web->port());
        Call call;
        call.path = "/api/invoke";
        call.body = R"({"cmd":"slow"})";
        call.headers = {{"Authorization", "Bearer " + token}};
        c.send(request_text(call));
        entered->wait();
        c.close();  // the browser leaves while the command waits
    }
    // The server notices the close at once and cancels the route; then the command goes on.
    std::this_thread::sleep_for(200ms);
    release->count_down();
    written->wait();
    std::ifstream in(file);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "done");
}

}  // namespace
}  // namespace vorn::test
