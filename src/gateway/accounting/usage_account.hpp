#pragma once
// The one accounting object of an answer. Every relay that carries the answer (however they
// are layered: a model-rewrite relay inside a key-usage wrapper, a converted stream, a replay
// of a peeked stream) reports what it sees to the same object, which counts each ledger —
// traffic statistics, the pool key, the client key — once: a report adds only what exceeds
// the largest input and output counts reported so far, so cumulative reports (a stream that
// repeats its running totals, an Anthropic message start followed by growing output counts)
// and the same report seen by two layers add nothing twice. Estimated usage is never counted;
// an answer that ends without real usage logs its estimate.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/json/value_fwd.hpp"
#include "gateway/server/access.hpp"
#include "gateway/server/key_report.hpp"
#include "gateway/server/state_fwd.hpp"
#include "gateway/accounting/usage_text.hpp"

namespace vorn::gateway {

// What the accounting of one answer needs; every part may be absent.
struct AccountingInputs {
    std::string request_id = "-";
    // The gateway state; without it nothing is recorded (only logged).
    GatewayState state;
    // Count the tokens in the traffic statistics (with the labels below when given; without
    // labels only the totals).
    bool traffic = true;
    std::optional<std::string> client_label;   // the request's one client label
    std::optional<std::string> channel_label;  // the candidate's name
    // The pool key that served the answer.
    std::optional<KeyIdentity> key;
    // The client key that asked for it.
    std::shared_ptr<const ClientIdentity> client;
    // Called once when the answer breaks off after it was committed to the client (an upstream
    // error or time-out mid-body), for the path's own failure records.
    std::function<void(const core::http::ClientError&)> on_failure;
};

class UsageAccount {
public:
    // The inputs are moved in once.
    explicit UsageAccount(AccountingInputs&& inputs);
    explicit UsageAccount(const AccountingInputs& inputs) : UsageAccount(AccountingInputs(inputs)) {}
    UsageAccount(const UsageAccount&) = delete;
    UsageAccount& operator=(const UsageAccount&) = delete;

    // A usage report of the answer (real or estimated).
    void report(const UsageInfo& usage);
    // Looks for usage in one event or document (`usage_in_value`).
    void observe_value(const core::json::Value& v);
    // The same for one event or document as text (`usage_in_text`, with the members a walk of
    // it noted when given).
    void observe_text(std::string_view text, const core::json::WatchedMembers* noted = nullptr);
    // Looks for usage in a whole body (a JSON document, or every "data:" line of an event
    // stream).
    void observe_body(std::string_view body);
    // Bytes that reached the client, for the log-only estimate of an answer without usage.
    void note_output(std::string_view bytes);
    // The same for bytes already counted.
    void note_output(const TextTokenEstimate& counted);

    // The answer has ended: when no real usage was counted, the estimate goes to the log.
    // Only the first call acts.
    void finish();
    // The same for a try that names itself in that log: INFO "usage missing, not counted;
    // estimated values are log-only" with its provider, model and both estimates.
    struct TryEstimate {
        std::string provider;
        std::string model;
        std::uint64_t input_tokens = 0;
        std::uint64_t output_tokens = 0;
    };
    void finish(const TryEstimate& estimate);
    // The answer broke off after commitment: the key's last error, a WARN and the path's
    // failure hook. Only the first call acts (and a finished answer does not fail).
    void fail(const core::http::ClientError& error);

    // The totals counted so far.
    [[nodiscard]] UsageInfo counted() const;
    [[nodiscard]] bool failed() const;
    [[nodiscard]] const AccountingInputs& inputs() const { return inputs_; }

private:
    // Marks the answer finished; the output estimate when no real usage was counted (and this
    // call was the first).
    std::optional<std::uint64_t> finish_without_usage();

    AccountingInputs inputs_;
    mutable std::mutex mutex_;
    std::uint64_t max_input_ = 0;
    std::uint64_t max_output_ = 0;
    std::optional<UsageInfo> estimated_;
    TextTokenEstimate output_estimate_;
    bool finished_ = false;
    bool failed_ = false;
};

using UsageAccountPtr = std::shared_ptr<UsageAccount>;

inline UsageAccountPtr make_usage_account(AccountingInputs&& inputs) {
    return std::make_shared<UsageAccount>(std::move(inputs));
}
inline UsageAccountPtr make_usage_account(const AccountingInputs& inputs) {
    return std::make_shared<UsageAccount>(inputs);
}

}  // namespace vorn::gateway
