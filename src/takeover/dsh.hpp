#pragma once
// DSH's profile patch files ("profiles/<p>/cordis.patch.yml"): the provider `vorn` of the
// "llm-pi-ai" plugin entry written and taken out again, and the check that every profile still
// points at the gateway.
//
// The document is YAML; a patch keeps the user's mapping order and scalar types (a quoted
// "8080" stays text) and only our provider value has sorted keys. Comments are lost on a
// rewrite (the ".bak" copy keeps them), so a file is rewritten only when the patch changed its
// document. An existing file that cannot be read, does not parse, or has the wrong shape is
// refused and left as it is.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "takeover/client_files.hpp"
#include "routing/clients/profiles.hpp"

namespace vorn::takeover {

// DSH_HOME (trimmed) when not blank, else "~/.dsh", else the relative ".dsh".
std::filesystem::path dsh_home();

// "cordis.patch.yml" of every folder in "<home>/profiles" whose name does not begin with "."
// and that holds a file "package.json", sorted by path (the files need not exist).
std::vector<std::filesystem::path> dsh_patch_files(const std::filesystem::path& home);

// The provider value (keys sorted): `api` "openai-completions", `baseURL` (trailing "/"
// removed), `displayName` "VORN", `headers` {Authorization: "Bearer <key>"}, `models`.
core::json::Value dsh_provider_value(std::string_view openai_base, std::string_view client_key,
                                     const std::vector<routing::ExposedModel>& models);

// The patched text of a file (`path` names it in refusals): with a provider, set as `vorn` of
// the "llm-pi-ai" entry (made when missing); without, `vorn` taken out with the containers it
// leaves empty. Nothing when the document stays the same.
core::Result<std::optional<std::string>> patch_dsh_document(const std::filesystem::path& path, std::string_view text,
                                                            const core::json::Value* provider);

// Patches each file and rewrites those that changed (with a "cordis.patch.yml.vorn-<ms>.bak"
// copy); the number rewritten. The first refusal or failure ends the run.
core::Result<std::size_t> apply_dsh_takeover(const std::vector<std::filesystem::path>& files,
                                             const std::vector<routing::ExposedModel>& models, std::string_view openai_base,
                                             std::string_view client_key);
core::Result<std::size_t> release_dsh_takeover(const std::filesystem::path& home);

// Whether every profile holds our provider with the expected base URL, key and models.
DriftCheck probe_dsh_drift(const std::filesystem::path& home, const std::vector<std::string>& expected_ids,
                           std::string_view expected_base, std::string_view client_key);

}  // namespace vorn::takeover
