// Session tokens: their form, their checks and lifetime on an injected clock, the bearer rule,
// and the secret file both programs share.

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "core/crypto/crypto.hpp"
#include "core/fs/files.hpp"
#include "webui/session_token.hpp"
#include "webui_fixture.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged, so a stray line feed would show in a comparison. A file that can't be
// opened gives an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SessionToken, SignatureIsHmacSha256InUrlSafeBase64) {
    // A known-answer check with a published HMAC-SHA256 test vector. The 32-byte digest becomes 43
    // characters because the padding is left off.
    EXPECT_EQ(webui::sign_session_payload("Jefe", "what do ya want for nothing?"),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
    // The bytes fb ff split into the 6-bit values 62, 63 and 60. The first two are where the
    // alphabets differ, "+/" against "-_", and the plain form also pads with "=".
    EXPECT_EQ(core::crypto::base64("\xfb\xff"), "+/8=");
    EXPECT_EQ(core::crypto::base64url("\xfb\xff"), "-_8");
}

TEST(SessionToken, PayloadRules) {
    routing::AppConfig config = routing::AppConfig::defaults();
    // 1'000'000'000'000 ms is second 1'000'000'000, so the payload 1000000001 expires one second
    // from now.
    core::time::ManualClock clock(core::time::from_ms(1'000'000'000'000));
    const std::string secret(32, 's');
    const std::string key = webui::signing_key(secret, config);
    // Signs whatever payload it is given with the right key, so a refused row is refused for its
    // payload and not for its signature.
    auto token = [&](std::string payload) { return payload + "." + webui::sign_session_payload(key, payload); };
    struct Row {
        std::string payload;
        bool valid;
    };
    // The payload is read as an unsigned 64-bit number of seconds. One leading plus and leading
    // zeros are accepted, but spaces, a minus sign or other characters are not. The largest 64-bit
    // value passes, and one more is refused instead of wrapping round to 0.
    const std::vector<Row> rows = {
        {"1000000001", true},  {"+1000000001", true}, {"01000000001", true},
        {"1000000000", false},  // now is not before it
        {"", false},           {"+", false},          {"-", false},          {"-1000000001", false},
        {"+-1000000001", false}, {" 1000000001", false}, {"1000000001 ", false}, {"10000000x1", false},
        {"18446744073709551616", false},  // overflows 64 bits
        {"18446744073709551615", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(webui::verify_session_token(token(row.payload), secret, config, clock), row.valid) << row.payload;
    // The signature is everything after the first ".".
    EXPECT_FALSE(webui::verify_session_token("1000000001", secret, config, clock));
    // The added "." lands in the signature part, which then no longer matches.
    EXPECT_FALSE(webui::verify_session_token(token("1000000001") + ".", secret, config, clock));
    // The signing key holds the secret, the gateway key and the host as stored.
    routing::AppConfig spaced = config;
    // One trailing space is enough to change the signing key, so the gateway key must not be
    // trimmed before signing.
    spaced.gateway_client_api_key += " ";
    EXPECT_FALSE(webui::verify_session_token(token("1000000001"), secret, spaced, clock));
    EXPECT_FALSE(webui::verify_session_token(token("1000000001"), std::string(32, 't'), config, clock));

    // A clock before 1970 counts as 0.
    core::time::ManualClock early(core::time::from_ms(-5'000));
    auto issued = webui::issue_session_token(secret, config, early);
    // The lifetime is 43200 s, or 12 hours, counted from 0. Counting from the clock's real -5 s
    // would give 43195.
    EXPECT_TRUE(issued.token.starts_with("43200.")) << issued.token;
    EXPECT_EQ(issued.expires_in, 43200u);
}

TEST(SessionToken, BearerRule) {
    struct Row {
        std::optional<std::string> value;
        std::optional<std::string> token;
    };
    // The scheme must be exactly "Bearer" and one space, with case counting. Spaces and tabs round
    // the rest are trimmed, so "Bearer " yields an empty token, which is not the same as none. A
    // control or non-ASCII byte yields none. The "\x01" literal is split because the hex escape
    // would otherwise swallow the c.
    const std::vector<Row> rows = {
        {"Bearer abc", "abc"},       {"Bearer  abc \t", "abc"}, {"Bearer ", ""},
        {"bearer abc", std::nullopt}, {"Bearer\tabc", std::nullopt}, {"Bearer", std::nullopt},
        {"Basic abc", std::nullopt}, {"Bearer ab\x01" "c", std::nullopt}, {"Bearer ab\xc3\xa9", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        http::Headers h;
        if (row.value) h.add("Authorization", *row.value);
        h.add("authorization", "Bearer second");  // only the first counts
        // The row without a value stands for a request with no such header at all, so the second
        // header just added has to go too, or its token would be found.
        if (!row.value) h = {};
        EXPECT_EQ(webui::bearer_token(h), row.token) << row.value.value_or("(none)");
    }
}

TEST(TokenSecret, MadeOwnerOnlyAndKept) {
    TempHome home;
    auto first = webui::load_token_secret(home.config_dir());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->size(), 32u);
    fs::path file = home.config_dir() / "webui-token.key";
    std::string text = read_text(file);
    // 32 bytes as 64 lowercase hex digits, with no line feed at the end.
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(core::crypto::to_hex(*first), text);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits alone, and 0600 is read and write for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = webui::load_token_secret(home.config_dir());
    ASSERT_TRUE(second);
    // The second load must read the file, since making a new secret would invalidate the tokens
    // already issued.
    EXPECT_EQ(*second, *first);
    // A final line feed (an editor's) is accepted.
    std::ofstream(file, std::ios::trunc) << text << "\n";
    EXPECT_EQ(*webui::load_token_secret(home.config_dir()), *first);
}

TEST(TokenSecret, MalformedFileIsMovedAsideAndReplaced) {
    // Four ways to be malformed: not hex, uppercase hex of the right length, and lowercase hex for
    // 31 and for 33 bytes.
    for (std::string bad : {std::string("garbage"), std::string(64, 'A'), std::string(62, 'a'), std::string(66, 'a')}) {
        TempHome home;
        fs::create_directories(home.config_dir());
        fs::path file = home.config_dir() / "webui-token.key";
        std::ofstream(file) << bad;
        auto secret = webui::load_token_secret(home.config_dir());
        ASSERT_TRUE(secret) << secret.error().message;
        EXPECT_EQ(read_text(file), core::crypto::to_hex(*secret));
        int aside = 0;
        // The bad file must survive once with its contents intact. It is found by prefix, so the
        // rest of its name is left open.
        for (const auto& e : fs::directory_iterator(home.config_dir())) {
            if (!e.path().filename().string().starts_with("webui-token.key.corrupt-")) continue;
            ++aside;
            EXPECT_EQ(read_text(e.path()), bad);
        }
        EXPECT_EQ(aside, 1) << bad;
    }
}

// Programs started at once agree on one secret: the loser of the race reads the winner's file.
TEST(TokenSecret, ProgramsStartingAtOnceShareOneSecret) {
    // A race may not show in one run, so it is tried ten times, each in a fresh home.
    for (int round = 0; round < 10; ++round) {
        TempHome home;
        // The starting gate: each child blocks reading this pipe until no write end is open. That
        // takes the parent and all the children, which inherit copies of gate[1], to close theirs,
        // so no child goes ahead while others are still to be forked.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<std::pair<pid_t, int>> children;
        for (int i = 0; i < 4; ++i) {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            pid_t pid = ::fork();
            // The child leaves through _exit, which runs no destructors or exit handlers, so the
            // home and the test framework stay with the parent.
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
                auto secret = webui::load_token_secret(home.config_dir());
                // A failure travels through the same pipe as a secret would, so it shows up in the
                // comparison with its message.
                std::string hex = secret ? core::crypto::to_hex(*secret) : "error: " + secret.error().message;
                (void)::write(out[1], hex.data(), hex.size());
                ::_exit(0);
            }
            ::close(out[1]);
            // The parent's copy of the write end is closed before the next fork, so no later child
            // inherits it and the read loop below ends as soon as this child exits.
            children.emplace_back(pid, out[0]);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        std::vector<std::string> seen;
        for (auto [pid, fd] : children) {
            std::string text;
            char buf[256];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            seen.push_back(text);
        }
        for (const auto& s : seen) EXPECT_EQ(s, seen.front()) << "round " << round;
        // Equal answers are not enough, since four identical error texts would also agree. The
        // length shows that it is a secret.
        EXPECT_EQ(seen.front().size(), 64u) << seen.front();
        EXPECT_EQ(read_text(home.config_dir() / "webui-token.key"), seen.front());
        for (const auto& e : fs::directory_iterator(home.config_dir()))
            EXPECT_EQ(e.path().filename(), "webui-token.key");  // no temporary file left
    }
}

// Adds nothing to the fixture but gives these tests a suite name of their own.
class TokenTest : public WebUiTest {};

TEST_F(TokenTest, LifetimeOnTheClock) {
    start();
    std::string token = login("mint-proxy-tok");
    ASSERT_FALSE(token.empty());
    // The part before the dot is the expiry in seconds: 1'700'000'000 from the fixture's clock
    // plus 43'200 gives 1700043200.
    EXPECT_EQ(token.substr(0, token.find('.')), std::to_string(1'700'000'000 + 43'200));
    // The running server reads this same clock. One second before the expiry the token passes, and
    // at the expiry itself it is refused.
    clock.advance(43'199s);
    EXPECT_EQ(invoke(token, R"({"cmd":"x"})").status, 200);
    clock.advance(1s);
    auto r = invoke(token, R"({"cmd":"x"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"unauthorized","ok":false})");
    EXPECT_EQ(r.headers.get_or("content-type", ""), "application/json");
}

TEST_F(TokenTest, ChangedSettingsAndBrokenTokens) {
    start();
    const std::string token = login("mint-proxy-tok");
    ASSERT_FALSE(token.empty());
    // Takes the whole header value so that the scheme and the spacing can vary as well as the
    // token.
    auto with = [&](std::string value) {
        return post_json("/api/invoke", R"({"cmd":"x"})", {{"Authorization", std::move(value)}}).status;
    };
    EXPECT_EQ(with("Bearer " + token), 200);
    EXPECT_EQ(with("Bearer  " + token), 200);
    EXPECT_EQ(with("Bearer  " + token + " "), 200);
    EXPECT_EQ(with("bearer " + token), 401);
    std::string changed = token;
    // Swapping between 'A' and 'B' always gives a different character. The last of 43 base64
    // characters carries just 4 bits of the digest, so going from 'A' to 'B' alters unused bits
    // alone, and even that must be refused.
    changed.back() = changed.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(with("Bearer " + changed), 401);
    EXPECT_EQ(with("Bearer " + token.substr(0, token.size() - 1)), 401);
    EXPECT_EQ(with("Bearer " + token + "."), 401);
    // Starts at the dot, which leaves the right signature with an empty payload.
    EXPECT_EQ(with("Bearer " + token.substr(token.find('.'))), 401);
    EXPECT_EQ(post_json("/api/invoke", R"({"cmd":"x"})").status, 401);

    // The host is part of the signing key, so a change takes effect without a restart. Putting the
    // old host back makes the same token valid again, so a settings change doesn't revoke a token
    // for good.
    save_config([](routing::AppConfig& c) { c.host = "localhost"; });
    EXPECT_EQ(with("Bearer " + token), 401);
    save_config([](routing::AppConfig& c) { c.host = "127.0.0.1"; });
    EXPECT_EQ(with("Bearer " + token), 200);
    save_config([](routing::AppConfig& c) { c.gateway_client_api_key = "mint-proxy-tok "; });
    EXPECT_EQ(with("Bearer " + token), 401);
}

TEST_F(TokenTest, ValidAfterARestartOfServerAndRuntime) {
    start();
    const std::string token = login("mint-proxy-tok");
    ASSERT_FALSE(token.empty());
    // This stops the web server alone. The first command runtime stays up beside the second, and
    // its home keeps the folder in place.
    stop();
    {
        // A second runtime over the same configuration folder, as a restarted program has.
        core::Runtime runtime(2);
        runtime.start();
        auto second = commands::init_app_runtime_in(runtime, app->home.config_dir());
        ASSERT_TRUE(second) << second.error().message;
        webui::WebUiOptions options;
        // The fixture's start() is not used here, so the clock must be set by hand. The token's
        // expiry is counted on the fixture's time and has to be judged by it.
        options.clock = &clock;
        auto started = runtime.block_on(webui::start_web_ui(*second, free_port(), std::move(options)));
        ASSERT_TRUE(started) << started.error().message;
        auto r = send_call(started->port(), Call{"POST", "/api/invoke", R"({"cmd":"x"})", "application/json",
                                                 {{"Authorization", "Bearer " + token}}});
        EXPECT_EQ(r.status, 200);
        started->stop();
        EXPECT_TRUE(started->wait_for(5s));
        // The shutdown goes from the outside in: first the server, then the command runtime, then
        // its handle is replaced by an empty one, and last the core runtime they were started on.
        commands::shutdown_app_runtime(*second);
        *second = commands::AppRuntime{};
        runtime.stop();
        runtime.join();
    }
}

TEST_F(TokenTest, CorruptSecretIsKeptAsideAndOldTokensFail) {
    start();
    const std::string token = login("mint-proxy-tok");
    ASSERT_FALSE(token.empty());
    stop();
    fs::path file = app->home.config_dir() / "webui-token.key";
    // Written while no server runs, and start() then uses the same home because the fixture keeps
    // its runtime across stop().
    std::ofstream(file, std::ios::trunc) << "not a secret";
    start();
    EXPECT_EQ(invoke(token, R"({"cmd":"x"})").status, 401);
    // Becomes true only if the file moved aside still holds the text written above.
    bool aside = false;
    for (const auto& e : fs::directory_iterator(app->home.config_dir()))
        if (e.path().filename().string().starts_with("webui-token.key.corrupt-")) aside = read_text(e.path()) == "not a secret";
    EXPECT_TRUE(aside);
    // A new login must work, which shows that the replacement secret both signs and verifies.
    EXPECT_EQ(invoke(login("mint-proxy-tok"), R"({"cmd":"x"})").status, 200);
}

}  // namespace
}  // namespace vorn::test
