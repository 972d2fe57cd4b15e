// How much memory this process holds, as Windows and its C runtime count it.
#include "window/UserAtTheWindow.h"

#include <malloc.h>
#include <windows.h>

#include <psapi.h>

namespace windowtest
{
size_t residentBytes()
{
    PROCESS_MEMORY_COUNTERS counters {};
    counters.cb = sizeof(counters);
    if (! ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)))
        return 0;
    return counters.WorkingSetSize;
}

size_t heapBytesInUse()
{
    // The C runtime's heap, block by block: what malloc and new handed out and not yet got back.
    size_t used = 0;
    _HEAPINFO entry {};
    while (::_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY)
            used += entry._size;
    return used;
}
}
