#include "desktop/app_context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>

namespace vorn::desktop {

namespace {

constexpr std::size_t context_stack_bytes = 8u * 1024u * 1024u;

// The program's icon: a rounded dark tile with a cyan "V" and a soft edge.
constexpr std::array<std::uint8_t, icon_size * icon_size * 4> make_icon() {
    std::array<std::uint8_t, icon_size * icon_size * 4> px{};
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        std::size_t i = static_cast<std::size_t>((y * icon_size + x) * 4);
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = a;
    };
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            // Rounded corners of radius 6.
            int cx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
            int cy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
            if (cx * cx + cy * cy > 36) {
                put(x, y, 0, 0, 0, 0);
                continue;
            }
            put(x, y, 7, 11, 20, 255);
            // The two strokes of the V, from (7,7) and (24,7) down to (16,25).
            int left = 7 + (y - 7) * 9 / 18;
            int right = 24 - (y - 7) * 8 / 18;
            if (y >= 7 && y <= 25 && ((x >= left && x <= left + 2) || (x >= right - 2 && x <= right))) {
                put(x, y, 56, 214, 255, 255);
            }
        }
    }
    return px;
}

constexpr auto icon_pixels = make_icon();

std::string_view bump(std::string_view& text, char stop) {
    auto at = text.find(stop);
    std::string_view part = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
    return part;
}

bool read_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::span<const std::uint8_t> window_icon_pixels() { return icon_pixels; }

core::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    std::string_view rest = text;
    auto plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    auto dash = rest.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
    }
    std::string_view major = bump(rest, '.');
    std::string_view minor = bump(rest, '.');
    std::string_view patch = rest;
    if (!read_number(major, v.major) || !read_number(minor, v.minor) || !read_number(patch, v.patch) ||
        (dash != std::string_view::npos && v.pre_release.empty()) ||
        (plus != std::string_view::npos && v.build.empty())) {
        return core::fail("无效的版本号: " + std::string(text));
    }
    return v;
}

core::Result<AppContext> build_app_context(const commands::CommandRegistry& registry) {
    AppContext context;
    AppConfiguration& config = context.config;
    config.product_name = "ORVEL";
    config.version = "1.2.4";
    config.identifier = "com.dravik.vorn";
    config.main_window = WindowConfig{.label = std::string(main_label),
                                      .page = "index.html",
                                      .title = "ORVEL",
                                      .width = 1040,
                                      .height = 730,
                                      .min_width = 960,
                                      .min_height = 674,
                                      .max_width = 1200,
                                      .max_height = 960,
                                      .visible = false,
                                      .skip_taskbar = true,
                                      .background = Rgba{7, 11, 20, 255}};
    auto dev = boost::urls::parse_absolute_uri("http://127.0.0.1:1420/");
    if (!dev) return core::fail("无效的开发地址: " + dev.error().message());
    config.dev_url = std::string(dev->buffer());
    config.frontend_dist = "../dist";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.launcher_open_from_pages = true;

    auto version = parse_semantic_version("1.2.4");
    if (!version) return core::fail(std::move(version.error()));
    context.package = PackageInfo{.name = "ORVEL",
                                  .version = std::move(*version),
                                  .authors = "VORN developers",
                                  .description = "VORN - vo gateway",
                                  .short_name = "vorn"};

    context.manifest = build_manifest(registry);
    auto table = build_acl_table(context.manifest);
    if (!table) return core::fail(std::move(table.error()));
    context.acl = std::move(*table);
    context.window_icon = icon_pixels;
    return context;
}

std::unique_ptr<const AppContext> build_app_context_on_thread(const commands::CommandRegistry& registry) {
    struct Job {
        const commands::CommandRegistry* registry;
        std::unique_ptr<const AppContext> context;
        std::string error;
    } job{&registry, nullptr, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    int started = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            pthread_setname_np(pthread_self(), "app-context");
            auto built = build_app_context(*j->registry);
            if (built) {
                j->context = std::make_unique<const AppContext>(std::move(*built));
            } else {
                j->error = built.error().chain();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", job.error.c_str());
        std::exit(101);
    }
    return std::move(job.context);
}

}  // namespace vorn::desktop
