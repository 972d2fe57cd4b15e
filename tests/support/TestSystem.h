#pragma once
// What a test process sets up on its system before the tests run (TestSystemPosix.cpp,
// TestSystemWindows.cpp).

#include <juce_core/juce_core.h>

namespace testsupport
{
void prepareSystemForTests();

// A file that opens for writing but refuses every byte written to it, as a full disk does (Linux's
// /dev/full; under Wine the same device through the drive Z: that maps the root). Empty when the
// system here has none.
juce::String fileThatRefusesWrites();

// While it lives, no file this process writes may grow past `bytes` (Linux's RLIMIT_FSIZE, with
// SIGXFSZ ignored): a write past it fails (EFBIG) as one on a full disk does, whether at the
// write or at the flush of what the C runtime kept. Not active where the system has no such
// limit (the caller skips its test).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(juce::int64 bytes);
    ~FileSizeLimit();
    bool active() const { return isActive; }

private:
    bool isActive = false;
    juce::int64 savedLimit = 0;
    void (*savedHandler)(int) = nullptr;

    JUCE_DECLARE_NON_COPYABLE(FileSizeLimit)
};

// Holds a file the way another process would: made when missing, then on Linux an exclusive flock
// on a descriptor of its own (the work directory's lock, as another copy holds it), on Windows a
// handle opened without sharing (every other open and any deletion answers a sharing violation,
// as while a virus scanner holds it). Released when the object goes, or by release().
class HeldByAnotherProcess
{
public:
    explicit HeldByAnotherProcess(const juce::File& file);
    ~HeldByAnotherProcess();
    bool holds() const;
    void release();

private:
    juce::int64 handle = -1;

    JUCE_DECLARE_NON_COPYABLE(HeldByAnotherProcess)
};
}
