// How much memory this process holds, as Linux and glibc count it.
#include "window/UserAtTheWindow.h"

#include <cstdio>
#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVD_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVD_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef QVD_SANITIZER_ALLOCATOR
// From the sanitizer's run-time library (its header does not come with every compiler here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace windowtest
{
size_t residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return (size_t) resident * (size_t) ::sysconf(_SC_PAGESIZE);
}

size_t heapBytesInUse()
{
#ifdef QVD_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}
}
