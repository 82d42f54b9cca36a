// The LAN address list (injected sources, and real interfaces inside a private network
// namespace), the preferred address, and the small selections of the gateway.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process/run.hpp"
#include "gateway/server/access.hpp"
#include "gateway/server/lan_addresses.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"
#include "gateway/server/traffic_stats.hpp"
#include "routing/records/client_key.hpp"

namespace gateway = vorn::gateway;
using Texts = std::vector<std::string>;

namespace {

// The call counter is captured as a pointer, so it must outlive the returned sources. The
// interface list and the fallback are copied into the lambdas and do not depend on the arguments
// afterwards.
gateway::LanAddressSources injected(Texts interfaces, std::optional<std::string> fallback, int* fallback_calls) {
    return {[interfaces] { return interfaces; },
            [fallback, fallback_calls] {
                ++*fallback_calls;
                return fallback;
            }};
}

}  // namespace

TEST(LanAddresses, InjectedSources) {
    struct Case {
        const char* what;
        Texts interfaces;
        std::optional<std::string> fallback;
        Texts want;
        bool fallback_asked;
    };
    const Case cases[] = {
        {"exclusions, order, duplicates",
         {"0.0.0.0", "127.0.0.5", "169.254.1.1", "224.0.0.1", "239.255.255.255", "240.0.0.1", "100.0.0.1", "10.0.0.1",
          "9.0.0.1", "10.0.0.1"},
         "192.168.9.9",
         {"9.0.0.1", "10.0.0.1", "100.0.0.1", "240.0.0.1"},
         false},
        {"nothing usable: the fallback", {"127.0.0.1", "0.0.0.0"}, "192.168.9.9", {"192.168.9.9"}, true},
        {"the fallback is filtered the same", {}, "127.0.0.1", {}, true},
        {"a failed fallback leaves the list empty", {}, std::nullopt, {}, true},
        {"0.0.0.1 and 169.253.x are kept", {"169.253.0.1", "0.0.0.1"}, std::nullopt, {"0.0.0.1", "169.253.0.1"}, false},
    };
    for (const auto& c : cases) {
        int calls = 0;
        EXPECT_EQ(gateway::list_lan_addresses(injected(c.interfaces, c.fallback, &calls)), c.want) << c.what;
        // Only whether the fallback was asked is pinned, not how often. It must stay unasked as
        // soon as one interface address survives the filter, even an odd one such as 0.0.0.1.
        EXPECT_EQ(calls > 0, c.fallback_asked) << c.what;
    }
}

