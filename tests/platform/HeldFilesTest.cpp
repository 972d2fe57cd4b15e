// What every system shares of the work files' handling: an open or a deletion that another
// program holds up for a moment (what Windows answers while a virus scanner or an indexer has a
// file just written open) is tried again for about a second and a half, and then named with the
// file and the system's reason; and the running copy's lock on its work directory keeps a second
// copy out until the first lets go. The system's answers come through the platform layer's hook
// here; WorkFilesWindowsTest.cpp has Windows itself (under Wine) give them.
#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "support/TempDirectory.h"
#include "support/TestSystem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace
{
const juce::String heldReason = "The process cannot access the file because it is being used by another process (error 32)";

// Answers, in the system's place, that another program holds the file for the first `heldFor`
// attempts of each call on it (-1: for ever), and counts every attempt.
class AnotherProgramHolds
{
public:
    explicit AnotherProgramHolds(int heldFor) : held(heldFor)
    {
        platform::setFileCallHook([this](platform::FileCall call, const juce::String& path) {
            const std::lock_guard<std::mutex> lock(mutex);
            const int attempt = ++attempts[{ call, path }];
            std::optional<platform::SystemAnswer> answer;
            if (held < 0 || attempt <= held)
                answer = platform::SystemAnswer { EACCES, heldReason, true };
            return answer;
        });
    }
    ~AnotherProgramHolds() { platform::setFileCallHook(nullptr); }

    int attemptsAt(platform::FileCall call, const juce::File& file)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return attempts[{ call, file.getFullPathName() }];
    }

private:
    const int held;
    std::mutex mutex;
    std::map<std::pair<platform::FileCall, juce::String>, int> attempts;
};

enum class Call
{
    read,
    write,
    remove
};

struct HeldCase
{
    const char* name;
    Call call;
    int heldFor;
    bool succeeds;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldFile : public ::testing::TestWithParam<HeldCase>
{
protected:
    testsupport::ScopedTempDirectory temp;
};

TEST_P(HeldFile, IsTriedAgainForASecondAndAHalfThenNamedWithTheSystemsReason)
{
    const auto& c = GetParam();
    const auto file = temp.writeFile("qvd_tmp_read.tmp", { 1, 2, 3 });
    const auto* path = file.getFullPathName().toWideCharPointer();
    AnotherProgramHolds holds(c.heldFor);

    int result = 0;
    FILE* opened = nullptr;
    switch (c.call)
    {
        case Call::read: result = platform::wfopen_s(&opened, path, L"rb"); break;
        case Call::write: result = platform::wfopen_s(&opened, path, L"wb"); break;
        case Call::remove: result = platform::deleteFile(path); break;
    }
    if (opened != nullptr)
        std::fclose(opened);

    const auto call = c.call == Call::remove ? platform::FileCall::remove : platform::FileCall::open;
    const int expectedAttempts = c.succeeds ? c.heldFor + 1 : platform::heldFileAttempts;
    EXPECT_EQ(holds.attemptsAt(call, file), expectedAttempts);
    if (c.succeeds)
    {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(file.exists(), c.call != Call::remove);
    }
    else
    {
        EXPECT_NE(result, 0);
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(platform::lastFileProblem().path, file.getFullPathName());
        EXPECT_EQ(platform::lastFileProblem().reason, heldReason);
        EXPECT_EQ(platform::describe("The lock file cannot be deleted:", platform::lastFileProblem()),
                  "The lock file cannot be deleted:\n" + file.getFullPathName() + "\n" + heldReason + ".");
        EXPECT_TRUE(file.existsAsFile());
    }
}

INSTANTIATE_TEST_SUITE_P(
    AntivirusOrIndexer, HeldFile,
    ::testing::Values(HeldCase { "ReadHeldTwice", Call::read, 2, true },
                      HeldCase { "WriteHeldForTenAttempts", Call::write, 10, true },
                      HeldCase { "DeleteHeldOnce", Call::remove, 1, true },
                      HeldCase { "ReadHeldThroughout", Call::read, -1, false },
                      HeldCase { "DeleteHeldThroughout", Call::remove, -1, false }),
    [](const ::testing::TestParamInfo<HeldCase>& param) { return std::string(param.param.name); });

// What the rules refuse, or a file that is not there, is not waited on.
TEST(HeldFile, ARefusalIsNotTriedAgain)
{
    testsupport::ScopedTempDirectory temp;
    std::atomic<int> attempts { 0 };
    platform::setFileCallHook([&attempts](platform::FileCall, const juce::String&) {
        ++attempts;
        return std::optional<platform::SystemAnswer>();
    });
    FILE* file = nullptr;
    EXPECT_NE(platform::wfopen_s(&file, temp.getFile("missing.bin").getFullPathName().toWideCharPointer(), L"rb"), 0);
    EXPECT_NE(platform::wfopen_s(&file, temp.getDirectory().getFullPathName().toWideCharPointer(), L"rb"), 0);
    platform::setFileCallHook(nullptr);
    EXPECT_EQ(attempts.load(), 2);
}

// ---- The running copy's lock on its work directory ---------------------------------------------

TEST(WorkDirectoryLock, ASecondCopyFindsTheDirectoryTakenUntilTheFirstLetsGo)
{
    testsupport::ScopedTempDirectory temp;
    const auto lockFile = temp.getFile("qvd_in_use.lock");

    // Another copy holds it: this one may not use the directory, and is told why.
    auto other = std::make_unique<testsupport::HeldByAnotherProcess>(lockFile);
    ASSERT_TRUE(other->holds());
    auto work = platform::workDirectory();
    EXPECT_EQ(work.path, juce::String());
    EXPECT_EQ(work.problem, "The work directory cannot be used:\n" + temp.getDirectory().getFullPathName()
                                + "\nAnother copy of KORVEN Update Tool is using it.");

    // Once it has gone, the next use takes the lock, and keeps it against the next copy.
    other.reset();
    work = platform::workDirectory();
    EXPECT_EQ(work.path, temp.getDirectory().getFullPathName());
    EXPECT_EQ(work.problem, juce::String());
    EXPECT_FALSE(testsupport::HeldByAnotherProcess(lockFile).holds());

    // Let go with the directory: another copy may take it then.
    platform::setWorkDirectoryOverride({});
    EXPECT_TRUE(testsupport::HeldByAnotherProcess(lockFile).holds());
}

// A scanner or an indexer that opens the lock file for a moment (Windows: a sharing violation) was
// taken for another copy of the tool, and every update refused. It is waited out as any work
// file is; one that keeps holding it past the retries is named with the system's reason.
TEST(WorkDirectoryLock, AnotherProgramHoldingTheLockFileIsWaitedOut)
{
    testsupport::ScopedTempDirectory temp;
    const auto lockFile = temp.getFile("qvd_in_use.lock");
    {
        AnotherProgramHolds holds(2);
        const auto work = platform::workDirectory();
        EXPECT_EQ(work.problem, juce::String());
        EXPECT_EQ(work.path, temp.getDirectory().getFullPathName());
        EXPECT_EQ(holds.attemptsAt(platform::FileCall::open, lockFile), 3);
    }

    platform::setWorkDirectoryOverride(temp.getDirectory().getFullPathName());
    AnotherProgramHolds holds(-1);
    const auto work = platform::workDirectory();
    EXPECT_EQ(work.path, juce::String());
    EXPECT_EQ(work.problem, "The work directory cannot be used:\n" + temp.getDirectory().getFullPathName() + "\n"
                                + heldReason + ".");
    EXPECT_EQ(holds.attemptsAt(platform::FileCall::open, lockFile), platform::heldFileAttempts);
}
}
