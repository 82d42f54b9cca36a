#pragma once
// Table tests of a state machine written as one pure step function `step(state, event)` that
// returns {next, action}: every state against every event, and runs of events from a start.
// `name` is a callable that names a value of each of the three enums, for the messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::test {

template <class S, class E, class A>
struct StepRow {
    S state;
    E event;
    S next;
    A action;
};

template <class S, class E, class A>
struct StepRun {
    const char* what;
    std::vector<E> events;
    std::vector<A> actions;  // the actions other than None, in order
    S end;
};

template <class Rows, class Step, class Name>
void expect_every_transition(const Rows& rows, Step step, Name name) {
    for (const auto& row : rows) {
        const auto got = step(row.state, row.event);
        EXPECT_TRUE(got.next == row.next && got.action == row.action)
            << name(row.state) << " x " << name(row.event) << " -> " << name(got.next) << " / " << name(got.action)
            << ", expected " << name(row.next) << " / " << name(row.action);
    }
}

template <class S, class E, class A, class Step, class Name>
void expect_runs(const std::vector<StepRun<S, E, A>>& runs, S start, Step step, Name name) {
    for (const auto& run : runs) {
        S state = start;
        std::vector<A> actions;
        for (E e : run.events) {
            const auto got = step(state, e);
            state = got.next;
            if (got.action != A::None) actions.push_back(got.action);
        }
        EXPECT_EQ(actions, run.actions) << run.what;
        EXPECT_EQ(state, run.end) << run.what << ": ends " << name(state);
    }
}

}  // namespace vorn::test
