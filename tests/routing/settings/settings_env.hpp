#pragma once
// A fresh temporary home for each settings test, with the environment variables the settings
// read on first start saved and restored around it; the free routes point at loopback.

#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace vorn::test {

class SettingsHome : public TempHomeTest {
protected:
    static constexpr std::array<const char*, 4> saved_names{"VORN_FREE_ROUTE_ORIGINS", "VORN_DEFAULT_BASE_URL",
                                                            "VORN_DEFAULT_API_KEY", "VORN_DEFAULT_MODEL"};

    void SetUp() override {
        for (std::size_t i = 0; i < saved_names.size(); ++i) {
            const char* v = ::getenv(saved_names[i]);
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
            ::unsetenv(saved_names[i]);
        }
        ::setenv("VORN_FREE_ROUTE_ORIGINS", "http://127.0.0.1:9", 1);
        home_ = home();
        config_dir_ = config_dir();
    }

    void TearDown() override {
        for (std::size_t i = 0; i < saved_names.size(); ++i) {
            if (saved_[i]) ::setenv(saved_names[i], saved_[i]->c_str(), 1);
            else ::unsetenv(saved_names[i]);
        }
    }

    std::filesystem::path home_;
    std::filesystem::path config_dir_;

private:
    std::array<std::optional<std::string>, saved_names.size()> saved_{};
};

}  // namespace vorn::test
