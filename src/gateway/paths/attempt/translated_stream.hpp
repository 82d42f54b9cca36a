#pragma once
// An upstream chat-completions event stream converted for the client by an adapter's stream
// half (responses_chat, anthropic_chat): the upstream bytes are cut into events, the data of
// each event is fed to the translator, and each client event it produces is handed out as one
// chunk. Shared by the adapter attempts of the proxy paths.
//
// Before the answer is committed, `prime` reads up to the first data payload so that an error
// chunk there fails the attempt over instead of reaching the client. After commitment an
// upstream that breaks off ends the client's stream the translator's way (its terminal event)
// and marks the answer's account failed; nothing follows a terminal event.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "adapters/common/chat_translator.hpp"
#include "core/http/client.hpp"
#include "core/http/sse.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/accounting/usage_account.hpp"

namespace vorn::gateway {

class TranslatedStream final : public BodyStream {
public:
    // `account` may be null (nothing is marked then).
    TranslatedStream(BodyPtr upstream, std::unique_ptr<adapters::common::ChatStreamTranslator> translator,
                     UsageAccountPtr account = nullptr);

    // Reads until the translator has had the first data payload (or the upstream ended); with
    // `until_output`, on until the answer holds output (content, a tool call, usage) or ended.
    // Gives the upstream's error report when an error chunk came in that time, else none; a
    // failed read is the error. The events produced so far are handed out first by `next`.
    asio::awaitable<core::http::ClientResult<std::optional<adapters::common::UpstreamErrorReport>>> prime(
        bool until_output = false);
    // Whether the answer holds output so far (see ChatStreamTranslator::has_output).
    [[nodiscard]] bool has_output() const { return translator_->has_output(); }

    asio::awaitable<BodyItem> next() override;

private:
    // Reads one more upstream item and feeds it; false once the upstream has ended.
    asio::awaitable<core::http::ClientResult<bool>> pull();
    void end_with_failure(const core::http::ClientError& error);

    BodyPtr upstream_;
    std::unique_ptr<adapters::common::ChatStreamTranslator> translator_;
    UsageAccountPtr account_;
    core::http::SseSplitter splitter_;
    std::deque<std::string> pending_;
    bool saw_payload_ = false;
    bool upstream_ended_ = false;
};

}  // namespace vorn::gateway
