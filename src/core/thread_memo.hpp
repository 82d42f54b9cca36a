#pragma once
// ThreadMemo<Entry, N>: what a thread worked out last, kept for it alone: the last N entries it
// made of one kind (a parsed URL, the level of a log target, the share of a value), the newest
// written over the oldest. Nothing in it is shared between threads, so it takes no lock; an
// entry holds what it needs to be recognised again (a key, an id, a generation).
//
// Each Entry type has a memo of its own on every thread (a type declared where it is used gives
// that use its own memo).

#include <array>
#include <cstddef>
#include <utility>

namespace vorn::core {

template <class Entry, std::size_t N = 1>
class ThreadMemo {
    static_assert(N >= 1);

public:
    // The calling thread's entry that match(const Entry&) holds for, if any.
    template <class Match>
    static Entry* find(Match&& match) {
        for (Entry& e : ring().entries)
            if (match(std::as_const(e))) return &e;
        return nullptr;
    }

    // The calling thread's entry that match holds for; else the oldest entry, written over by
    // make(Entry&) (which sets every part of it that match and the caller read).
    template <class Match, class Make>
    static Entry& find_or_make(Match&& match, Make&& make) {
        if (Entry* e = find(match)) return *e;
        Entry& e = oldest();
        std::forward<Make>(make)(e);
        return e;
    }

    // The calling thread's oldest entry (new ones are written over the oldest), which is now the
    // newest.
    static Entry& oldest() {
        Ring& r = ring();
        Entry& e = r.entries[r.next];
        r.next = (r.next + 1) % N;
        return e;
    }

private:
    struct Ring {
        std::array<Entry, N> entries{};
        std::size_t next = 0;
    };
    static Ring& ring() {
        thread_local Ring r;
        return r;
    }
};

}  // namespace vorn::core
