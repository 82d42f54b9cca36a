#pragma once
// A fresh temporary home and configuration folder for each test; the environment variables the
// settings read are saved and restored around it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn::test {

class SettingsHome : public ::testing::Test {
protected:
    static constexpr std::array<const char*, 6> saved_names{"HOME",
                                                            "VORN_CONFIG_DIR",
                                                            "VORN_FREE_ROUTE_ORIGINS",
                                                            "VORN_DEFAULT_BASE_URL",
                                                            "VORN_DEFAULT_API_KEY",
                                                            "VORN_DEFAULT_MODEL"};

    void SetUp() override {
        for (std::size_t i = 0; i < saved_names.size(); ++i) {
            const char* v = ::getenv(saved_names[i]);
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        std::string templ = (std::filesystem::temp_directory_path() / "vorn-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        home_ = templ;
        config_dir_ = home_ / ".vorn";
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("VORN_CONFIG_DIR", config_dir_.c_str(), 1);
        ::setenv("VORN_FREE_ROUTE_ORIGINS", "http://127.0.0.1:9", 1);
        ::unsetenv("VORN_DEFAULT_BASE_URL");
        ::unsetenv("VORN_DEFAULT_API_KEY");
        ::unsetenv("VORN_DEFAULT_MODEL");
    }

    void TearDown() override {
        for (std::size_t i = 0; i < saved_names.size(); ++i) {
            if (saved_[i]) ::setenv(saved_names[i], saved_[i]->c_str(), 1);
            else ::unsetenv(saved_names[i]);
        }
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    std::filesystem::path home_;
    std::filesystem::path config_dir_;

private:
    std::array<std::optional<std::string>, saved_names.size()> saved_{};
};

}  // namespace vorn::test
