/*
 * Creates a uniquely named directory under the system temp directory, makes it private and sets it
 * as the platform's work-directory override. A sibling path, never created, becomes the
 * temporary-directory override. Each object keeps the override it replaced, so nested objects
 * restore in reverse order.
 */
#include "support/TempDirectory.h"

#include "platform/Platform.h"

#include <utility>

#if ! defined(_WIN32)
#include <sys/stat.h>
#endif

namespace testsupport
{
namespace
{
// The system's temporary directory as the innermost ScopedTempDirectory set it.
juce::String temporaryOverride;
}

ScopedTempDirectory::ScopedTempDirectory()
{
    directory = juce::File::getSpecialLocation(juce::File::tempDirectory)
                    .getChildFile("qvd-test-" + juce::Uuid().toString());
    directory.createDirectory();
    makePrivate(directory);
    platform::setWorkDirectoryOverride(directory.getFullPathName());

    systemTemporary = directory.getSiblingFile(directory.getFileName() + "-system-temporary");
    // Saves the previous override and installs the new one. For example, an outer object sets A;
    // an inner one sets B and keeps A, and its destructor puts A back.
    temporaryBefore = std::exchange(temporaryOverride, systemTemporary.getFullPathName());
    platform::setTemporaryDirectoryOverride(temporaryOverride);
}

ScopedTempDirectory::~ScopedTempDirectory()
{
    // Gives up the tool's lock in it too, which would keep the directory on Windows.
    platform::setWorkDirectoryOverride({});
    directory.deleteRecursively();
    temporaryOverride = temporaryBefore;
    platform::setTemporaryDirectoryOverride(temporaryOverride);
    // Removed in case the code under test created it.
    systemTemporary.deleteRecursively();
}

bool makePrivate(const juce::File& directory)
{
#if defined(_WIN32)
    return directory.isDirectory();
#else
    // True only when chmod succeeds; on Windows, only the directory's existence is checked.
    return ::chmod(directory.getFullPathName().toRawUTF8(), 0700) == 0;
#endif
}

juce::File ScopedTempDirectory::writeFile(const juce::String& name, const std::vector<uint8_t>& bytes) const
{
    return writeFileBytes(getFile(name), bytes);
}

juce::File writeFileBytes(const juce::File& file, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
    {
        // replaceWithData would delete the file instead of leaving it empty.
        file.deleteFile();
        file.create();
    }
    else
    {
        file.replaceWithData(bytes.data(), bytes.size());
    }
    return file;
}

std::vector<uint8_t> readFileBytes(const juce::File& file)
{
    juce::MemoryBlock block;
    // An unreadable file yields an empty list, the same as an empty file.
    if (! file.loadFileAsData(block))
        return {};
    const auto* begin = static_cast<const uint8_t*>(block.getData());
    return std::vector<uint8_t>(begin, begin + block.getSize());
}
}
