#pragma once
// Throw-away certificates for https tests: a CA made on the spot and a server certificate it
// signs, both as PEM.

#include <string>

namespace vorn::test {

struct TestCertificates {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

// A fresh CA ("vorn test CA") and a server certificate for `san` ("DNS:localhost"), valid from
// an hour ago for a day.
TestCertificates make_test_certificates(const char* san = "DNS:localhost");

}  // namespace vorn::test
