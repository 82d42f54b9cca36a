#pragma once
// The appliers (core::Gatherer) of the counts recorded on client keys and pool keys by the
// request path: what one recording thread keeps, and how every thread's counts go into the list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/record/declare.hpp"
#include "routing/records/client_key.hpp"
#include "routing/records/key_pool.hpp"

namespace vorn::gateway {

// Requests and tokens on client keys, applied in the order of their times (a thread's own in the
// order it recorded them), as the counts recorded one by one under the list's lock would have
// come in; a run of counts on one client (a worker's requests and their tokens) is written once.
struct ClientKeyCounts {
    struct Who {
        std::string key;
        std::string label;
        std::string ip;
        std::uint64_t known_generation = 0;  // the generation of known texts its key was found in
    };
    struct Count {
        std::uint32_t who = 0;
        bool is_request = false;
        std::uint64_t tokens = 0;
        core::record::UtcTime now{};
    };
    // What one thread counted: who (each (key, label, ip) once) and what, in the order recorded.
    struct Share {
        std::vector<Who> who;
        std::vector<Count> counts;
        // Under the apply: the number each `who` goes by across the shares.
        std::vector<std::size_t> clients;
        // The key texts as this share last looked them up, and the generation they were of.
        std::uint64_t known_generation = 0;
        std::shared_ptr<const std::vector<std::string>> known;
    };

    // The table of who was counted is started anew after an apply once it is this long.
    static constexpr std::size_t who_kept = 32;

    void apply(routing::ClientKeysFile& value, std::span<Share* const> shares) const;
};

// Requests and tokens on pool keys, summed per key by each thread (sums do not depend on their
// order, so the counts carry no times).
struct KeyPoolCounts {
    struct Used {
        std::string provider_id;
        std::string key;  // trimmed
        std::uint64_t requests = 0;
        std::uint64_t tokens = 0;
    };
    // What one thread counted, per key (kept, with their texts' room, from apply to apply).
    struct Share {
        std::vector<Used> used;
    };
    // The table of keys a share counted on is started anew after an apply once it is this long.
    static constexpr std::size_t used_kept = 32;

    void apply(routing::ApiKeyPoolsFile& value, std::span<Share* const> shares) const;
};

}  // namespace vorn::gateway
