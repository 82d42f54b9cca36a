// libvorn-alloc-count.so: counts the heap allocations of a program it is preloaded into.
//
//   LD_PRELOAD=build/libvorn-alloc-count.so VORN_ALLOC_COUNT_FILE=/tmp/allocs program ...
//   kill -USR2 <pid>    # writes "<allocations> <frees>\n" to the file (replacing it)
//
// malloc, calloc, realloc, the aligned forms, free and every form of operator new and delete
// are wrapped around glibc's own entry points. operator new is wrapped too because a program
// linked with another allocator (vorn-cli links mimalloc) has an operator new of its own that
// never reaches malloc. Each thread counts in a slot of its own, so
// counting adds a thread-local increment to each call and no shared write; the signal handler
// sums the slots. Used by bench/gateway-overhead only; never linked into a program.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

constexpr int kSlots = 512;

struct alignas(64) Slot {
    std::atomic<std::uint64_t> allocs{0};
    std::atomic<std::uint64_t> frees{0};
};

Slot g_slots[kSlots];
std::atomic<int> g_next{0};
thread_local Slot* t_slot = nullptr;

Slot& slot() {
    if (!t_slot) {
        int i = g_next.fetch_add(1, std::memory_order_relaxed);
        t_slot = &g_slots[i % kSlots];
    }
    return *t_slot;
}

// A relaxed load and store instead of a read-modify-write: a slot is written by its own
// thread only (two threads share one only past kSlots threads, where a count may be lost).
void bump(std::atomic<std::uint64_t>& c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

char g_path[4096];
char g_temp[4096 + 8];

void append_u64(char*& p, std::uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = digits[--n];
}

void report(int) {
    const int saved = errno;
    std::uint64_t allocs = 0, frees = 0;
    for (auto& s : g_slots) {
        allocs += s.allocs.load(std::memory_order_relaxed);
        frees += s.frees.load(std::memory_order_relaxed);
    }
    char line[64];
    char* p = line;
    append_u64(p, allocs);
    *p++ = ' ';
    append_u64(p, frees);
    *p++ = '\n';
    // Written aside and renamed over the file, so that a reader sees the old line or the new one.
    int fd = ::open(g_temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, line, static_cast<size_t>(p - line));
        (void)ignored;
        ::close(fd);
        ::rename(g_temp, g_path);
    }
    errno = saved;
}

__attribute__((constructor)) void install() {
    const char* path = ::getenv("VORN_ALLOC_COUNT_FILE");
    if (!path || std::strlen(path) >= sizeof g_path) return;
    std::strcpy(g_path, path);
    std::strcpy(g_temp, path);
    std::strcat(g_temp, ".tmp");
    struct sigaction sa {};
    sa.sa_handler = report;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
    bump(slot().allocs);
    return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
    bump(slot().allocs);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
    bump(slot().allocs);
    return __libc_realloc(p, n);
}

void free(void* p) {
    if (!p) return;
    bump(slot().frees);
    __libc_free(p);
}

void* memalign(size_t align, size_t n) {
    bump(slot().allocs);
    return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
    bump(slot().allocs);
    return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    bump(slot().allocs);
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

namespace {

void* counted_new(std::size_t n) {
    bump(slot().allocs);
    return __libc_malloc(n ? n : 1);
}
void* counted_new(std::size_t n, std::align_val_t align) {
    bump(slot().allocs);
    return __libc_memalign(static_cast<std::size_t>(align), n ? n : 1);
}
void* or_throw(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}
void counted_delete(void* p) noexcept {
    if (!p) return;
    bump(slot().frees);
    __libc_free(p);
}

}  // namespace

void* operator new(std::size_t n) { return or_throw(counted_new(n)); }
void* operator new[](std::size_t n) { return or_throw(counted_new(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(counted_new(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(counted_new(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return counted_new(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return counted_new(n, a); }

void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_delete(p); }
