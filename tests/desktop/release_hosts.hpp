#pragma once
// A local https release host and a second https host acting as download proxy, each a
// FakeUpstream behind a TlsFront, with a throw-away CA written to a PEM file (for
// SSL_CERT_FILE), and the release listing the hosts answer with.

#include <filesystem>
#include <string>

#include "desktop/tls_front.hpp"
#include "support/fake_upstream.hpp"
#include "support/tls_certs.hpp"

namespace vorn::test {

class ReleaseHosts {
public:
    // `ca_file`: where the CA is written.
    explicit ReleaseHosts(std::filesystem::path ca_file);
    ~ReleaseHosts();

    static const std::string listing_path;  // of the latest release below the API base "/api"
    static const std::string asset_name;    // this platform's archive
    static const std::string asset_path;

    // "https://localhost:P/<path>" on the release host.
    [[nodiscard]] std::string release_url(const std::string& path) const;
    // The path the proxy sees for `path` on the release host.
    [[nodiscard]] std::string proxied(const std::string& path) const;
    [[nodiscard]] std::string api_base() const { return release_url("/api"); }
    [[nodiscard]] std::string raw_base() const { return release_url("/raw"); }

    // The listing: beside a windows archive and an installer, this platform's archive of
    // `bytes` (its digest written upper-case, or null without `with_digest`). `body` is JSON.
    [[nodiscard]] std::string listing(const std::string& bytes, bool with_digest = true, const std::string& tag = "v1.2.5",
                                      const std::string& body = "\"notes\"") const;

    // A listing of the same release without a package for this platform.
    [[nodiscard]] std::string listing_for_other_platforms(const std::string& tag = "v1.2.5") const;

    // Requests for "/download/" paths the host received.
    static std::size_t downloads(const FakeUpstream& host);

    const std::filesystem::path& ca_file() const { return ca_file_; }

    TestCertificates certs;
    FakeUpstream release_host, proxy_host;
    TlsFront release_front, proxy_front;

private:
    std::filesystem::path ca_file_;
};

}  // namespace vorn::test
