/*
 * Sets up two local https hosts for update tests and composes the release JSON they can answer
 * with. The URLs in a listing are built from the release front's origin, so a client that follows
 * them comes back to the same fake host, whose recorded requests can then be counted. The CA file
 * exists from construction to destruction, so a program under test has to run within that time.
 */
#include "desktop/release_hosts.hpp"

#include <fstream>

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "desktop/update/settings.hpp"

namespace vorn::test {

const std::string ReleaseHosts::listing_path = "/api/repos/vorn-app/vorn/releases/latest";
const std::string ReleaseHosts::asset_name = "vorn-" + std::string(desktop::update::platform()) + ".tar.gz";
// Has to stay below asset_name: statics of one file are initialised in the order of their
// definition.
const std::string ReleaseHosts::asset_path = "/download/v1.2.5/" + asset_name;

// Members are built in the order the class declares them: certificates, hosts, then the fronts,
// which need the PEM texts and the hosts' ports.
ReleaseHosts::ReleaseHosts(std::filesystem::path ca_file)
    : certs(make_test_certificates()),
      release_front(certs.server_cert_pem, certs.server_key_pem, release_host.port()),
      proxy_front(certs.server_cert_pem, certs.server_key_pem, proxy_host.port()),
      ca_file_(std::move(ca_file)) {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // constructor returns.
    std::ofstream(ca_file_) << certs.ca_pem;
}

ReleaseHosts::~ReleaseHosts() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(ca_file_, ec);
}

std::string ReleaseHosts::release_url(const std::string& path) const { return release_front.origin() + path; }

std::string ReleaseHosts::proxied(const std::string& path) const { return "/" + release_url(path); }

// `tag` changes tag_name alone; the URLs stay at v1.2.5. `tag` and `body` go in unescaped, so
// `body` brings its own quotes.
std::string ReleaseHosts::listing(const std::string& bytes, bool with_digest, const std::string& tag,
                                  const std::string& body) const {
    // The hex digits are raised to upper case while the "sha256:" prefix stays lower case.
    const std::string digest =
        with_digest ? "\"sha256:" + core::text::ascii_upper(core::crypto::sha256_hex(bytes)) + "\"" : "null";
    return R"({"tag_name":")" + tag + R"(","html_url":")" + release_url("/vorn-app/vorn/releases/tag/v1.2.5") +
           R"(","body":)" + body + R"(,"assets":[)" + R"({"name":"vorn-windows-x64.zip","browser_download_url":")" +
           release_url("/download/v1.2.5/vorn-windows-x64.zip") + R"("},)" +
           R"({"name":"Vorn_Setup_1.2.5.exe","browser_download_url":")" +
           release_url("/download/v1.2.5/Vorn_Setup_1.2.5.exe") + R"(","digest":"sha256:00"},)" + R"({"name":")" +
           asset_name + R"(","browser_download_url":")" + release_url(asset_path) + R"(","digest":)" + digest + "}]}";
}

std::string ReleaseHosts::listing_for_other_platforms(const std::string& tag) const {
    return R"({"tag_name":")" + tag + R"(","html_url":")" + release_url("/vorn-app/vorn/releases/tag/v1.2.5") +
           R"(","body":"notes","assets":[{"name":"vorn-windows-x64.zip","browser_download_url":")" +
           release_url("/download/v1.2.5/vorn-windows-x64.zip") + R"(","digest":"sha256:)" + std::string(64, 'a') +
           R"("}]})";
}

// Searching for a substring also counts proxied paths, where "/download/" comes after the release
// host's origin. Repeated requests count each time.
std::size_t ReleaseHosts::downloads(const FakeUpstream& host) {
    std::size_t n = 0;
    for (const auto& r : host.requests())
        if (r.path.find("/download/") != std::string::npos) ++n;
    return n;
}

}  // namespace vorn::test
