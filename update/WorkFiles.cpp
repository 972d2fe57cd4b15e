#include "update/WorkFiles.h"

#include "update/DeviceIdentity.h"

namespace workfiles
{
juce::String temporaryDirectory()
{
    wchar_t buffer[2048];
    buffer[0] = 0;
    if (platform::getTempPath(2048, buffer) == 0)
        return {};

    // A juce::File drops the trailing separator and collapses doubled ones.
    const juce::String text = platform::toString(buffer);
    if (! juce::File::isAbsolutePath(text))
        return {};
    return juce::File(text).getFullPathName();
}

juce::String path(const wchar_t* fileName)
{
    const juce::String directory = temporaryDirectory();
    if (directory.isEmpty())
        return {};

    // The root directory already ends with the separator.
    juce::String result = directory;
    if (! result.endsWithChar((juce::juce_wchar) platform::pathSeparator))
        result += juce::String::charToString((juce::juce_wchar) platform::pathSeparator);
    return result + platform::toString(fileName);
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
}

void deleteTempWorkFiles()
{
    for (const wchar_t* name : { workfiles::romFile, workfiles::readBackFile, workfiles::versionFile })
    {
        const juce::String fullPath = workfiles::path(name);
        if (fullPath.isEmpty())
            return;

        const juce::File file(fullPath);
        // Once the converted file is gone, nothing accepted is left to update with: the next
        // UPDATE needs a file chosen again.
        if (file.exists() && file.deleteFile() && name == workfiles::romFile)
            romAccepted = romCheckPending = false;
    }
}
