/*
 * Runs coroutines on a set of single-threaded asio loops and keeps blocking work on separate
 * thread pools. start() gives each loop a thread and a work guard; run_on_pool then carries a
 * function to a pool and brings its outcome back to the waiting coroutine's own executor. stop()
 * ends loops and pools, join() waits for their threads, and a stopped runtime cannot be started
 * again. The thread-local t_worker lets spawn keep a new task on the loop that starts it.
 */
#include "core/runtime.hpp"

#include "core/log/log.hpp"

#include "core/blocking_guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <sched.h>
#include <string_view>

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::core {

namespace {
// The worker the calling thread runs (null off the I/O threads).
thread_local asio::io_context* t_worker = nullptr;

// The hardware threads this process may run on (a CPU affinity mask, as `taskset` sets,
// counts) but no more than four; never fewer than two. More loops than the work needs sleep and
// wake per request and contend on what they share, so the default stays small however many
// CPUs there are.
std::size_t cpu_default_workers() {
    std::size_t n = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask replaces the hardware count, which stays as the fallback when the call
    // fails. A hardware count of 0 (unknown) is raised to 2 by the clamp; 16 usable CPUs give 4.
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
    return std::clamp<std::size_t>(n, 2, 4);
}

// VORN_WORKERS as it is set (nullopt: unset or empty), and the number of workers it asks for
// (nullopt: not a whole number from 1 to 256).
struct WorkersVariable {
    std::string text;
    // Holds the number as asked for, before it is raised to min_workers, so that the notice can
    // tell 1 from an invalid text.
    std::optional<std::size_t> asked;
};
std::optional<WorkersVariable> workers_variable() {
    const char* v = std::getenv(kWorkersVariable);
    if (!v || !*v) return std::nullopt;
    WorkersVariable out{v, std::nullopt};
    std::size_t n = 0;
    const std::string_view s(out.text);
    // from_chars stops at the first character that does not fit, so the end is checked too: "8x"
    // parses as 8 but is refused. Leading spaces and signs are refused as well.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc{} && end == s.data() + s.size() && n >= 1 && n <= max_workers) out.asked = n;
    return out;
}

// The number of workers: VORN_WORKERS when it holds a whole number from 1 to 256 (1 gives the
// least, two), else the CPU default.
std::size_t default_io_threads() {
    if (auto v = workers_variable(); v && v->asked) return std::max(min_workers, *v->asked);
    return cpu_default_workers();
}
}  // namespace

// Tells the user when the variable did not take effect as written: 1 is raised to the minimum, and
// an invalid text falls back to the CPU default. It looks only at the variable, not at a count
// passed to a Runtime.
std::optional<std::string> workers_variable_notice() {
    const auto v = workers_variable();
    if (!v || (v->asked && *v->asked >= min_workers)) return std::nullopt;
    if (v->asked)
        return std::string(kWorkersVariable) + "=" + v->text + "：网关至少使用 " + std::to_string(min_workers) +
               " 个工作线程，已使用 " + std::to_string(min_workers) + " 个";
    return std::string(kWorkersVariable) + "=" + v->text + " 无效（应为 " + std::to_string(min_workers) + " 到 " +
           std::to_string(max_workers) + " 的整数），已使用默认的 " + std::to_string(cpu_default_workers()) +
           " 个工作线程";
}

// Members are destroyed in reverse order, so `workers` must stay declared before `pool`, `work`
// and `side_pools`: the work guards, and tasks still queued in a pool, refer to those loops.
// io_count comes first because the constructor body reads it.
struct Runtime::Impl {
    explicit Impl(std::size_t io_n, std::size_t pool_n)
        : io_count(io_n ? io_n : default_io_threads()), pool(pool_n ? pool_n : 4) {
        workers.reserve(io_count);
        // Concurrency hint 1: each worker is run by one thread (other threads still post to it).
        for (std::size_t i = 0; i < io_count; ++i) workers.push_back(std::make_unique<asio::io_context>(1));
    }

    std::size_t io_count;
    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::atomic<std::size_t> turn{0};
    asio::thread_pool pool;
    std::mutex mutex;  // guards threads, work, started, stopped
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    bool started = false;
    std::atomic<bool> stopped{false};
    // Lets only one join() call wait for the pools, as an explicit join() is followed by another
    // from the destructor.
    bool pool_joined = false;
    // Pools of their own (side_pool), under `mutex`; stopped and joined with `pool`.
    std::vector<std::pair<std::string, std::unique_ptr<asio::thread_pool>>> side_pools;
};

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(io_threads, blocking_threads)) {}

// stop() must come first, since the work guards would otherwise keep the loops running and join()
// would not return. Not to be run on one of the runtime's own I/O threads, which cannot join
// itself.
Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
    impl_->threads.reserve(impl_->io_count);
    for (auto& w : impl_->workers) {
        // The guard must exist before the thread runs; run() returns at once on a loop that has no
        // work.
        impl_->work.push_back(asio::make_work_guard(*w));
        impl_->threads.emplace_back([io = w.get()] {
            // Set before run(), so that the first handler on this thread already finds its worker.
            t_worker = io;
            mark_io_thread();
            log::defer_lines_on_this_thread();
            io->run();
        });
    }
}

void Runtime::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->work.clear();
    // Makes run() return without waiting for handlers that are still queued; releasing the guards
    // alone would let the loop finish its outstanding work first.
    for (auto& w : impl_->workers) w->stop();
    impl_->pool.stop();
    for (auto& [name, side] : impl_->side_pools) side->stop();
}

