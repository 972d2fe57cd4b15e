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

juce::String fileThatRefusesWrites()
{
    // The system's attributes call does not see a device, so it is opened to be found.
    const wchar_t* const path = L"Z:\\dev\\full";
    const HANDLE device = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return {};
    ::CloseHandle(device);
    return juce::String(path);
}

FileSizeLimit::FileSizeLimit(juce::int64) {}
FileSizeLimit::~FileSizeLimit() {}

HeldByAnotherProcess::HeldByAnotherProcess(const juce::File& file)
{
    // Without sharing: every other open, and a deletion, answers a sharing violation.
    const HANDLE opened = ::CreateFileW(file.getFullPathName().toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened != INVALID_HANDLE_VALUE)
        handle = (juce::int64) (intptr_t) opened;
}

HeldByAnotherProcess::~HeldByAnotherProcess() { release(); }

bool HeldByAnotherProcess::holds() const { return handle != -1; }

void HeldByAnotherProcess::release()
{
    if (handle != -1)
        ::CloseHandle((HANDLE) (intptr_t) handle);
    handle = -1;
}
}
