#pragma once
// The probe tests that talk HTTP: a runtime, a client and a fake upstream on loopback, the
// free-route origins pointed at the fake, a manual clock for latencies and a log capture.

#include <atomic>
#include <memory>
#include <string>

#include "core/http/client.hpp"
#include "core/log/capture.hpp"
#include "core/runtime.hpp"
#include "core/time/clock.hpp"
#include "probe_test_env.hpp"
#include "routing/records/provider.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test {

class ProbeNetTest : public ProbeTest {
protected:
    void SetUp() override {
        ProbeTest::SetUp();
        runtime.start();
        upstream = std::make_unique<FakeUpstream>(runtime);
        client = std::make_unique<core::http::Client>(runtime);
        set_origins(upstream->origin());
    }
    void TearDown() override {
        upstream.reset();
        client.reset();
        runtime.stop();
        runtime.join();
        ProbeTest::TearDown();
    }

    // A provider at "<fake>/v1".
    routing::ProviderConfig provider(std::string key = "k",
                                     routing::ProviderProtocol protocol = routing::ProviderProtocol::OpenAi) const {
        routing::ProviderConfig p;
        p.id = "p1";
        p.name = "测试渠道";
        p.provider = "OpenAI Compatible";
        p.base_url = upstream->origin() + (protocol == routing::ProviderProtocol::OpenAi ? "/v1" : "");
        p.api_key = std::move(key);
        p.model_name = "m";
        p.protocol = protocol;
        return p;
    }

    // Every request the fake receives moves the clock on by `ms` (the n-th request by
    // steps[n] when given), so latencies are exact.
    void advance_per_request(std::vector<int> steps) {
        upstream->on_request([this, steps = std::move(steps), n = std::make_shared<std::atomic<std::size_t>>(0)](
                                 const RecordedRequest&) {
            std::size_t i = n->fetch_add(1);
            clock.advance(std::chrono::milliseconds(steps[std::min(i, steps.size() - 1)]));
        });
    }

    core::Runtime runtime{2, 1};
    std::unique_ptr<FakeUpstream> upstream;
    std::unique_ptr<core::http::Client> client;
    core::time::ManualClock clock;
    core::log::CaptureSink logs;
};

}  // namespace vorn::test
