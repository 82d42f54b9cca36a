#include "core/http/deadline_steps.hpp"

#include <gtest/gtest.h>

#include "support/step_table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using vorn::core::http::deadline_step;
using vorn::core::http::DeadlineAction;
using vorn::core::http::DeadlineEvent;
using vorn::core::http::DeadlineState;
using vorn::core::http::DeadlineStep;
using S = DeadlineState;
using E = DeadlineEvent;
using A = DeadlineAction;

std::string name(S s) {
    switch (s) {
        case S::Idle: return "Idle";
        case S::Resting: return "Resting";
        case S::Armed: return "Armed";
        case S::Passed: return "Passed";
    }
    return "?";
}

std::string name(E e) {
    switch (e) {
        case E::ArmBefore: return "ArmBefore";
        case E::ArmAfter: return "ArmAfter";
        case E::ArmNone: return "ArmNone";
        case E::Disarm: return "Disarm";
        case E::WaitEarly: return "WaitEarly";
        case E::WaitDue: return "WaitDue";
        case E::WaitAborted: return "WaitAborted";
        case E::Close: return "Close";
    }
    return "?";
}

std::string name(A a) {
    switch (a) {
        case A::None: return "None";
        case A::StartWait: return "StartWait";
        case A::TimeOut: return "TimeOut";
    }
    return "?";
}

constexpr auto names = [](auto value) { return name(value); };

using Row = vorn::test::StepRow<S, E, A>;

// Every state against every event.
constexpr std::array<Row, 32> transitions{{
    // Idle: no wait pending, so any deadline needs one.
    {S::Idle, E::ArmBefore, S::Armed, A::StartWait},
    {S::Idle, E::ArmAfter, S::Armed, A::StartWait},
    {S::Idle, E::ArmNone, S::Idle, A::None},
    {S::Idle, E::Disarm, S::Idle, A::None},
    {S::Idle, E::WaitEarly, S::Idle, A::None},  // a replaced wait that had ended already
    {S::Idle, E::WaitDue, S::Idle, A::None},
    {S::Idle, E::WaitAborted, S::Idle, A::None},
    {S::Idle, E::Close, S::Idle, A::None},
    // Resting: the pending wait serves a deadline that ends no sooner than it.
    {S::Resting, E::ArmBefore, S::Armed, A::StartWait},
    {S::Resting, E::ArmAfter, S::Armed, A::None},
    {S::Resting, E::ArmNone, S::Resting, A::None},
    {S::Resting, E::Disarm, S::Resting, A::None},
    {S::Resting, E::WaitEarly, S::Idle, A::None},
    {S::Resting, E::WaitDue, S::Idle, A::None},
    {S::Resting, E::WaitAborted, S::Resting, A::None},
    {S::Resting, E::Close, S::Idle, A::None},
    // Armed: a wait that ends early waits again; one that ends due is the time-out.
    {S::Armed, E::ArmBefore, S::Armed, A::StartWait},
    {S::Armed, E::ArmAfter, S::Armed, A::None},
    {S::Armed, E::ArmNone, S::Resting, A::None},
    {S::Armed, E::Disarm, S::Resting, A::None},
    {S::Armed, E::WaitEarly, S::Armed, A::StartWait},
    {S::Armed, E::WaitDue, S::Passed, A::TimeOut},
    {S::Armed, E::WaitAborted, S::Armed, A::None},  // replaced: the wait set sooner is pending
    {S::Armed, E::Close, S::Idle, A::None},
    // Passed: the time-out is told until the next operation starts.
    {S::Passed, E::ArmBefore, S::Armed, A::StartWait},
    {S::Passed, E::ArmAfter, S::Armed, A::StartWait},
    {S::Passed, E::ArmNone, S::Idle, A::None},
    {S::Passed, E::Disarm, S::Passed, A::None},
    {S::Passed, E::WaitEarly, S::Passed, A::None},
    {S::Passed, E::WaitDue, S::Passed, A::None},
    {S::Passed, E::WaitAborted, S::Passed, A::None},
    {S::Passed, E::Close, S::Passed, A::None},  // the time-out's own close
}};

