#include "core/http/hangup_steps.hpp"

#include <gtest/gtest.h>

#include "support/step_table.hpp"

#include <array>
#include <string>
#include <vector>

namespace {

using vorn::core::http::watch_step;
using vorn::core::http::WatchAction;
using vorn::core::http::WatchEvent;
using vorn::core::http::WatchState;
using S = WatchState;
using E = WatchEvent;
using A = WatchAction;

std::string name(S s) {
    switch (s) {
        case S::Off: return "Off";
        case S::Reading: return "Reading";
        case S::Holding: return "Holding";
        case S::Ending: return "Ending";
        case S::Carried: return "Carried";
    }
    return "?";
}

std::string name(E e) {
    switch (e) {
        case E::WorkStarts: return "WorkStarts";
        case E::ReadFailed: return "ReadFailed";
        case E::ReadGotBytes: return "ReadGotBytes";
        case E::WorkEndsIdle: return "WorkEndsIdle";
        case E::WorkEnds: return "WorkEnds";
        case E::Cut: return "Cut";
    }
    return "?";
}

std::string name(A a) {
    switch (a) {
        case A::None: return "None";
        case A::StartRead: return "StartRead";
        case A::ClientGone: return "ClientGone";
        case A::HandOver: return "HandOver";
        case A::BreakOff: return "BreakOff";
    }
    return "?";
}

constexpr auto names = [](auto value) { return name(value); };

using Row = vorn::test::StepRow<S, E, A>;

// Every state against every event.
constexpr std::array<Row, 30> transitions{{
    // Off: no watch read pending. Only work that starts does anything.
    {S::Off, E::WorkStarts, S::Reading, A::StartRead},
    {S::Off, E::ReadFailed, S::Off, A::None},
    {S::Off, E::ReadGotBytes, S::Off, A::None},
    {S::Off, E::WorkEndsIdle, S::Off, A::None},
    {S::Off, E::WorkEnds, S::Off, A::None},
    {S::Off, E::Cut, S::Off, A::None},
    // Reading: the read's end is a hang-up (an error) or more from the client (bytes).
    {S::Reading, E::WorkStarts, S::Reading, A::None},  // never a second read
    {S::Reading, E::ReadFailed, S::Off, A::ClientGone},
    {S::Reading, E::ReadGotBytes, S::Holding, A::None},
    {S::Reading, E::WorkEndsIdle, S::Carried, A::None},
    {S::Reading, E::WorkEnds, S::Ending, A::BreakOff},
    {S::Reading, E::Cut, S::Reading, A::None},  // the close ends the read: ReadFailed follows
    // Holding: the socket can tell nothing more; only a cut is the client's going.
    {S::Holding, E::WorkStarts, S::Holding, A::None},
    {S::Holding, E::ReadFailed, S::Off, A::None},
    {S::Holding, E::ReadGotBytes, S::Off, A::None},
    {S::Holding, E::WorkEndsIdle, S::Off, A::None},
    {S::Holding, E::WorkEnds, S::Off, A::None},
    {S::Holding, E::Cut, S::Off, A::ClientGone},
    // Ending: the broken-off read's end, whatever it brought, ends the watch.
    {S::Ending, E::WorkStarts, S::Ending, A::None},
    {S::Ending, E::ReadFailed, S::Off, A::None},
    {S::Ending, E::ReadGotBytes, S::Off, A::None},
    {S::Ending, E::WorkEndsIdle, S::Ending, A::None},
    {S::Ending, E::WorkEnds, S::Ending, A::None},
    {S::Ending, E::Cut, S::Ending, A::None},
    // Carried: the read is the wait for the next request, its result that wait's.
    {S::Carried, E::WorkStarts, S::Carried, A::None},
    {S::Carried, E::ReadFailed, S::Off, A::HandOver},
    {S::Carried, E::ReadGotBytes, S::Off, A::HandOver},
    {S::Carried, E::WorkEndsIdle, S::Carried, A::None},
    {S::Carried, E::WorkEnds, S::Carried, A::None},
    {S::Carried, E::Cut, S::Carried, A::None},
}};

TEST(HangupWatch, EveryStateAgainstEveryEvent) {
    vorn::test::expect_every_transition(transitions, watch_step, names);
}

// The runs of events one connection's request goes through, with the actions the session is
// asked for on the way and where the watch ends.
using RequestRun = vorn::test::StepRun<S, E, A>;

TEST(HangupWatch, RunsOfARequest) {
    const std::vector<RequestRun> runs{
        {"answered, the read carried to the next request, which arrives",
         {E::WorkStarts, E::WorkEndsIdle, E::ReadGotBytes},
         {A::StartRead, A::HandOver},
         S::Off},
        {"answered, the client closes while waiting for its next request",
         {E::WorkStarts, E::WorkEndsIdle, E::ReadFailed},
         {A::StartRead, A::HandOver},
         S::Off},
        {"the client hangs up while the handler runs", {E::WorkStarts, E::ReadFailed}, {A::StartRead, A::ClientGone}, S::Off},
        {"a pipelined request arrives, then the answer ends",
         {E::WorkStarts, E::ReadGotBytes, E::WorkEnds},
         {A::StartRead},
         S::Off},
        {"a pipelined request arrives, then the server cuts the connection",
         {E::WorkStarts, E::ReadGotBytes, E::Cut},
         {A::StartRead, A::ClientGone},
         S::Off},
        {"the server cuts while the read is pending: the close ends the read",
         {E::WorkStarts, E::Cut, E::ReadFailed},
         {A::StartRead, A::ClientGone},
         S::Off},
        {"answered with bytes left in the buffer: the read is broken off",
         {E::WorkStarts, E::WorkEnds, E::ReadFailed},
         {A::StartRead, A::BreakOff},
         S::Off},
        {"broken off, but the read had brought bytes first",
         {E::WorkStarts, E::WorkEnds, E::ReadGotBytes},
         {A::StartRead, A::BreakOff},
         S::Off},
        {"two requests one after another", {E::WorkStarts, E::WorkEndsIdle, E::ReadGotBytes, E::WorkStarts,
                                            E::WorkEndsIdle},
         {A::StartRead, A::HandOver, A::StartRead},
         S::Carried},
    };
    vorn::test::expect_runs(runs, S::Off, watch_step, names);
}

}  // namespace
