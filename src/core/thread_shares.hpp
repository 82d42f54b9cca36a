#pragma once
// What many threads record into one value without touching anything shared per record: each
// thread keeps its records in a share of its own (ThreadShares), and whoever applies them merges
// the shares' records by their times (merge_by_time). core::Gathered and the gateway's client-key
// counts are built on it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn::core {

template <class Share>
class ThreadShares {
public:
    // The calling thread's share (made on its first use). A thread remembers the shares of the
    // last few values it recorded into; ids are never reused.
    Share& mine() {
        struct Seen {
            std::uint64_t id = 0;
            Share* share = nullptr;
        };
        thread_local std::array<Seen, 4> seen;
        thread_local std::size_t next = 0;
        for (const Seen& s : seen)
            if (s.id == id_) return *s.share;
        Share* made = nullptr;
        {
            std::lock_guard lock(mutex);
            all.push_back(std::make_unique<Share>());
            made = all.back().get();
        }
        seen[next] = Seen{id_, made};
        next = (next + 1) % seen.size();
        return *made;
    }

    // Every share's own lock (each share has a `mutex`), in order; `mutex` is held by the caller.
    [[nodiscard]] std::vector<std::unique_lock<std::mutex>> lock_all() const {
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(all.size());
        for (const auto& share : all) locks.emplace_back(share->mutex);
        return locks;
    }

    mutable std::mutex mutex;  // guards `all` (not what a share holds)
    std::vector<std::unique_ptr<Share>> all;

private:
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> ids{1};
        return ids.fetch_add(1);
    }
    const std::uint64_t id_ = next_id();
};

// Calls fn(share, record) for the records of every share (`records(share)`, a vector) in the order
// of their times (`time(record)`), a share's own in the order they stand; a tie goes to the share
// made first. The caller holds the shares' locks.
template <class Share, class Records, class Time, class Fn>
void merge_by_time(const std::vector<std::unique_ptr<Share>>& shares, Records records, Time time, Fn fn) {
    std::vector<std::size_t> at(shares.size(), 0);
    for (;;) {
        std::size_t from = shares.size();
        for (std::size_t i = 0; i < shares.size(); ++i) {
            const auto& list = records(*shares[i]);
            if (at[i] == list.size()) continue;
            if (from == shares.size() || time(list[at[i]]) < time(records(*shares[from])[at[from]])) from = i;
        }
        if (from == shares.size()) return;
        auto& list = records(*shares[from]);
        fn(*shares[from], list[at[from]++]);
    }
}

}  // namespace vorn::core
