// The platform layer: bounded copies, paths, wide file names, time, tones, message boxes, text.
#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "support/MessagePump.h"
#include "support/TestSystem.h"

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::wstring wide(const juce::String& text)
{
    return text.toWideCharPointer();
}

// A scratch directory of its own for each test, removed afterwards.
class ScratchDirectory
{
public:
    // A name no other test process picks at the same moment.
    ScratchDirectory()
        : dir(juce::File::getSpecialLocation(juce::File::tempDirectory)
                  .getChildFile("qvd_platform_test-" + juce::Uuid().toString()))
    {
        dir.createDirectory();
    }
    ~ScratchDirectory() { dir.deleteRecursively(); }
    const juce::File& get() const { return dir; }

private:
    juce::File dir;
};

// ---- Bounded copies ------------------------------------------------------------------------

enum class Op { copy, concat };

struct BoundedCase
{
    const char* label;
    Op op;
    const wchar_t* initial; // dest before the call (concat), or null for garbage without a terminator
    std::size_t size;
    const wchar_t* src;
    bool succeeds;
    const wchar_t* expected; // dest afterwards
};

const BoundedCase boundedCases[] = {
    { "copy fits exactly", Op::copy, L"old", 6, L"abcde", true, L"abcde" },
    { "copy one too long is refused, not cut", Op::copy, L"old", 6, L"abcdef", false, L"" },
    { "copy of empty text", Op::copy, L"", 1, L"", true, L"" },
    { "copy from null", Op::copy, L"old", 6, nullptr, false, L"" },
    { "concat fits exactly", Op::concat, L"ab", 6, L"cde", true, L"abcde" },
    { "concat one too long is refused, not cut", Op::concat, L"ab", 6, L"cdef", false, L"" },
    { "concat onto empty", Op::concat, L"", 4, L"xyz", true, L"xyz" },
    { "concat from null", Op::concat, L"ab", 6, nullptr, false, L"" },
    { "concat onto text without terminator in the buffer", Op::concat, nullptr, 6, L"x", false, L"" },
};

void PrintTo(const BoundedCase& c, std::ostream* os)
{
    *os << c.label;
}

class BoundedCopyTest : public ::testing::TestWithParam<BoundedCase>
{
};

TEST_P(BoundedCopyTest, RefusesInsteadOfCuttingAndNeverWritesPastTheBuffer)
{
    const auto& c = GetParam();
    // The buffer sits inside a larger one whose tail must stay untouched.
    std::vector<wchar_t> storage(c.size + 8, L'#');
    if (c.initial != nullptr)
        std::wcscpy(storage.data(), c.initial);

    const int result = c.op == Op::copy ? platform::wcscpy_s(storage.data(), c.size, c.src)
                                        : platform::wcscat_s(storage.data(), c.size, c.src);

    EXPECT_EQ(result == 0, c.succeeds) << c.label;
    EXPECT_EQ(std::wstring(storage.data()), std::wstring(c.expected)) << c.label;
    for (std::size_t i = c.size; i < storage.size(); ++i)
        ASSERT_EQ(storage[i], L'#') << c.label << ": written past the buffer at " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedCopyTest, ::testing::ValuesIn(boundedCases),
                         [](const ::testing::TestParamInfo<BoundedCase>& param) {
                             return juce::String(param.param.label).retainCharacters("abcdefghijklmnopqrstuvwxyz ")
                                 .replaceCharacter(' ', '_').toStdString();
                         });

TEST(BoundedCopy, NullOrEmptyDestinationIsAnError)
{
    wchar_t untouched[2] = { L'q', 0 };
    EXPECT_NE(platform::wcscpy_s(nullptr, 10, L"a"), 0);
    EXPECT_NE(platform::wcscat_s(nullptr, 10, L"a"), 0);
    EXPECT_NE(platform::wcscpy_s(untouched, 0, L"a"), 0);
    EXPECT_NE(platform::wcscat_s(untouched, 0, L"a"), 0);
    EXPECT_EQ(untouched[0], L'q');
}

// ---- File attributes and wide file names -------------------------------------------------------

