# Sourced by the scripts that run vorn-cli serve in front of bench-upstream (bench/gateway-overhead,
# bench/answer-instructions, scripts/pgo-train): the gateway's configuration for that.
# write_gateway_config <dir> <upstream base URL> <client key>: <dir>/config.toml, a gateway on any
# free loopback port with one OpenAI-format provider "bench" at the upstream, proxying alone (no
# failover, watchdog, free-model checks or workspace rules).
write_gateway_config() {
  mkdir -p "$1"
  cat >"$1/config.toml" <<CONF
host = "127.0.0.1"
port = 0
failover_enabled = false
active_provider_id = "bench"
autostart = false
port_fallback_enabled = false
gateway_watchdog_enabled = false
gateway_client_api_key = "$3"
free_models_fetch_and_test = false

# Proxying alone: no workspace rules or document habits added to the requests.
[workspace_rules]
enabled = false
docs_enabled = false

[[providers]]
id = "bench"
name = "bench"
provider = "custom"
base_url = "$2/v1"
api_key = "bench-upstream-key"
model_name = "bench-model"
protocol = "openai"
enabled = true
status = "Unknown"
auto_adapt_base_url = false
tool_text_retry_enabled = false
CONF
  chmod 0600 "$1/config.toml"
}