TEST(LanAddresses, PreferredAddress) {
    struct Case {
        Texts in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"fe80::1", "203.0.113.5", "192.168.1.20"}, "192.168.1.20"},
        {{"172.20.0.3", "10.0.0.8"}, "172.20.0.3"},
        {{"172.32.0.1", "8.8.8.8"}, "172.32.0.1"},
        {{" ", ""}, std::nullopt},
        {{}, std::nullopt},
        {{"  10.1.2.3  "}, "10.1.2.3"},
        {{"host.lan", "fe80::1"}, "host.lan"},
        {{"010.0.0.1", "10.0.0.256", "8.8.8.8"}, "010.0.0.1"},
        {{"8.8.8.8", "010.0.0.1", "10.0.0.256", "192.168.0.1"}, "192.168.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(gateway::preferred_lan_address(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Inside `unshare --user --map-root-user --net` the test binary runs this case again with
// VORN_LAN_NETNS naming the layout it was given; nothing leaves the namespace.
TEST(LanAddresses, RealInterfacesInPrivateNamespace) {
    // This branch runs in the child process. It must return before the code below, or the child
    // would start further children of its own.
    if (const char* layout = std::getenv("VORN_LAN_NETNS")) {
        const auto start = std::chrono::steady_clock::now();
        Texts got = gateway::list_lan_addresses();
        const auto took = std::chrono::steady_clock::now() - start;
        if (std::string(layout) == "veth") EXPECT_EQ(got, (Texts{"10.9.0.1", "10.9.0.2"}));
        else EXPECT_EQ(got, Texts{});
        // With only loopback up there is nothing to reach, and the lookup must still come back
        // quickly instead of waiting on the network.
        EXPECT_LT(took, std::chrono::seconds(1));
        return;
    }
    // The link is resolved here, in the parent, because inside the shell /proc/self/exe would name
    // the shell's own program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The argument after the script of `sh -c` becomes $0, so this starts the test binary without
    // quoting its path into the script. With exec the binary replaces the shell, and its exit code
    // is what the parent gets to see.
    const std::string rerun =
        "exec \"$0\" --gtest_filter=LanAddresses.RealInterfacesInPrivateNamespace --gtest_brief=1";
    struct Layout {
        const char* name;
        std::string setup;
    };
    // Each setup ends in `&&`, so the rerun starts only if every ip command worked. A failed setup
    // then shows as a non-zero exit code instead of as a wrong address list.
    const Layout layouts[] = {
        {"veth",
         "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.9.0.2/24 dev v0 && "
         "ip addr add 10.9.0.1/24 dev v1 && ip link set v0 up && ip link set v1 up && "},
        {"lo", "ip link set lo up && "},
    };
    for (const auto& layout : layouts) {
        vorn::core::process::RunOptions options;
        options.env = {{"VORN_LAN_NETNS", std::string(layout.name)}};
        options.timeout = std::chrono::seconds(60);
        // The sbin directories are appended because ip is often installed there and may be absent
        // from an ordinary user's PATH.
        auto r = vorn::core::process::run(
            {"unshare", "--user", "--map-root-user", "--net", "sh", "-c", "PATH=\"$PATH:/usr/sbin:/sbin\"; " + layout.setup + rerun, self}, options);
        ASSERT_TRUE(r) << r.error().chain();
        // A failed expectation in the child reaches the parent only as this exit code, so the
        // child's output is attached to the message to show what went wrong.
        EXPECT_EQ(r->exit_code, 0) << layout.name << "\n" << r->out.bytes() << r->err.bytes();
    }
}

TEST(GatewaySelections, FailingChannelsAndClientKeys) {
    // B has no failures and gets no line. C has a failure but no requests, and its line "C 1/0"
    // shows that the selection looks at the failure count alone.
    std::vector<gateway::ChannelActivityView> channels(3);
    channels[0].provider_name = "A";
    channels[0].request_count = 10;
    channels[0].failed_count = 3;
    channels[1].provider_name = "B";
    channels[1].request_count = 5;
    channels[2].provider_name = "C";
    channels[2].failed_count = 1;
    EXPECT_EQ(gateway::failing_channel_lines(channels), (Texts{"A 3/10", "C 1/0"}));
    EXPECT_EQ(gateway::failing_channel_lines({channels[1]}), Texts{});

    vorn::routing::ClientKeysFile keys;
    // The resized entries keep their default enabled state, and only the third is switched off.
    // Keys are trimmed, including the ideographic space U+3000, and those that are blank
    // afterwards are left out, so five entries give two texts.
    keys.keys.resize(5);
    keys.keys[0].key = "\u3000k ";
    keys.keys[1].key = " \t ";
    keys.keys[2].key = "off";
    keys.keys[2].enabled = false;
    keys.keys[3].key = "second";
    keys.keys[4].key = "";
    EXPECT_EQ(gateway::enabled_client_key_texts(keys), (Texts{"k", "second"}));

    EXPECT_TRUE(gateway::request_wants_stream(R"({"stream":true})"));
    // Only the JSON boolean true asks for a stream. The string "true", a body that is not an
    // object and an empty body all count as no.
    EXPECT_FALSE(gateway::request_wants_stream(R"({"stream":"true"})"));
    EXPECT_FALSE(gateway::request_wants_stream("[]"));
    EXPECT_FALSE(gateway::request_wants_stream(""));

    // The model and the stream flag read in one walk are those read one by one.
    for (std::string_view body : {R"({"stream":true,"model":" m1 "})", R"({"model":"a","model":"b","stream":true})",
                                  R"({"stream":false,"stream":true,"model":""})", R"({"mod\u0065l":"x"})", "[]", "",
                                  "{\"model\":\"\xff\"}", R"({"model":7,"stream":"true"})",
                                  R"({"model":"a\"b","stream":true})", R"({"model":"  ","stream":null})",
                                  R"({"model":"\u0020x\t","stream":true} trailing)", R"({"stream":true})"}) {
        // The bodies cover duplicate keys, an escaped key name, invalid UTF-8, wrong types and
        // trailing text. The checks pin agreement between the two ways of reading and not a
        // particular result, so a change to one reader has to be made in the other as well.
        const auto both = gateway::requested_model_and_stream(body);
        EXPECT_EQ(both.model, gateway::requested_model(body)) << body;
        EXPECT_EQ(both.stream, gateway::request_wants_stream(body)) << body;
        EXPECT_EQ(gateway::requested_model_and_stream(body, "fb").model, gateway::requested_model(body, "fb")) << body;
    }
}
