/*
 * Keeps the token account of one request. The observe methods turn values, texts or bodies into
 * readings that all end in `report`, which tracks the highest counts and passes only their growth
 * to the traffic, key and client records. Output noted along the way builds an estimate for the
 * log in case no usage arrives. The request is closed by `finish` or `fail`, and whichever comes
 * first wins. The mutex guards the counts, estimates and closing flags; logging, store updates and
 * the failure callback run after it is released.
 */
#include "gateway/accounting/usage_account.hpp"

#include "gateway/log_target.hpp"

#include <algorithm>

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "gateway/accounting/usage_tasks.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

UsageAccount::UsageAccount(AccountingInputs&& inputs) : inputs_(std::move(inputs)) {
    // Gives the log entries a visible `request_id` when the request came without one.
    if (inputs_.request_id.empty()) inputs_.request_id.push_back('-');
}

// Reports are taken as running totals, not increments: (10, 5), (10, 20) and (10, 20) again add 10
// + 5, then 0 + 15, then nothing.
void UsageAccount::report(const UsageInfo& usage) {
    if (usage.input_tokens == 0 && usage.output_tokens == 0) return;
    if (usage.estimated) {
        {
            std::lock_guard lock(mutex_);
            // The latest estimate replaces the earlier one and leaves the maxima alone, so it
            // never reaches the stores.
            estimated_ = usage;
        }
        core::log::debug(log_target, "usage is an estimated fallback; not counted in usage stats",
                         {{"request_id", inputs_.request_id},
                          {"estimated_input_tokens", usage.input_tokens},
                          {"estimated_output_tokens", usage.output_tokens}});
        return;
    }
    std::uint64_t add_in = 0;
    std::uint64_t add_out = 0;
    {
        std::lock_guard lock(mutex_);
        // Comparing first keeps a lower later figure from wrapping the unsigned subtraction. The
        // difference and the new maximum are taken under one lock, so two concurrent reports
        // cannot both count the same growth.
        if (usage.input_tokens > max_input_) add_in = usage.input_tokens - max_input_;
        if (usage.output_tokens > max_output_) add_out = usage.output_tokens - max_output_;
        max_input_ = std::max(max_input_, usage.input_tokens);
        max_output_ = std::max(max_output_, usage.output_tokens);
    }
    if (add_in == 0 && add_out == 0) return;
    // The maxima are already raised here, so even without a valid state `counted` shows the usage
    // and `finish` logs no estimate.
    if (!inputs_.state.valid()) return;
    // The key and client records take one combined figure; traffic keeps input and output apart.
    const std::uint64_t tokens = routing::saturating_add(add_in, add_out);
    // Recorded here, on the request's own worker: each is one short update under its store's lock.
    if (inputs_.traffic)
        record_traffic_tokens(inputs_.state, add_in, add_out, inputs_.client_label, inputs_.channel_label);
    if (inputs_.key) (void)record_key_pool_usage(inputs_.state, inputs_.key->provider_id, inputs_.key->key, tokens);
    if (inputs_.client)
        (void)record_client_key_usage(inputs_.state, inputs_.client->key, inputs_.client->label, inputs_.client->ip,
                                      tokens);
}

void UsageAccount::observe_value(const core::json::Value& v) {
    if (auto u = usage_in_value(v)) report(*u);
}

void UsageAccount::observe_text(std::string_view text, const core::json::WatchedMembers* noted) {
    if (auto u = usage_in_text(text, noted)) report(*u);
}

void UsageAccount::observe_body(std::string_view body) {
    // Several usages in one body come to their maximum, not their sum, because each goes through
    // `report`.
    for_each_usage_in_body(body, [this](const UsageInfo& u) { report(u); });
}

void UsageAccount::note_output(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    output_estimate_.add(bytes);
}

void UsageAccount::note_output(const TextTokenEstimate& counted) {
    std::lock_guard lock(mutex_);
    output_estimate_.add(counted);
}

// Closes the account even when it returns nothing; a value comes back only from the first close,
// and only if no usage was counted.
std::optional<std::uint64_t> UsageAccount::finish_without_usage() {
    std::lock_guard lock(mutex_);
    if (finished_ || failed_) return std::nullopt;
    finished_ = true;
    if (max_input_ != 0 || max_output_ != 0) return std::nullopt;
    // A reported estimate takes precedence over the noted output, which gives at least 1 even if
    // nothing was noted.
    return estimated_ ? estimated_->output_tokens : output_estimate_.tokens();
}

void UsageAccount::finish() {
    auto estimate = finish_without_usage();
    if (!estimate) return;
    core::log::info(log_target, "usage missing, not counted; estimated value is log-only",
                    {{"request_id", inputs_.request_id}, {"estimated_output_tokens", *estimate}});
}

void UsageAccount::finish(const TryEstimate& estimate) {
    // Called for its closing effect; the returned figure is dropped in favour of the caller's own
    // estimates.
    if (!finish_without_usage()) return;
    core::log::info(log_target, "usage missing, not counted; estimated values are log-only",
                    {{"request_id", inputs_.request_id},
                     {"provider", estimate.provider},
                     {"model", estimate.model},
                     {"estimated_input_tokens", estimate.input_tokens},
                     {"estimated_output_tokens", estimate.output_tokens}});
}

void UsageAccount::fail(const core::http::ClientError& error) {
    {
        std::lock_guard lock(mutex_);
        // A failure after `finish`, or a second one, is ignored, so the warning, the key report
        // and the callback happen at most once.
        if (finished_ || failed_) return;
        failed_ = true;
    }
    core::log::warn(log_target, "upstream answer broke off after it was committed",
                    {{"request_id", inputs_.request_id},
                     {"kind", std::string(core::http::error_kind_name(error.kind))},
                     {"error", error.message}});
    if (inputs_.state.valid() && inputs_.key) report_key_failure(inputs_.state, *inputs_.key, error.message);
    // Runs without the lock, so the callback can call `failed` or `counted` on this account
    // without blocking on its own thread.
    if (inputs_.on_failure) inputs_.on_failure(error);
}

UsageInfo UsageAccount::counted() const {
    std::lock_guard lock(mutex_);
    // Each maximum is tracked separately, so the pair may combine the input of one report with the
    // output of another.
    return UsageInfo{max_input_, max_output_, false};
}

bool UsageAccount::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

}  // namespace vorn::gateway
