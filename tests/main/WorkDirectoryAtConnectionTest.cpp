// The work directory as the connection first needs it, for the device's identity bytes: a
// directory the tool cannot use stops the connection with a dialog that names it and why, and a
// status line that says so, instead of "Connecting to device..." for good; the user's own folder
// open to others is made private on the way, and the log says so.
#include "main/LongPaths.h"
#include "main/ToolFixture.h"
#include "support/ByName.h"
#include "support/TestSystem.h"

#include <functional>
#include <memory>

#if ! defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace tooltest;

namespace
{
// What makes the work directory unusable while it lives; null with `skip` set where this system
// cannot.
struct Unusable
{
    std::shared_ptr<void> during;
    juce::String saying; // what the dialog and the log say
    juce::String skip;
};

struct ConnectionCase
{
    const char* name;
    std::function<Unusable(const juce::File& work)> make;
};

void PrintTo(const ConnectionCase& row, std::ostream* os) { *os << row.name; }

class RefusedAtConnection : public ToolWithDevice, public ::testing::WithParamInterface<ConnectionCase>
{
};

TEST_P(RefusedAtConnection, TheDialogSaysWhyAndTheStatusLineThatTheWorkDirectoryCannotBeUsed)
{
    auto unusable = GetParam().make(temp.getDirectory());
    if (unusable.skip.isNotEmpty())
        GTEST_SKIP() << unusable.skip;

    juce::String said;
    testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
    ok.beforeAnswer = [&said](juce::Component& window) {
        said = dialogText(window);
        testsupport::saveScreenshot(window, juce::String("connection-refused-") + GetParam().name + ".png");
    };
    startTool();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return ok.wasGiven(); }, 60000)) << status() << "\n" << log();
    ASSERT_TRUE(testsupport::deliverPosted());

    testsupport::saveScreenshot(*tool, juce::String("connection-refused-") + GetParam().name + "-status.png");
    EXPECT_TRUE(said.contains(unusable.saying)) << said;
    EXPECT_EQ(status(), "The work directory cannot be used.");
    EXPECT_TRUE(log().contains(unusable.saying)) << log();
    EXPECT_EQ(idReadState, 0);
    EXPECT_FALSE(tool->ibExecute->isEnabled());
    EXPECT_EQ(tool->jobQueue.getCurrentJob(), nullptr);
}

const ConnectionCase connectionCases[] = {
    { "AnotherCopyHoldsIt",
      [](const juce::File& work) {
          auto other = std::make_shared<testsupport::HeldByAnotherProcess>(work.getChildFile("qvd_in_use.lock"));
          return Unusable { other, "The work directory cannot be used:\n" + work.getFullPathName()
                                       + "\nAnother copy of KORVEN Update Tool is using it.", {} };
      } },
    { "OthersMayWriteToIt",
      [](const juce::File& work) {
#if defined(_WIN32)
          juce::ignoreUnused(work);
          return Unusable { {}, {}, "Windows keeps no such mode" };
#else
          ::chmod(work.getFullPathName().toRawUTF8(), 0777);
          auto restore = std::shared_ptr<void>(nullptr, [work](void*) { testsupport::makePrivate(work); });
          return Unusable { restore, "The work directory cannot be used:\n" + work.getFullPathName()
                                         + "\nOther users have access to it (mode 777; it must be 700).", {} };
#endif
      } },
    // The identity read's file has the longest name: a directory of 239 to 246 characters let the
    // converted file's path through, and the connection stopped with a line in the log only.
    { "TooLongForItsLongestFile",
      [](const juce::File& work) {
          const auto longDirectory = directoryOfLength(work, 259 - 1 - workfiles::lengthOf(workfiles::longestName()) + 1);
          platform::setWorkDirectoryOverride(longDirectory.getFullPathName());
          return Unusable { {}, "The path of the work directory is too long for its files: 260 characters", {} };
      } },
};

INSTANTIATE_TEST_SUITE_P(Directories, RefusedAtConnection, ::testing::ValuesIn(connectionCases), testsupport::ByName());

class WorkDirectoryAtConnection : public ToolWithDevice
{
};

// A folder the user made by hand, or under umask 002: the connection goes on, with the folder
// made private and a line in the log that says so.
TEST_F(WorkDirectoryAtConnection, TheUsersOwnFolderOpenToOthersIsMadePrivate)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps no such mode";
#else
    const auto work = temp.getDirectory();
    ASSERT_EQ(::chmod(work.getFullPathName().toRawUTF8(), 0755), 0);
    // A refusal's dialog, had one come, is answered: the test fails instead of waiting on it.
    testsupport::ModalAnswer refusal(testsupport::clickButton("OK"), "Message");
    startConnected();
    EXPECT_FALSE(refusal.wasGiven());
    struct stat info {};
    ASSERT_EQ(::stat(work.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(log().startsWith("The work directory " + work.getFullPathName()
                                 + " had mode 755, which let other users in; it was set to 700.\nTest!\n"))
        << log();
#endif
}
}
