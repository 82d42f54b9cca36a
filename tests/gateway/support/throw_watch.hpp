#pragma once
// Counts the C++ exceptions thrown on the I/O threads of one runtime. The test binary defines
// __cxa_throw itself (every throw, from our code, Boost's headers or libstdc++, passes through
// it) and hands each throw on to the runtime's own.

#include <cstddef>
#include <string>

namespace vorn::core {
class Runtime;
}

namespace vorn::test {

// While it lives, throws on `runtime`'s I/O threads are counted; at most one watch at a time.
class ThrowWatch {
public:
    explicit ThrowWatch(const core::Runtime& runtime);
    ~ThrowWatch();
    ThrowWatch(const ThrowWatch&) = delete;
    ThrowWatch& operator=(const ThrowWatch&) = delete;

    [[nodiscard]] std::size_t count() const;
    // The thrown types and the stacks of the first throws since the last reset, for a failure
    // message (addresses as the binary's offsets; `addr2line -f -C -e <binary>` names them).
    [[nodiscard]] std::string report() const;
    void reset();
};

}  // namespace vorn::test
