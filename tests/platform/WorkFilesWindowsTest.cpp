// Windows itself answers: a work file that another program holds open without sharing (as a
// virus scanner does with a file just written) is waited for while it holds it, and named with
// Windows' own reason when it holds it too long; the work directory lies in %LOCALAPPDATA%; and a
// link is not followed there either.
#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "support/HeardNotices.h"
#include "support/TempDirectory.h"
#include "support/TestSystem.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include <windows.h>

namespace
{
enum class Call
{
    read,
    write,
    remove
};

struct SharingCase
{
    const char* name;
    Call call;
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.name; }

class SharingViolation : public ::testing::TestWithParam<SharingCase>
{
protected:
    int run(Call call, const juce::File& file)
    {
        const auto* path = file.getFullPathName().toWideCharPointer();
        FILE* opened = nullptr;
        int result = 0;
        switch (call)
        {
            case Call::read: result = platform::wfopen_s(&opened, path, L"rb"); break;
            case Call::write: result = platform::wfopen_s(&opened, path, L"wb"); break;
            case Call::remove: result = platform::deleteFile(path); break;
        }
        if (opened != nullptr)
            std::fclose(opened);
        return result;
    }

    testsupport::ScopedTempDirectory temp;
};

// The other program lets go after the tool's second attempt: the third goes through.
TEST_P(SharingViolation, IsWaitedForWhileAnotherProgramHoldsTheFile)
{
    const auto file = temp.writeFile("qvd_tmp_read.tmp", { 1, 2, 3 });
    auto holder = std::make_unique<testsupport::HeldByAnotherProcess>(file);
    ASSERT_TRUE(holder->holds());
    std::atomic<int> attempts { 0 };
    platform::setFileCallHook([&](platform::FileCall, const juce::String&) {
        if (++attempts == 3)
            holder->release();
        return std::optional<platform::SystemAnswer>();
    });
    const int result = run(GetParam().call, file);
    platform::setFileCallHook(nullptr);

    if (attempts == 1 && result == 0)
        GTEST_SKIP() << "this Windows (Wine) lets a file opened without sharing be opened or deleted again";
    EXPECT_EQ(result, 0) << platform::lastFileProblem().reason;
    EXPECT_EQ(attempts.load(), 3);
    EXPECT_EQ(file.exists(), GetParam().call != Call::remove);
}

// Held past the retries: the file and Windows' own reason, with its number.
TEST_P(SharingViolation, HeldTooLongIsNamedWithWindowsReason)
{
    const auto file = temp.writeFile("qvd_update.lock", { 'Q' });
    testsupport::HeldByAnotherProcess holder(file);
    ASSERT_TRUE(holder.holds());
    std::atomic<int> attempts { 0 };
    platform::setFileCallHook([&](platform::FileCall, const juce::String&) {
        ++attempts;
        return std::optional<platform::SystemAnswer>();
    });
    const int result = run(GetParam().call, file);
    platform::setFileCallHook(nullptr);

    if (attempts == 1 && result == 0)
        GTEST_SKIP() << "this Windows (Wine) lets a file opened without sharing be opened or deleted again";
    EXPECT_NE(result, 0);
    EXPECT_EQ(attempts.load(), platform::heldFileAttempts);
    const auto problem = platform::lastFileProblem();
    EXPECT_EQ(problem.path, file.getFullPathName());
    EXPECT_TRUE(problem.reason.endsWith("(error 32)")) << problem.reason; // ERROR_SHARING_VIOLATION
    EXPECT_TRUE(file.existsAsFile());
}

INSTANTIATE_TEST_SUITE_P(Windows, SharingViolation,
                         ::testing::Values(SharingCase { "Read", Call::read }, SharingCase { "Write", Call::write },
                                           SharingCase { "Delete", Call::remove }),
                         [](const ::testing::TestParamInfo<SharingCase>& param) { return std::string(param.param.name); });

// A variable of the process's environment as the test sets it (null: removed), and as it was once
// the object goes.
class EnvironmentVariable
{
public:
    explicit EnvironmentVariable(const wchar_t* variableName) : name(variableName)
    {
        const DWORD length = ::GetEnvironmentVariableW(name, saved, MAX_PATH + 1);
        hadValue = length > 0 && length <= MAX_PATH;
    }
    ~EnvironmentVariable() { set(hadValue ? saved : nullptr); }
    void set(const wchar_t* value) { ::SetEnvironmentVariableW(name, value); }

private:
    const wchar_t* name;
    wchar_t saved[MAX_PATH + 1] = {};
    bool hadValue = false;
};

// Where an earlier tool kept its lock and backup: what GetTempPathW names (%TMP% first), without
// its trailing backslash; a test's own directory wins over it.
TEST(TemporaryDirectory, IsWhatGetTempPathNames)
{
    testsupport::ScopedTempDirectory scratch;
    platform::setTemporaryDirectoryOverride({});
    {
        EnvironmentVariable tmp(L"TMP");
        const auto temporary = scratch.getFile("Temp");
        tmp.set((temporary.getFullPathName() + "\\").toWideCharPointer());
        EXPECT_EQ(platform::temporaryDirectory(), temporary.getFullPathName());
    }
    platform::setTemporaryDirectoryOverride(scratch.getFile("Other").getFullPathName());
    EXPECT_EQ(platform::temporaryDirectory(), scratch.getFile("Other").getFullPathName());
}

// A scanner that holds "qvd_in_use.lock" for a moment was reported as "another copy ... is using
// it", with no retries: it is waited out as any work file is. Windows itself answers here, with
// a real sharing violation until the scanner lets go after the tool's second attempt.
TEST(WorkDirectoryLock, AScannerHoldingTheLockFileIsWaitedOut)
{
    testsupport::ScopedTempDirectory temp;
    const auto lockFile = temp.getFile("qvd_in_use.lock");
    auto scanner = std::make_unique<testsupport::HeldByAnotherProcess>(lockFile);
    ASSERT_TRUE(scanner->holds());
    std::atomic<int> attempts { 0 };
    platform::setFileCallHook([&](platform::FileCall, const juce::String& path) {
        if (path == lockFile.getFullPathName() && ++attempts == 3)
            scanner->release();
        return std::optional<platform::SystemAnswer>();
    });
    const auto work = platform::workDirectory();
    platform::setFileCallHook(nullptr);

    EXPECT_EQ(work.problem, juce::String());
    EXPECT_EQ(work.path, temp.getDirectory().getFullPathName());
    EXPECT_EQ(attempts.load(), 3);
}

// A LOCALAPPDATA longer than MAX_PATH cannot be used; it was passed over in silence, and the work
// files went elsewhere. The log names it.
TEST(WorkDirectoryPlace, ALocalAppDataTooLongToUseIsNamedInTheLog)
{
    testsupport::ScopedTempDirectory scratch;
    EnvironmentVariable localAppData(L"LOCALAPPDATA");
    const auto tooLong = scratch.getDirectory().getFullPathName() + "\\"
                         + juce::String::repeatedString("d", 300 - scratch.getDirectory().getFullPathName().length() - 1);
    ASSERT_EQ(tooLong.length(), 300);
    localAppData.set(tooLong.toWideCharPointer());

    testsupport::HeardNotices notices;
    const auto place = platform::defaultWorkDirectory();

    EXPECT_FALSE(place.startsWith(tooLong)) << place;
    EXPECT_TRUE(place.endsWith("\\korven-update-tool")) << place;
    EXPECT_EQ(notices.get(), juce::StringArray { "LOCALAPPDATA is longer than 260 characters (300), so the work "
                                                 "directory is in the Local AppData folder instead. LOCALAPPDATA:\n"
                                                 + tooLong });
}

// %LOCALAPPDATA%: the user's own, not roamed, and not emptied by Storage Sense or Disk Cleanup.
TEST(WorkDirectoryPlace, IsInTheUsersLocalApplicationData)
{
    testsupport::ScopedTempDirectory scratch;
    platform::setWorkDirectoryOverride({});
    EnvironmentVariable localAppData(L"LOCALAPPDATA");
    const auto local = scratch.getFile("Local");
    localAppData.set(local.getFullPathName().toWideCharPointer());

    const auto expected = local.getChildFile("korven-update-tool").getFullPathName();
    EXPECT_EQ(platform::defaultWorkDirectory(), expected);
    const auto work = platform::workDirectory();
    EXPECT_EQ(work.path, expected);
    EXPECT_EQ(work.problem, juce::String());
    EXPECT_TRUE(juce::File(expected).isDirectory());
    platform::setWorkDirectoryOverride({});

    // Without the variable, the known folder it comes from.
    localAppData.set(nullptr);
    EXPECT_TRUE(platform::defaultWorkDirectory().endsWith("\\korven-update-tool")) << platform::defaultWorkDirectory();
    EXPECT_TRUE(juce::File::isAbsolutePath(platform::defaultWorkDirectory()));
    platform::setWorkDirectoryOverride(scratch.getDirectory().getFullPathName());
}
}
