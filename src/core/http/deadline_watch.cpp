// The connection's side of the deadline watch: the timer's wait, and what the watch's steps
// (core/http/deadline_steps.hpp) make it do.

#include "core/http/deadline_steps.hpp"

#include "core/http/client_connection.hpp"

namespace vorn::core::http {

// The timer is not cancelled and set again for every chunk: one wait stays pending, and when
// it ends before the deadline it waits again for the deadline then in force.
void Connection::arm(Clock::time_point deadline, Limit kind, std::chrono::milliseconds limit) {
    if (deadline == Clock::time_point::max()) {
        deadline_event(DeadlineEvent::ArmNone);
        return;
    }
    watch_deadline = deadline;
    limit_kind = kind;
    limit_value = limit;
    deadline_event(timer.expiry() <= deadline ? DeadlineEvent::ArmAfter : DeadlineEvent::ArmBefore);
}

// Moves the watch on by `event` and does what the step names.
void Connection::deadline_event(DeadlineEvent event) {
    const DeadlineStep step = deadline_step(deadline, event);
    deadline = step.next;
    switch (step.action) {
        case DeadlineAction::None:
            break;
        case DeadlineAction::StartWait:
            timer.expires_at(watch_deadline);
            start_wait();
            break;
        case DeadlineAction::TimeOut:
            resolver.cancel();
            close();
            break;
    }
}

void Connection::start_wait() {
    timer.async_wait([self = shared_from_this()](ErrorCode ec) {
        if (ec) self->deadline_event(DeadlineEvent::WaitAborted);
        else self->deadline_event(Clock::now() < self->watch_deadline ? DeadlineEvent::WaitEarly : DeadlineEvent::WaitDue);
    });
}

}  // namespace vorn::core::http
