#pragma once
// The process's async runtime: N workers, each an io_context run by exactly one thread, for all
// network work and coroutines, and a separate thread pool for work that blocks (git, process
// waits, large file trees). What runs on one worker needs no strand: a connection, its requests,
// their upstream connections and timers stay on the worker that accepted it. Only <boost/asio/awaitable.hpp> is included here; the io_context and the pool are
// forward-declared, so code that only spawns or awaits needs nothing heavier.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace boost::asio {
class execution_context;
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace vorn::core {

namespace asio = boost::asio;

// The environment variable that sets the number of workers (1 to 256; fewer than two is two).
inline constexpr const char* kWorkersVariable = "VORN_WORKERS";
inline constexpr std::size_t min_workers = 2;
inline constexpr std::size_t max_workers = 256;

// What the user is told of VORN_WORKERS (console and log): that 1 gives the least, two, or that
// a value is not a number of workers and the default is used; nothing when it is unset or
// taken as it is.
std::optional<std::string> workers_variable_notice();

class Runtime {
public:
    // io_threads (the number of workers) 0: VORN_WORKERS, else the CPUs the process may run on,
    // from 2 to 4.
    // blocking_threads 0: 4.
    explicit Runtime(std::size_t io_threads = 0, std::size_t blocking_threads = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops and joins.
    ~Runtime();

    // Starts the I/O threads (a second call does nothing).
    void start();
    // Stops the io_context and the pool: handlers not yet run are dropped (and destroyed with
    // the runtime). Stop servers and let requests end before this. Callable from any thread.
    void stop();
    // Waits for every thread to end. Not from a thread of this runtime.
    void join();
    [[nodiscard]] bool running() const noexcept;

    // The first worker: where work that belongs to no connection runs by default.
    [[nodiscard]] asio::io_context& io() noexcept;
    // Worker i (0 <= i < io_threads()).
    [[nodiscard]] asio::io_context& worker(std::size_t i) noexcept;
    // The workers in turn, for spreading connections and tasks over them.
    [[nodiscard]] asio::io_context& next_worker() noexcept;
    // The worker that `context` is, or null when it is none of this runtime's.
    [[nodiscard]] asio::io_context* worker_of(const asio::execution_context& context) noexcept;
    [[nodiscard]] asio::thread_pool& blocking_pool() noexcept;
    // A pool of `threads` threads of its own for one kind of long work (git, say), so it never
    // holds the blocking pool; made on the first call with a name, the same pool after. It is
    // stopped and joined with the runtime, before the coroutines waiting on it are destroyed.
    [[nodiscard]] asio::thread_pool& side_pool(std::string_view name, std::size_t threads);
    [[nodiscard]] std::size_t io_threads() const noexcept;
    // True on one of this runtime's I/O threads.
    [[nodiscard]] bool on_io_thread() const noexcept;

    // Runs fn() on the blocking pool and resumes the awaiting coroutine on its own executor
    // with the result (an exception thrown by fn is rethrown in the coroutine).
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
        using R = std::invoke_result_t<F&>;
        // The job is named before the co_await: a std::function made in the co_await
        // expression itself (a temporary with a destructor) is miscompiled by g++ 12.
        if constexpr (std::is_void_v<R>) {
            std::function<void()> job = [&fn] { fn(); };
            co_await run_blocking_erased(std::move(job));
        } else {
            std::optional<R> out;
            std::function<void()> job = [&fn, &out] { out.emplace(fn()); };
            co_await run_blocking_erased(std::move(job));
            co_return std::move(*out);
        }
    }

    // Runs a coroutine on the first worker and waits for it on the calling thread, which must
    // not be one of the I/O threads (for programs' main functions and tests). Rethrows its
    // exception.
    void block_on(asio::awaitable<void> task);
    template <class T>
    T block_on(asio::awaitable<T> task) {
        std::optional<T> out;
        block_on(store_result(std::move(task), out));
        return std::move(*out);
    }

    // Starts a coroutine without waiting for it: on the calling worker when called on one (no
    // hand-over to another thread), else on the first worker. An exception escaping it
    // is swallowed (the coroutine should handle its own failures).
    void spawn(asio::awaitable<void> task);

private:
    template <class T>
    static asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
        out.emplace(co_await std::move(task));
    }
    asio::awaitable<void> run_blocking_erased(std::function<void()> fn);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs fn() on `pool` and resumes the awaiting coroutine on its own executor (an exception
// thrown by fn is rethrown in the coroutine). For pools other than the runtime's own.
asio::awaitable<void> run_on_pool(asio::thread_pool& pool, std::function<void()> fn);

// Waits for the given time on the current coroutine's executor (cancellable).
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);
// The same wait without an exception: true when the time passed, false when it was cancelled.
asio::awaitable<bool> pause_for(std::chrono::milliseconds duration);
// Whether the calling coroutine has been cancelled. For coroutines that have turned
// `throw_if_cancelled` off and end on their own when cancelled (in one that has not, awaiting
// this throws once it is cancelled, as any co_await does).
asio::awaitable<bool> cancelled();
// Turns `throw_if_cancelled` off for the calling coroutine and everything it awaits, to the end
// of the co_spawn it runs in: once cancelled, its awaits end with errors (operation_aborted, a
// client error marked cancelled) instead of throwing, and it looks at cancelled() itself.
// (Awaited in the calling coroutine itself: no frame of its own.)
inline auto handle_cancellation_without_exceptions() { return asio::this_coro::throw_if_cancelled(false); }

}  // namespace vorn::core
