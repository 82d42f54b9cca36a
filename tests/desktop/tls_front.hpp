#pragma once
// https in front of a FakeUpstream: a TLS listener on 127.0.0.1 (reached as
// https://localhost:<port>) that passes every connection's bytes both ways to the fake, so a
// test scripts and records the https host exactly as it does the plain one.

#include <cstdint>
#include <memory>
#include <string>

namespace vorn::test {

class TlsFront {
public:
    TlsFront(const std::string& cert_pem, const std::string& key_pem, std::uint16_t backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string origin() const;  // "https://localhost:PORT"

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vorn::test