TEST(DeadlineWatch, EveryStateAgainstEveryEvent) {
    vorn::test::expect_every_transition(transitions, deadline_step, names);
}

// A timer as Asio keeps one: setting its expiry cancels the waits pending on it (their
// completions are queued, aborted), a wait whose expiry has come is queued as ended, and a
// queued completion can no longer be cancelled. The watch is driven as the connection drives
// it, with the completions run in the order queued, interleaved with the connection's own
// events as a worker's loop interleaves them.
struct TimerModel {
    using Time = std::int64_t;
    static constexpr Time never = INT64_MAX;

    Time now = 0;
    Time expiry = never;
    Time deadline = never;  // the connection's deadline in force
    int pending = 0;        // waits pending on the timer
    std::deque<bool> queued;  // completions to run: aborted or not
    S state = S::Idle;
    int time_outs = 0;

    void event(E e) {
        const DeadlineStep step = deadline_step(state, e);
        state = step.next;
        if (step.action == A::StartWait) {
            set_expiry(deadline);
            ++pending;
        } else if (step.action == A::TimeOut) {
            ++time_outs;
            close();
        }
    }
    void set_expiry(Time t) {
        for (; pending > 0; --pending) queued.push_back(true);
        expiry = t;
    }
    void arm(Time d) {
        if (d == never) return event(E::ArmNone);
        deadline = d;
        event(expiry <= d ? E::ArmAfter : E::ArmBefore);
    }
    void close() {
        event(E::Close);
        set_expiry(expiry);  // (cancel: the pending waits end aborted)
    }
    void advance(Time by) {
        now += by;
        if (pending > 0 && expiry <= now)
            for (; pending > 0; --pending) queued.push_back(false);
    }
    bool run_one() {
        if (queued.empty()) return false;
        const bool aborted = queued.front();
        queued.pop_front();
        event(aborted ? E::WaitAborted : now < deadline ? E::WaitEarly : E::WaitDue);
        return true;
    }
    void run_all() {
        while (run_one()) {
            advance(0);
        }
    }
};

// Over random runs of operations (a fixed seed): a deadline in force is never missed, a time-out
// comes only once its deadline has come, and waits never pile up on the timer (each holds the
// connection).
TEST(DeadlineWatch, HoldsItsDeadlinesAgainstATimer) {
    std::mt19937 random(20270101);
    for (int run = 0; run < 400; ++run) {
        TimerModel m;
        bool open = true;
        for (int op = 0; op < 200 && open; ++op) {
            const int what = static_cast<int>(random() % 100);
            if (what < 30) {
                const int before = m.time_outs;
                m.arm(random() % 8 == 0 ? TimerModel::never : m.now + 1 + static_cast<TimerModel::Time>(random() % 50));
                ASSERT_EQ(m.time_outs, before);
            } else if (what < 50) {
                m.event(E::Disarm);
            } else if (what < 75) {
                m.advance(static_cast<TimerModel::Time>(random() % 30));
            } else if (what < 99) {
                const int before = m.time_outs;
                m.run_one();
                if (m.time_outs != before) {
                    ASSERT_GE(m.now, m.deadline) << "a time-out before its deadline, run " << run;
                    open = false;
                }
            } else {
                m.close();
                open = false;
            }
            ASSERT_LE(m.pending, 1) << "waits pile up, run " << run << " op " << op;
            if (m.state == S::Armed) {
                // The deadline is served: a pending wait ends by then, or a completion queued
                // looks at it.
                const bool looks = std::count(m.queued.begin(), m.queued.end(), false) > 0;
                ASSERT_TRUE((m.pending == 1 && m.expiry <= m.deadline) || looks)
                    << "a deadline nothing watches, run " << run << " op " << op;
            }
        }
        // Once the loop has run what it has queued, an armed deadline that has come has timed out.
        if (open && m.state == S::Armed) {
            const int before = m.time_outs;
            m.advance(std::max<TimerModel::Time>(0, m.deadline - m.now));
            m.run_all();
            EXPECT_EQ(m.time_outs, before + 1) << "a deadline missed, run " << run;
            EXPECT_EQ(m.state, S::Passed);
        }
    }
}

}  // namespace
