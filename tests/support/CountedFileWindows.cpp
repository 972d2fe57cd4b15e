#include "support/CountedFile.h"

#include <juce_core/juce_core.h>

#include <io.h>
#include <windows.h>

namespace testsupport
{
struct CountedFile::State
{
    juce::TemporaryFile file;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

CountedFile::CountedFile() : state(std::make_unique<State>()) {}
CountedFile::~CountedFile() = default;

FILE* CountedFile::open()
{
    FILE* file = ::_wfopen(state->file.getFile().getFullPathName().toWideCharPointer(), L"w");
    if (file != nullptr)
        state->handle = (HANDLE) ::_get_osfhandle(::_fileno(file));
    return file;
}

// fclose closes the handle; a second fclose of the same FILE would end the process.
int CountedFile::closes() const
{
    DWORD flags = 0;
    return state->handle != INVALID_HANDLE_VALUE && ! ::GetHandleInformation(state->handle, &flags) ? 1 : 0;
}
}
