/*
 * Counts heap allocations per thread while at least one AllocationWatch is alive on that thread.
 * Both counters are thread_local, so a watch sees only its own thread's allocations. Under ASan or
 * TSan the sanitizer's allocation hook calls noteAllocation; otherwise this file replaces the
 * global new and delete operators with malloc/free wrappers that call it. A watch records the
 * counter at construction, and count() returns how far it has moved since.
 */
#include "emulator/AllocationWatch.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVD_ALLOCATION_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVD_ALLOCATION_HOOK 1
#endif
#endif

namespace
{
// A depth rather than a flag, so nested watches keep counting until the outermost ends;
// allocations only grows and is read as a difference.
thread_local int watching = 0;
thread_local long allocations = 0;

void noteAllocation()
{
    if (watching > 0)
        ++allocations;
}
}

#ifdef QVD_ALLOCATION_HOOK
// The sanitizers own operator new and malloc; they call a hook on every allocation. Declared
// here: GCC does not install the sanitizers' allocator header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onAllocation)(const volatile void*, std::size_t),
                                                         void (*onRelease)(const volatile void*));

namespace
{
void onAllocation(const volatile void*, std::size_t) { noteAllocation(); }
void onRelease(const volatile void*) {}
// Initialising a namespace-scope constant with this call installs the hooks during static
// initialisation, before main runs.
const int hookInstalled = __sanitizer_install_malloc_and_free_hooks(&onAllocation, &onRelease);
}
#else
namespace
{
void* allocate(std::size_t size)
{
    noteAllocation();
    // Asking malloc for one byte instead of zero avoids a null result for a zero-size request,
    // which the loop would take as failure.
    if (size == 0)
        size = 1;
    // Retries after each call of the installed new-handler and throws bad_alloc once none is set,
    // as operator new must.
    for (;;)
    {
        if (void* p = std::malloc(size))
            return p;
        const auto handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

// The nothrow forms turn any exception from allocate, including one thrown by a new-handler, into
// a null result.
void* allocateOrNull(std::size_t size) noexcept
{
    try
    {
        return allocate(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
// Every delete form frees with free to match allocate's malloc; sized forms ignore the size, and
// releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace testmidi
{
AllocationWatch::AllocationWatch() : startedAt(allocations)
{
    ++watching;
}

AllocationWatch::~AllocationWatch()
{
    --watching;
}

int AllocationWatch::count() const
{
    // Nested watches share the counter, so an outer watch's count includes the allocations made
    // under an inner one.
    return (int) (allocations - startedAt);
}
}
