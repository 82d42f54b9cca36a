#pragma once
// What in the user's home is ours: the console skill, skills the store mounted (their marker
// file), and folders this program created ("store/created_folders.hpp") that hold nothing but
// ours. A client's folder that is only ours does not show that the client is installed.

#include <filesystem>

namespace vorn::store {

// Whether everything in `folder` is ours: the console skill, skills we mounted (their marker
// file), and folders we created that hold nothing but ours.
bool holds_only_ours(const std::filesystem::path& folder);

// Whether a client's folder counts as found: it is a folder, and not one we created that holds
// nothing but ours.
bool counts_as_client_folder(const std::filesystem::path& folder);

}  // namespace vorn::store