void Runtime::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        // The threads are taken out under the lock but joined without it, because a handler still
        // finishing may call stop() or side_pool(), which need the mutex. A second join() finds an
        // empty list.
        threads.swap(impl_->threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    // What the I/O threads left queued for the log thread is in the files once the runtime ends.
    log::flush();
    bool join_pool = false;
    {
        std::lock_guard lock(impl_->mutex);
        // Pools are joined only after stop(); until then they stay usable.
        if (impl_->stopped && !impl_->pool_joined) join_pool = impl_->pool_joined = true;
    }
    if (join_pool) {
        impl_->pool.join();
        // Collected under the lock and joined outside it, for the same reason as the threads. The
        // pointers stay valid because entries are not removed from side_pools.
        std::vector<asio::thread_pool*> sides;
        {
            std::lock_guard lock(impl_->mutex);
            for (auto& [name, side] : impl_->side_pools) sides.push_back(side.get());
        }
        for (auto* side : sides) side->join();
    }
}

bool Runtime::running() const noexcept {
    return impl_->started && !impl_->stopped.load();
}

asio::io_context& Runtime::io() noexcept { return *impl_->workers.front(); }
asio::io_context& Runtime::worker(std::size_t i) noexcept { return *impl_->workers[i % impl_->io_count]; }
// Hands out the workers in turn. Relaxed order is enough, as only the counter itself has to be
// consistent between threads.
asio::io_context& Runtime::next_worker() noexcept {
    return *impl_->workers[impl_->turn.fetch_add(1, std::memory_order_relaxed) % impl_->io_count];
}
// Finds the worker by comparing addresses; a context of another runtime, or a pool, gives null.
asio::io_context* Runtime::worker_of(const asio::execution_context& context) noexcept {
    for (auto& w : impl_->workers)
        if (static_cast<const asio::execution_context*>(w.get()) == &context) return w.get();
    return nullptr;
}
asio::thread_pool& Runtime::blocking_pool() noexcept { return impl_->pool; }
// `threads` counts only on the first call for a name; later calls return the existing pool
// unchanged. The reference survives growth of the vector because the pool is held by pointer.
asio::thread_pool& Runtime::side_pool(std::string_view name, std::size_t threads) {
    std::lock_guard lock(impl_->mutex);
    for (auto& [n, side] : impl_->side_pools)
        if (n == name) return *side;
    auto& made = impl_->side_pools.emplace_back(std::string(name), std::make_unique<asio::thread_pool>(threads));
    // stop() has already gone through the list, so a pool made later must be stopped here.
    if (impl_->stopped) made.second->stop();
    return *made.second;
}
std::size_t Runtime::io_threads() const noexcept { return impl_->io_count; }
bool Runtime::on_io_thread() const noexcept {
    for (auto& w : impl_->workers)
        if (w->get_executor().running_in_this_thread()) return true;
    return false;
}

asio::awaitable<void> run_on_pool(asio::thread_pool& pool, std::function<void()> fn) {
    // `fn` and the reference to `pool` live in this coroutine's frame, which stays suspended until
    // the handler is called, so the lambdas may capture them by reference.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&pool, &fn](auto handler) {
            // Keeps the coroutine's loop from running out of work while the function is on the
            // pool.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [&fn, handler = std::move(handler), work = std::move(work)]() mutable {
                std::exception_ptr error;
                try {
                    fn();
                } catch (...) {
                    error = std::current_exception();
                }
                auto ex = work.get_executor();
                // Posted back so that the coroutine resumes on its own executor, not on a pool
                // thread. A non-null `error` is rethrown there by the co_await.
                asio::post(ex, [handler = std::move(handler), error]() mutable { handler(error); });
            });
        },
        asio::use_awaitable);
}

asio::awaitable<void> Runtime::run_blocking_erased(std::function<void()> fn) {
    co_await run_on_pool(impl_->pool, std::move(fn));
}

void Runtime::block_on(asio::awaitable<void> task) {
    // Waiting here would block a loop that the task may need in order to finish.
    if (on_io_thread()) throw std::logic_error("Runtime::block_on called on an I/O thread");
    if (!running()) throw std::logic_error("Runtime::block_on called on a runtime that is not running");
    std::promise<void> done;
    auto result = done.get_future();
    asio::co_spawn(io(), std::move(task), [&done](std::exception_ptr error) {
        if (error)
            done.set_exception(error);
        else
            done.set_value();
    });
    // Blocks until the task ends and rethrows its exception. `done` can be captured by reference
    // because this frame waits for it.
    result.get();
}

void Runtime::spawn(asio::awaitable<void> task) {
    // The calling thread may belong to another runtime, so its worker is used only if it is one of
    // ours; otherwise the task goes to the first worker.
    asio::io_context* here = t_worker ? worker_of(*t_worker) : nullptr;
    // With asio::detached nobody receives the result, so an exception that leaves the task is
    // dropped; tasks must handle their own errors.
    asio::co_spawn(here ? *here : io(), std::move(task), asio::detached);
}

// A cancelled wait throws; pause_for below reports it as false instead.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> pause_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ec;
    // The error goes into `ec` instead of being thrown, so an interrupted wait becomes an ordinary
    // return value.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<bool> cancelled() {
    // A coroutine awaited by another shares its cancellation state, so this answers for the
    // caller. Any kind of cancellation counts.
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace vorn::core
