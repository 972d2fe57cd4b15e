#pragma once
// A fresh directory for one test, private to the user as the tool wants its work directory, made
// the tool's work directory while it lives, and removed with everything in it afterwards. While
// it lives, the tool takes a directory beside it, not made, for the system's temporary directory,
// so that nothing an earlier tool (or test) left in the real one reaches a test.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace testsupport
{
class ScopedTempDirectory
{
public:
    ScopedTempDirectory();
    ~ScopedTempDirectory();

    const juce::File& getDirectory() const { return directory; }
    juce::File getFile(const juce::String& name) const { return directory.getChildFile(name); }
    // What the tool takes for the system's temporary directory while this lives; not made.
    const juce::File& getSystemTemporaryDirectory() const { return systemTemporary; }

    // Writes the bytes to the named file in the directory and returns the file.
    juce::File writeFile(const juce::String& name, const std::vector<uint8_t>& bytes) const;

private:
    juce::File directory;
    juce::File systemTemporary;
    juce::String temporaryBefore;

    JUCE_DECLARE_NON_COPYABLE(ScopedTempDirectory)
};

// Makes the directory private to the user (mode 700; on Windows nothing needs doing), as the tool
// wants its work directory. True when done.
bool makePrivate(const juce::File& directory);

// The whole content of a file (empty when it cannot be read).
std::vector<uint8_t> readFileBytes(const juce::File& file);

// Replaces the file's content with the bytes; an empty list leaves an empty file.
juce::File writeFileBytes(const juce::File& file, const std::vector<uint8_t>& bytes);
}
