/*
 * Puts a whole gateway together inside the test process and takes it apart again. The constructor
 * brings up the runtime and the upstream, passes the settings through config.toml and creates the
 * gateway state from them, but the server begins to listen only with start(). start(), stop() and
 * send() hand their work to the shared runtime and block the calling thread until it is done, so
 * the runtime has to outlive them all. port() and url() read the port from the gateway state.
 */
#include "support/gateway_fixture.hpp"

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "routing/settings/config_file.hpp"
#include "gateway/server/state_options.hpp"

namespace vorn::test {

namespace {

gateway::GatewayOptions state_options(const std::filesystem::path& dir, const std::filesystem::path& file,
                                      routing::AppConfig cfg) {
    gateway::GatewayOptions options;
    options.config_dir = dir;
    options.config_path = file;
    options.settings = std::move(cfg);
    options.stop_grace = std::chrono::milliseconds(500);
    return options;
}

routing::AppConfig prepared(const std::filesystem::path& dir, std::function<void(routing::AppConfig&)>& configure,
                            GatewayFixture& self) {
    (void)self;
    // `configure` runs after these defaults, so a test can override the port and the fallback too.
    routing::AppConfig cfg = routing::AppConfig::defaults();
    cfg.port = 0;
    cfg.port_fallback_enabled = false;
    if (configure) configure(cfg);
    (void)core::fs::create_folders(dir);
    auto paths = vorn::core::os::config_paths_in(dir);
    (void)routing::settings::save_config(paths, cfg);
    // Reading the file back gives the gateway the settings as the loader returns them; if loading
    // fails, the values in memory are used.
    auto loaded = routing::settings::load_config(paths.config_file);
    return loaded ? loaded->config : cfg;
}

}  // namespace

GatewayFixture::GatewayFixture(std::function<void(routing::AppConfig&)> configure, OptionsEdit edit)
    : runtime(2), upstream(runtime) {
    runtime.start();
    upstream.start();
    auto dir = home.config_dir();
    config_file = dir / "config.toml";
    // Providers built by `configure` may point at the upstream, which is running by now.
    auto cfg = prepared(dir, configure, *this);
    gateway::GatewayOptions options = state_options(dir, config_file, std::move(cfg));
    // At this point the upstream runs and config_file is set, but `state` and `client` are still
    // empty, so `edit` must not use them.
    if (edit) edit(*this, options);
    state = gateway::GatewayState::create(runtime, std::move(options));
    client = std::make_unique<core::http::Client>(runtime);
}

// The runtime goes last because stop() blocks on it, and the client, the upstream and the state
// were all made with it.
GatewayFixture::~GatewayFixture() {
    stop();
    client.reset();
    upstream.stop();
    state = gateway::GatewayState{};
    runtime.stop();
    runtime.join();
}

routing::ProviderConfig GatewayFixture::upstream_provider(std::string id, std::string model,
                                                          routing::ProviderProtocol protocol) const {
    routing::ProviderConfig p;
    p.id = id;
    p.name = id;
    p.provider = "test";
    p.base_url = protocol == routing::ProviderProtocol::OpenAi ? upstream.origin() + "/v1" : upstream.origin();
    p.api_key = "sk-upstream-" + id;
    p.model_name = std::move(model);
    p.protocol = protocol;
    p.enabled = true;
    return p;
}

core::Result<std::string> GatewayFixture::start() { return runtime.block_on(gateway::start_gateway_server(state)); }

// The state stays valid afterwards, so a test that stops the server itself leads to a second stop
// from the destructor.
void GatewayFixture::stop() {
    if (state.valid()) runtime.block_on(gateway::stop_gateway_server(state));
}

std::uint16_t GatewayFixture::port() const { return state->control.read().bound_port; }

std::string GatewayFixture::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

GatewayFixture::Answer GatewayFixture::send(std::string method, std::string_view target, core::http::Headers headers,
                                            std::string body) {
    core::http::ClientRequest req;
    req.method = std::move(method);
    req.url = url(target);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.timeouts.total = std::chrono::milliseconds(20000);
    auto r = runtime.block_on(client->fetch(std::move(req)));
    // A request that got no answer comes back as status 0 with the error message as its body.
    if (!r) return Answer{0, {}, r.error().message};
    return Answer{r->status(), r->head.headers, r->body};
}

}  // namespace vorn::test
