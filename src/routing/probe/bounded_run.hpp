#pragma once
// Running a number of jobs on the runtime, at most `limit` at a time: the next job starts
// whenever one ends, and the call returns when every job has ended. A job that throws counts
// as ended. The run is not cancellable: its jobs end by their own time limits.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>

#include "core/runtime.hpp"

namespace vorn::routing::probe {

namespace asio = boost::asio;

using BoundedJob = std::function<asio::awaitable<void>(std::size_t index)>;

// Runs job(0) .. job(count - 1). The caller's coroutine runs jobs too; the others run on
// coroutines started on `runtime`, so whatever a job refers to must outlive the call.
asio::awaitable<void> run_bounded(core::Runtime& runtime, std::size_t count, std::size_t limit, BoundedJob job);

}  // namespace vorn::routing::probe
