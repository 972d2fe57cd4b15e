#include "update/WorkFiles.h"

#include "update/DeviceIdentity.h"

#include <cerrno>
#include <cstdio>

namespace workfiles
{
juce::String directory(juce::String& problem)
{
    const auto work = platform::workDirectory();
    problem = work.problem;
    return work.path;
}

juce::String directory()
{
    juce::String ignored;
    return directory(ignored);
}

juce::String path(const wchar_t* fileName, juce::String& problem)
{
    const juce::String base = directory(problem);
    return base.isEmpty() ? juce::String() : pathIn(base, fileName);
}

juce::String pathIn(const juce::String& base, const wchar_t* fileName)
{
    // The root directory already ends with the separator.
    juce::String result = base;
    if (! result.endsWithChar((juce::juce_wchar) platform::pathSeparator))
        result += juce::String::charToString((juce::juce_wchar) platform::pathSeparator);
    return result + platform::toString(fileName);
}

juce::String path(const wchar_t* fileName)
{
    juce::String ignored;
    return path(fileName, ignored);
}

bool path(const wchar_t* fileName, wchar_t* dest, std::size_t destSize)
{
    const juce::String full = path(fileName);
    if (full.isEmpty())
    {
        if (dest != nullptr && destSize > 0)
            dest[0] = 0;
        return false;
    }
    return platform::wcscpy_s(dest, destSize, full.toWideCharPointer()) == 0;
}

int64_t usableLength(const juce::String& path, juce::String& problem)
{
    problem = {};
    FILE* file = nullptr;
    if (const int error = platform::wfopen_s(&file, path.toWideCharPointer(), L"rb"); error != 0)
    {
        // A folder of the name has always counted as no file.
        if (error != ENOENT && error != EISDIR)
            problem = platform::describe("The work file cannot be used:", platform::lastFileProblem());
        return -1;
    }
    const int64_t length = platform::fileLength(file);
    std::fclose(file);
    return length;
}
}

void deleteTempWorkFiles()
{
    for (const wchar_t* name : { workfiles::romFile, workfiles::readBackFile, workfiles::versionFile })
    {
        const juce::String fullPath = workfiles::path(name);
        if (fullPath.isEmpty())
            return;

        // Once the converted file is gone, nothing accepted is left to update with: the next
        // UPDATE needs a file chosen again.
        const bool existed = platform::pathExists(fullPath.toWideCharPointer());
        if (platform::deleteFile(fullPath.toWideCharPointer()) == 0 && existed && name == workfiles::romFile)
            romAccepted = romCheckPending = false;
    }
}