TEST(PathAttributes, FilesDirectoriesAndMissingPaths)
{
    ScratchDirectory scratch;
    const auto file = scratch.get().getChildFile("present.bin");
    ASSERT_TRUE(file.replaceWithText("x"));
    const auto dir = scratch.get().getChildFile("sub");
    ASSERT_TRUE(dir.createDirectory());

    struct Case
    {
        std::wstring path;
        bool exists;
        bool directory;
    };
    const Case cases[] = {
        { wide(file.getFullPathName()), true, false },
        { wide(dir.getFullPathName()), true, true },
        { wide(scratch.get().getChildFile("missing.bin").getFullPathName()), false, false },
        { L"", false, false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(platform::pathExists(c.path.c_str()), c.exists) << platform::toString(c.path.c_str());
        EXPECT_EQ(platform::isDirectory(c.path.c_str()), c.directory) << platform::toString(c.path.c_str());
    }
    EXPECT_FALSE(platform::pathExists(nullptr));
    EXPECT_FALSE(platform::isDirectory(nullptr));

    // A relative path counts from the working directory, as the C runtime resolves it.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE(scratch.get().setAsCurrentWorkingDirectory());
    EXPECT_TRUE(platform::pathExists(L"present.bin"));
    EXPECT_TRUE(platform::isDirectory(L"sub"));
    previous.setAsCurrentWorkingDirectory();
}

TEST(WideFileOpen, NonAsciiPathWritesAndReadsTheSameFile)
{
    ScratchDirectory scratch;
    const juce::String name = juce::CharPointer_UTF8("Pr\xc3\xbc" "fung_\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5_\xe6\xb5\x8b.bin");
    const auto target = scratch.get().getChildFile(name);
    const auto path = wide(target.getFullPathName());

    FILE* out = nullptr;
    ASSERT_EQ(platform::wfopen_s(&out, path.c_str(), L"wb"), 0);
    ASSERT_NE(out, nullptr);
    const unsigned char bytes[] = { 0x00, 0xFF, 0x0A, 0x0D, 0x1A };
    EXPECT_EQ(std::fwrite(bytes, 1, sizeof(bytes), out), sizeof(bytes));
    std::fclose(out);

    // The file system sees the name as written (UTF-8 here), and the bytes are raw.
    juce::MemoryBlock content;
    ASSERT_TRUE(target.loadFileAsData(content));
    EXPECT_EQ(content, juce::MemoryBlock(bytes, sizeof(bytes)));

    FILE* in = nullptr;
    ASSERT_EQ(platform::wfopen_s(&in, path.c_str(), L"rb"), 0);
    unsigned char back[8] = {};
    EXPECT_EQ(std::fread(back, 1, sizeof(back), in), sizeof(bytes));
    std::fclose(in);
}

TEST(WideFileOpen, FailuresReturnAnErrorAndANullFile)
{
    ScratchDirectory scratch;
    const auto missing = wide(scratch.get().getChildFile("missing.bin").getFullPathName());
    const auto inMissingDir = wide(scratch.get().getChildFile("no/such/dir.bin").getFullPathName());
    // The C runtime here opens a folder for reading; the call the tool was written against does not.
    const auto folder = wide(scratch.get().getFullPathName());

    struct Case
    {
        const wchar_t* path;
        const wchar_t* mode;
    };
    const Case cases[] = {
        { missing.c_str(), L"rb" },
        { inMissingDir.c_str(), L"wb" },
        { nullptr, L"rb" },
        { missing.c_str(), nullptr },
        { L"", L"rb" },
        { missing.c_str(), L"w\x00e9" },
        { folder.c_str(), L"rb" },
        { folder.c_str(), L"r+b" },
    };
    for (const auto& c : cases)
    {
        FILE* file = reinterpret_cast<FILE*>(&scratch); // must be overwritten with null
        EXPECT_NE(platform::wfopen_s(&file, c.path, c.mode), 0);
        EXPECT_EQ(file, nullptr);
    }
    EXPECT_NE(platform::wfopen_s(nullptr, missing.c_str(), L"rb"), 0);
}

TEST(FlushToDisk, WhatWasWrittenIsInTheFileBeforeItIsClosed)
{
    ScratchDirectory scratch;
    const auto target = scratch.get().getChildFile("backup.tmp");
    const auto path = wide(target.getFullPathName());

    FILE* out = nullptr;
    ASSERT_EQ(platform::wfopen_s(&out, path.c_str(), L"wb"), 0);
    // Less than the C runtime's buffer: without the flush nothing would have reached the file yet.
    const std::vector<unsigned char> bytes(100, 0x5A);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    EXPECT_TRUE(platform::flushToDisk(out, path.c_str()));
    EXPECT_EQ(target.getSize(), (juce::int64) bytes.size());
    // The directory entry is optional.
    EXPECT_TRUE(platform::flushToDisk(out, nullptr));
    std::fclose(out);

    EXPECT_FALSE(platform::flushToDisk(nullptr, path.c_str()));
}

TEST(FlushToDisk, AWriteTheSystemRefusesIsAFailure)
{
    const auto refusing = testsupport::fileThatRefusesWrites();
    if (refusing.isEmpty())
        GTEST_SKIP() << "no file here refuses every write (a full disk)";
    // The C runtime's own open: the tool's opens refuse a device, and would replace it.
#if defined(_WIN32)
    FILE* full = ::_wfopen(refusing.toWideCharPointer(), L"wb");
#else
    FILE* full = std::fopen(refusing.toRawUTF8(), "wb");
#endif
    ASSERT_NE(full, nullptr);
    // Taken into the C runtime's buffer; refused on the way to the disk.
    ASSERT_GE(std::fputs("QVD backup lock!", full), 0);
    EXPECT_FALSE(platform::flushToDisk(full, refusing.toWideCharPointer()));
    std::fclose(full);
}

TEST(ExecutablePath, NamesThisTestProgram)
{
    const juce::File exe(platform::getExecutablePath());
    EXPECT_TRUE(exe.existsAsFile());
    EXPECT_TRUE(exe.getFileName().startsWith("platform_tests"));
}

// ---- Time, tones, message boxes -------------------------------------------------------------

TEST(TickCount, ReplaceableSourceAndRealClockAdvances)
{
    uint32_t fake = 0xFFFFFFF0u;
    platform::setTickSource([&] { return fake; });
    EXPECT_EQ(platform::getTickCount(), 0xFFFFFFF0u);
    fake += 0x20; // wraps like the system counter
    EXPECT_EQ(platform::getTickCount(), 0x10u);

    // Windows' tick count moves in steps of up to 16 ms.
    platform::setTickSource(nullptr);
    const auto before = platform::getTickCount();
    platform::sleepMs(50);
    EXPECT_GE((uint32_t) (platform::getTickCount() - before), 30u);
}

TEST(Beep, ObserverSeesEveryToneAndRealToneReturns)
{
    std::vector<std::pair<unsigned, unsigned>> tones;
    platform::setBeepObserver([&](unsigned f, unsigned ms) { tones.emplace_back(f, ms); });
    platform::beep(2000, 200);
    platform::beep(1000, 150);
    platform::setBeepObserver(nullptr);
    EXPECT_EQ(tones, (std::vector<std::pair<unsigned, unsigned>> { { 2000, 200 }, { 1000, 150 } }));

    // Without an observer: a real tone, or without audio output only the wait; either way it
    // returns, and the observer saw nothing more.
    platform::beep(1000, 10);
    EXPECT_EQ(tones.size(), 2u);
}

TEST(MessageBox, HandlerReceivesTheTextOnAnyThread)
{
    std::vector<juce::String> shown;
    std::mutex mutex;
    platform::setMessageBoxHandler([&](const juce::String& text) {
        const std::lock_guard<std::mutex> lock(mutex);
        shown.push_back(text);
    });
    platform::showMessageBox("No out device");
    std::thread([] { platform::showMessageBox("from another thread"); }).join();
    // A launch's message without a window is a system's box on Windows: the handler takes it too.
    platform::tellUserWithoutWindow("already running");
    platform::setMessageBoxHandler(nullptr);

    EXPECT_EQ(shown, (std::vector<juce::String> { "No out device", "from another thread", "already running" }));
}

// ---- Narrow text -----------------------------------------------------------------------------

TEST(NarrowToWide, AsciiUnchangedOtherBytesAsLatin1AlwaysTerminated)
{
    struct Case
    {
        const char* narrow;
        int wideLength;
        std::wstring expected;
        int returned;
    };
    const Case cases[] = {
        { "Total time: 00:00:01.250\n", 64, L"Total time: 00:00:01.250\n", 26 },
        { "", 4, L"", 1 },
        { "caf\xe9 \xa9\xff", 16, L"caf\x00e9 \x00a9\x00ff", 8 },
        { "abcdef", 4, L"abc", 4 },
        { nullptr, 4, L"", 1 },
    };
    for (const auto& c : cases)
    {
        wchar_t out[80];
        std::fill(std::begin(out), std::end(out), L'#');
        EXPECT_EQ(platform::narrowToWide(c.narrow, out, c.wideLength), c.returned) << (c.narrow ? c.narrow : "null");
        EXPECT_EQ(std::wstring(out), c.expected);
        EXPECT_EQ(out[c.wideLength], L'#') << "written past the buffer";
    }
    wchar_t one = L'#';
    EXPECT_EQ(platform::narrowToWide("x", &one, 0), 0);
    EXPECT_EQ(one, L'#');
}

TEST(WideText, ToStringKeepsNonAsciiAndTakesNull)
{
    EXPECT_EQ(platform::toString(nullptr), juce::String());
    EXPECT_EQ(platform::toString(L"A\u00e9\u4e2d\U0001F600"), juce::String(juce::CharPointer_UTF8("A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80")));
}
}
