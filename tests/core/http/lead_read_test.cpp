#include "core/http/lead_steps.hpp"

#include <gtest/gtest.h>

#include "support/step_table.hpp"

#include <array>
#include <string>
#include <vector>

namespace {

using vorn::core::http::lead_step;
using vorn::core::http::LeadAction;
using vorn::core::http::LeadEvent;
using vorn::core::http::LeadState;
using S = LeadState;
using E = LeadEvent;
using A = LeadAction;

std::string name(S s) {
    switch (s) {
        case S::None: return "None";
        case S::Pending: return "Pending";
        case S::Awaited: return "Awaited";
        case S::Ended: return "Ended";
    }
    return "?";
}

std::string name(E e) {
    switch (e) {
        case E::Start: return "Start";
        case E::ReadEnds: return "ReadEnds";
        case E::Await: return "Await";
        case E::Take: return "Take";
        case E::Dropped: return "Dropped";
    }
    return "?";
}

std::string name(A a) {
    switch (a) {
        case A::None: return "None";
        case A::StartRead: return "StartRead";
        case A::Hook: return "Hook";
        case A::Wake: return "Wake";
        case A::Drop: return "Drop";
    }
    return "?";
}

constexpr auto names = [](auto value) { return name(value); };

using Row = vorn::test::StepRow<S, E, A>;

// Every state against every event.
constexpr std::array<Row, 20> transitions{{
    // None: only a start does anything.
    {S::None, E::Start, S::Pending, A::StartRead},
    {S::None, E::ReadEnds, S::None, A::None},
    {S::None, E::Await, S::None, A::None},
    {S::None, E::Take, S::None, A::None},
    {S::None, E::Dropped, S::None, A::None},
    // Pending: never a second read; the exchange's wait hooks its cancellation to the read.
    {S::Pending, E::Start, S::Pending, A::None},
    {S::Pending, E::ReadEnds, S::Ended, A::None},
    {S::Pending, E::Await, S::Awaited, A::Hook},
    {S::Pending, E::Take, S::Pending, A::None},  // nothing to take before the end
    {S::Pending, E::Dropped, S::None, A::None},
    // Awaited: the read's end wakes the exchange; a dropped read drops it.
    {S::Awaited, E::Start, S::Awaited, A::None},
    {S::Awaited, E::ReadEnds, S::Ended, A::Wake},
    {S::Awaited, E::Await, S::Awaited, A::None},
    {S::Awaited, E::Take, S::Awaited, A::None},
    {S::Awaited, E::Dropped, S::None, A::Drop},
    // Ended: the result waits to be taken, once.
    {S::Ended, E::Start, S::Ended, A::None},
    {S::Ended, E::ReadEnds, S::Ended, A::None},
    {S::Ended, E::Await, S::Ended, A::None},
    {S::Ended, E::Take, S::None, A::None},
    {S::Ended, E::Dropped, S::Ended, A::None},
}};

TEST(LeadRead, EveryStateAgainstEveryEvent) {
    vorn::test::expect_every_transition(transitions, lead_step, names);
}

// The runs of events one request's connection goes through, with the actions asked for on the
// way and where the read ends.
using LeadRun = vorn::test::StepRun<S, E, A>;

TEST(LeadRead, RunsOfARequest) {
    const std::vector<LeadRun> runs{
        {"a new connection: the exchange waits for the answer's first bytes",
         {E::Start, E::Await, E::ReadEnds, E::Take},
         {A::StartRead, A::Hook, A::Wake},
         S::None},
        {"the answer came before the exchange looked: no wait", {E::Start, E::ReadEnds, E::Take}, {A::StartRead}, S::None},
        {"a pooled connection the upstream closed: the look ends at once", {E::Start, E::ReadEnds}, {A::StartRead}, S::Ended},
        {"a pooled connection still usable serves the request with the same read",
         {E::Start, E::Start, E::Await, E::ReadEnds, E::Take},
         {A::StartRead, A::Hook, A::Wake},
         S::None},
        {"two requests on one connection, a read each",
         {E::Start, E::Await, E::ReadEnds, E::Take, E::Start, E::ReadEnds, E::Take},
         {A::StartRead, A::Hook, A::Wake, A::StartRead},
         S::None},
        {"the worker stops while the exchange waits", {E::Start, E::Await, E::Dropped}, {A::StartRead, A::Hook, A::Drop},
         S::None},
    };
    vorn::test::expect_runs(runs, S::None, lead_step, names);
}

}  // namespace
