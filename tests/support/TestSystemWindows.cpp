#include "support/TestSystem.h"

#include <windows.h>

namespace testsupport
{
void prepareSystemForTests()
{
    // A crash or a missing disk ends the test process with its code instead of waiting in a
    // dialog for a person who is not there.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}
}
