#include "gateway/support/throw_watch.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "core/runtime.hpp"

namespace {

struct Seen {
    std::string type;
    std::array<void*, 32> frames{};
    int depth = 0;
};

std::atomic<const vorn::core::Runtime*> watched{nullptr};
std::atomic<std::size_t> thrown{0};
std::mutex seen_mutex;
std::vector<Seen> seen;
constexpr std::size_t kept_stacks = 8;

void note_throw(const std::type_info* type) {
    const vorn::core::Runtime* runtime = watched.load();
    if (!runtime || !runtime->on_io_thread()) return;
    thrown.fetch_add(1);
    Seen s;
    s.type = type ? type->name() : "?";
    s.depth = ::backtrace(s.frames.data(), static_cast<int>(s.frames.size()));
    std::lock_guard lock(seen_mutex);
    if (seen.size() < kept_stacks) seen.push_back(std::move(s));
}

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

}  // namespace

// Declared by <cxxabi.h>; this definition in the test binary comes before the C++ runtime's.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    static const auto next = reinterpret_cast<ThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    note_throw(type);
    if (!next) std::abort();
    next(object, type, destroy);
    std::abort();  // the runtime's __cxa_throw does not return
}
}  // namespace __cxxabiv1

namespace vorn::test {

ThrowWatch::ThrowWatch(const core::Runtime& runtime) {
    reset();
    watched.store(&runtime);
}

ThrowWatch::~ThrowWatch() { watched.store(nullptr); }

std::size_t ThrowWatch::count() const { return thrown.load(); }

std::string ThrowWatch::report() const {
    std::lock_guard lock(seen_mutex);
    std::string out;
    for (const Seen& s : seen) {
        out += "thrown: " + s.type + "\n";
        char** names = ::backtrace_symbols(s.frames.data(), s.depth);
        for (int i = 0; i < s.depth; ++i) {
            out += "  ";
            out += names ? names[i] : "?";
            out += "\n";
        }
        std::free(names);
    }
    return out;
}

void ThrowWatch::reset() {
    std::lock_guard lock(seen_mutex);
    seen.clear();
    thrown.store(0);
}

}  // namespace vorn::test
