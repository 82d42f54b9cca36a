#pragma once
// The fixed takeover targets "claude" (Claude Code through the Anthropic variables), "codex"
// (the OpenAI variables and the Codex files) and "all", the re-apply after the gateway's
// address changed and the release of every takeover, the launch scripts, and the
// clients-environment report of both clients. Blocking work; no state of its own.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "routing/records/settings.hpp"
#include "routing/clients/views.hpp"

namespace vorn::takeover {

// `claude_takeover_enabled`, or "claude-code" among the active ids (ASCII case ignored).
bool claude_takeover_active(const routing::AppConfig& cfg);
// `codex_takeover_enabled`, or "codex" among the active ids (ASCII case ignored).
bool codex_takeover_active(const routing::AppConfig& cfg);
// `codex_takeover_enabled`, or an active profile setting CODEX_API_KEY, OPENAI_API_KEY,
// OPENAI_BASE_URL or OPENAI_API_BASE (names upper-cased).
bool openai_env_in_use(const std::filesystem::path& config_dir, const routing::AppConfig& cfg);

// Where the report reads the clients' variables: this process's environment first (what the
// programs it starts see), or only what is on disk (env.sh, what new shells see), for a program
// whose own environment is older than the takeover (the desktop program's tray).
enum class EnvSource { Process, Disk };
// The report of both clients as they stand (`gateway_reachable` false: the caller probes).
routing::ClientsEnvReport clients_env_report(const routing::AppConfig& cfg, EnvSource source = EnvSource::Process);

// The target is trimmed and ASCII-lower-cased. "codex": the four OpenAI variables, then the
// Codex files; "claude" and "all": the conflicting keys hidden, then the Anthropic pair; any
// other: "未知的接管目标「{target}」；可用值：claude / codex / all".
core::Result<routing::ClientsEnvReport> apply_legacy_takeover(const std::filesystem::path& config_dir,
                                                              const routing::AppConfig& cfg, std::string_view target);
// Deletes our entries of the target's variables ("codex": the OpenAI four; "claude": the
// Anthropic pair and the conflicting keys; anything else: all eight) where the current or the
// stored value is ours or the entry hides the name; "codex" and "all" also give the Codex
// files back.
core::Result<routing::ClientsEnvReport> release_legacy_takeover(const std::filesystem::path& config_dir,
                                                                const routing::AppConfig& cfg, std::string_view target);
// Every active takeover applied again (failures dropped); the conflicting keys hidden while
// Claude Code is taken over; OpenAI leftovers released when no takeover uses them.
routing::ClientsEnvReport reapply_takeovers(const std::filesystem::path& config_dir, const routing::AppConfig& cfg);
// Releases every takeover of `cfg`'s list in order (an id without a profile has nothing to
// give back), then the fixed targets ("all"), each as far as it goes. Nothing is active
// afterwards, so each release also takes its console skill away. Answers what could not be
// given back (each logged as a WARN), each text once, in order.
std::vector<std::string> release_all_takeovers(const std::filesystem::path& config_dir, const routing::AppConfig& cfg);

// The clients of `target` taken over for `cfg`: the launch scripts written, then the takeover
// of `target` applied (apply_legacy_takeover). Every front end that takes the clients over
// runs this step.
core::Result<routing::ClientsEnvReport> take_clients_over(const std::filesystem::path& config_dir, const routing::AppConfig& cfg,
                                                          std::string_view target);

// Both launch scripts in the configuration folder with the gateway base and the client key,
// then the Codex files when the Codex takeover is on.
core::Status write_launcher_scripts(const std::filesystem::path& config_dir, const routing::AppConfig& cfg);

// Whether a launch script in the configuration folder (or, while a takeover is active, the
// value env.sh gives ANTHROPIC_BASE_URL or OPENAI_BASE_URL) points at another gateway address
// or key than `effective` gives: then the clients have to follow a changed port.
bool clients_point_elsewhere(const std::filesystem::path& config_dir, const routing::AppConfig& effective);

}  // namespace vorn::takeover
