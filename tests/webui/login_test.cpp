// The login: which keys sign in from which peer, with which Host and Origin, and the token
// it answers.

#include "commands/command_fixture.hpp"
#include "core/log/capture.hpp"
#include "gateway/server/state.hpp"
#include "routing/records/client_key.hpp"
#include "webui_fixture.hpp"

namespace vorn::test {
namespace {

// Runs a table of login attempts through the running web server and checks each answer's status,
// body and log output. Consecutive rows with the same LAN setting share one server; a change of
// setting tears it down and builds a new one with the same keys. A refused row must give the fixed
// error body and exactly one warning, while an accepted row must give a two-field object with a
// well-shaped token.
constexpr std::string_view gateway_key = "gw-key-0123456789";

// Checks the form only, not whether the signature is genuine: decimal digits, a dot, then 43
// characters from letters, digits, '-' and '_'. A second dot fails, because the signature's
// alphabet has none.
bool token_shaped(std::string_view token) {
    auto dot = token.find('.');
    // A leading dot is refused here because the digit loop below would pass over an empty prefix
    // without complaint.
    if (dot == std::string_view::npos || dot == 0) return false;
    for (char c : token.substr(0, dot))
        if (c < '0' || c > '9') return false;
    auto sig = token.substr(dot + 1);
    if (sig.size() != 43) return false;
    // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
    // be.
    for (char c : sig)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// One attempt and its expected status. The key is held raw and is escaped only when the JSON body
// is built.
struct Row {
    const char* name;
    bool lan;
    std::string key;
    std::vector<std::pair<std::string, std::string>> headers;  // Origin, x-test-peer
    std::string host;
    int status;
};

// The peer address a row is judged by.
std::string test_peer_address(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers)
        if (name == "x-test-peer") return value;
    // Without the injected header the peer is the test's own loopback connection.
    return "127.0.0.1";
}

class LoginTest : public WebUiTest {
protected:
    // A gateway key, an enabled and a disabled client key.
    void start_with(bool lan) {
        stop();
        app.reset();
        make_runtime([lan](routing::AppConfig& c) {
            c.gateway_client_api_key = std::string(gateway_key);
            c.allow_lan_access = lan;
        });
        routing::ClientKeysFile keys;
        routing::ClientKey on;
        on.id = "k1";
        on.name = "on";
        on.key = "client-key-on";
        on.enabled = true;
        // Copied from the enabled key, so that both records agree in whatever is not set again
        // below.
        routing::ClientKey off = on;
        off.id = "k2";
        off.name = "off";
        off.key = "client-key-off";
        off.enabled = false;
        keys.keys = {on, off};
        // The keys are stored before the server starts, so even the first login is judged against
        // them.
        auto stored = app->runtime.block_on(gateway::store_client_keys(app->app.gateway, keys));
        ASSERT_TRUE(stored) << stored.error().message;
        start();
    }
};

TEST_F(LoginTest, KeysPeersHostsAndOrigins) {
    // Unlike an empty key, which is refused even on loopback, a key holding a control character
    // counts as no key given. With LAN access off, that signs in from this machine if Host and
    // Origin are local too.
    const std::string line_feed = "gw\nkey";
    // Order matters: neighbouring rows with equal LAN settings share a server and any failures it
    // has counted. The longest LAN-on run has four refusals before its right key, below the ten
    // that lock a peer.
    const std::vector<Row> rows = {
        {"gateway key padded with blanks", false, "  " + std::string(gateway_key) + "\t ", {}, "127.0.0.1", 200},
        {"control character: no key, loopback", false, line_feed, {}, "127.0.0.1", 200},
        {"no key from a foreign host name", false, line_feed, {}, "evil.example", 401},
        {"no key from a foreign origin", false, line_feed, {{"Origin", "http://evil.example"}}, "127.0.0.1", 401},
        {"no key from a loopback origin", false, line_feed, {{"Origin", "http://localhost:5173"}}, "localhost:8788", 200},
        {"built-in key", false, "mint-proxy-tok", {}, "127.0.0.1", 200},
        {"built-in key from a foreign host", false, "mint-proxy-tok", {}, "evil.example", 401},
        {"empty key", false, "", {}, "127.0.0.1", 401},
        {"wrong key", false, "nope", {}, "127.0.0.1", 401},
        {"enabled client key", false, "client-key-on", {}, "127.0.0.1", 200},
        {"disabled client key", false, "client-key-off", {}, "127.0.0.1", 401},
        {"gateway key from a foreign origin", false, std::string(gateway_key), {{"Origin", "http://evil.example"}},
         "evil.example", 200},
        {"LAN: wrong key", true, "nope", {}, "127.0.0.1", 401},
        {"LAN: empty key", true, "", {}, "127.0.0.1", 401},
        {"LAN: no key", true, line_feed, {}, "127.0.0.1", 401},
        {"LAN: built-in key", true, "mint-proxy-tok", {}, "127.0.0.1", 401},
        {"LAN: gateway key", true, std::string(gateway_key), {}, "127.0.0.1", 200},
        {"peer 10.0.0.5: enabled client key", false, "client-key-on", {{"x-test-peer", "10.0.0.5"}}, "127.0.0.1", 401},
        {"peer 10.0.0.5: built-in key", false, "mint-proxy-tok", {{"x-test-peer", "10.0.0.5"}}, "127.0.0.1", 401},
        {"peer 10.0.0.5: no key", false, line_feed, {{"x-test-peer", "10.0.0.5"}}, "127.0.0.1", 401},
        {"peer 10.0.0.5: gateway key", false, std::string(gateway_key), {{"x-test-peer", "10.0.0.5"}}, "127.0.0.1",
         200},
        {"LAN, peer 10.0.0.5: gateway key", true, std::string(gateway_key), {{"x-test-peer", "10.0.0.5"}},
         "10.0.0.1:8788", 200},
    };
    std::optional<bool> lan;
    core::log::CaptureSink logs;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty optional differs from both true and false, so the first row always starts a
        // server. The table's settings run off, on, off, on, which makes four starts.
        if (lan != row.lan) {
            start_with(row.lan);
            lan = row.lan;
        }
        Call c;
        c.path = "/api/login";
        c.host = row.host;
        c.headers = row.headers;
        c.body = R"({"key":)" + core::json::quoted(row.key) + "}";
        // Drops the events of earlier rows and of a restart, so that the count of one below
        // belongs to this login alone.
        logs.clear();
        auto r = call(c);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.headers.get_or("content-type", ""), "application/json");
        if (row.status == 401) {
            EXPECT_EQ(r.body, R"({"error":"invalid key"})");
            // Each refusal is a warning naming the peer, never the key tried.
            auto refused = logs.find(core::log::Level::Warn, "WebUI login refused");
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].target, "vorn_lib::webui");
            const auto* peer = refused[0].field("peer");
            ASSERT_TRUE(peer);
            EXPECT_EQ(std::get<std::string>(*peer), test_peer_address(row.headers));
            for (const auto& e : logs.events()) {
                // An empty key would be found at position 0 of every text and fail the check for
                // no reason.
                if (!row.key.empty()) {
                    EXPECT_EQ(event_text(e).find(row.key), std::string::npos) << e.message;
                }
            }
            continue;
        }
        auto v = core::json::parse(r.body);
        ASSERT_TRUE(v) << r.body;
        ASSERT_TRUE(v->is_object());
        // The size is checked first because the fields are then read by position, which also pins
        // their order in the answer.
        ASSERT_EQ(v->as_object().size(), 2u) << r.body;
        EXPECT_EQ(v->as_object()[0].key, "expires_in");
        EXPECT_EQ(v->as_object()[0].value.as_u64(), 43200u);
        EXPECT_EQ(v->as_object()[1].key, "token");
        const auto* token = v->get_string("token");
        ASSERT_TRUE(token);
        EXPECT_TRUE(token_shaped(*token)) << *token;
        // An empty search text would match any body, so a control character, which valid JSON
        // cannot hold unescaped, takes its place.
        EXPECT_EQ(r.body.find(row.key.empty() ? "\x01" : row.key), std::string::npos);
    }
}

}  // namespace
}  // namespace vorn::test
