#pragma once
// A temporary home for the probe tests, with the free-route origins pointed at loopback (five
// distinct origins by default, one per gateway); the variable is restored afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace vorn::test {

inline constexpr const char* probe_test_origins =
    "http://127.0.0.1:9001,http://127.0.0.1:9002,http://127.0.0.1:9003,http://127.0.0.1:9004,http://127.0.0.1:9005";

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* v = ::getenv("VORN_FREE_ROUTE_ORIGINS");
        saved_origins_ = v ? std::optional<std::string>(v) : std::nullopt;
        set_origins(probe_test_origins);
    }
    void TearDown() override {
        if (saved_origins_) ::setenv("VORN_FREE_ROUTE_ORIGINS", saved_origins_->c_str(), 1);
        else ::unsetenv("VORN_FREE_ROUTE_ORIGINS");
    }

    static void set_origins(const std::string& origins) { ::setenv("VORN_FREE_ROUTE_ORIGINS", origins.c_str(), 1); }

    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path config_dir() const { return home_.config_dir(); }

private:
    TempHome home_;
    std::optional<std::string> saved_origins_;
};

}  // namespace vorn::test
