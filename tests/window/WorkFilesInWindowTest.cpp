// The work files through the whole tool in its window: a chosen file or a work directory the tool
// cannot use is refused with a dialog that names the file and the cause; another account's lock
// and backup in the temporary directory never reach the device; and a second copy that starts
// while the first updates leaves the first copy's work files alone.
#include "window/UserAtTheWindow.h"

#include "app/ToolProcess.h"
#include "main/LongPaths.h"
#include "main/ToolFiles.h"
#include "platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/MessagePump.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDirectory.h"
#include "support/TestSystem.h"
#include "support/Watchdog.h"
#include "support/XWindows.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#if ! defined(_WIN32)
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace windowtest;

namespace
{
const juce::String connectedText = "Device connected.";

// Gives the path to the user "nobody"; false where this process may not (not root, or Windows).
bool giveToNobody(const juce::File& file)
{
#if defined(_WIN32)
    juce::ignoreUnused(file);
    return false;
#else
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::lchown(file.getFullPathName().toRawUTF8(), nobody->pw_uid, nobody->pw_gid) == 0;
#endif
}

bool setMode(const juce::File& file, int mode)
{
#if defined(_WIN32)
    juce::ignoreUnused(file, mode);
    return false;
#else
    return ::chmod(file.getFullPathName().toRawUTF8(), (mode_t) mode) == 0;
#endif
}

// ---- Refused, with the cause named -------------------------------------------------------------

// What a case sets up: the file the user chooses, what the dialog must say, and what stays in
// force while the file is chosen (a limit, a changed directory). An empty `skip` runs the case.
struct Refusal
{
    juce::File chosen;
    juce::String saying;
    std::shared_ptr<void> during;
    juce::String skip;
    // When not empty, `saying` is only how the dialog starts, and this how it ends (the system's
    // own words differ between Windows and Wine; their number does not).
    juce::String ending = {};
};

struct RefusalCase
{
    const char* name;
    std::function<Refusal(UserAtTheWindow& user, const juce::File& work, const juce::File& picked)> make;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

juce::String cannotBeRead(const juce::File& file, const juce::String& reason)
{
    return "The selected file cannot be read:" + file.getFullPathName() + reason;
}

const RefusalCase refusalCases[] = {
    { "AFifo",
      [](UserAtTheWindow&, const juce::File&, const juce::File& picked) {
#if defined(_WIN32)
          juce::ignoreUnused(picked);
          return Refusal { {}, {}, {}, "Windows has no FIFOs among its files" };
#else
          const auto fifo = picked.getChildFile("firmware.bin");
          ::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600);
          // The chooser's answer opened the old way waits for a writer for ever: one comes after
          // ten seconds, so that the test fails instead of hanging.
          auto writer = std::make_shared<testsupport::Watchdog>(10000, [fifo] {
              const int fd = ::open(fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
              if (fd >= 0)
                  ::close(fd);
          });
          return Refusal { fifo, cannotBeRead(fifo, "It is not a regular file (a FIFO, a device, a socket or a folder)."),
                           writer, {} };
#endif
      } },
    { "AFolder",
      [](UserAtTheWindow&, const juce::File&, const juce::File& picked) {
          const auto folder = picked.getChildFile("folder.bin");
          folder.createDirectory();
          return Refusal { folder, cannotBeRead(folder, "It is a folder."), {}, {} };
      } },
    { "AFileThatIsGone",
      [](UserAtTheWindow&, const juce::File&, const juce::File& picked) {
          const auto gone = picked.getChildFile("gone.bin");
#if defined(_WIN32)
          return Refusal { gone, cannotBeRead(gone, {}), {}, {}, "(error 2)." };
#else
          return Refusal { gone, cannotBeRead(gone, "No such file or directory."), {}, {}, {} };
#endif
      } },
    { "AFileTheUserMayNotRead",
      [](UserAtTheWindow& user, const juce::File&, const juce::File&) {
          const auto file = user.writePicked(tooltest::firmwareFile(0x40000), "locked.bin");
          if (! setMode(file, 0) || file.hasReadAccess())
              return Refusal { {}, {}, {}, "this user may read any file (root)" };
          return Refusal { file, cannotBeRead(file, "Permission denied."), {}, {} };
      } },
    { "APathOf260Characters",
      [](UserAtTheWindow&, const juce::File&, const juce::File& picked) {
          const auto file = tooltest::fileWithPathLength(picked, 260, "f.bin");
          file.replaceWithData(tooltest::firmwareFile(0x40000).data(), 0x40000);
          return Refusal { file,
                           "The path of the selected file is too long: it has 260 characters, and the tool takes "
                           "at most 259." + file.getFullPathName(),
                           {}, {} };
      } },
    { "AWorkDirectoryThatCannotBeWritten",
      [](UserAtTheWindow& user, const juce::File& work, const juce::File&) {
          // Full after 512 KiB, half-way through a 1 MiB file.
          const auto file = user.writePicked(tooltest::firmwareFile(0x100000), "large.bin");
          auto full = std::make_shared<testsupport::FileSizeLimit>(0x80000);
          if (! full->active())
              return Refusal { {}, {}, {}, "needs a per-process limit on the size of written files" };
          return Refusal { file,
                           "The work directory cannot be written:" + work.getChildFile("tmpwrite.bin").getFullPathName()
                               + platform::describe({}, platform::fileProblem({}, EFBIG)).trim(),
                           full, {} };
      } },
    // One others may only enter is the user's own, and made private; one they may write to may
    // hold anything by now.
    { "AWorkDirectoryOthersMayWrite",
      [](UserAtTheWindow& user, const juce::File& work, const juce::File&) {
          const auto file = user.writePicked(tooltest::firmwareFile(0x40000));
          if (! setMode(work, 0777))
              return Refusal { {}, {}, {}, "Windows keeps no such mode" };
          auto restore = std::shared_ptr<void>(nullptr, [work](void*) { setMode(work, 0700); });
          return Refusal { file,
                           "The work directory cannot be used:" + work.getFullPathName()
                               + "Other users have access to it (mode 777; it must be 700).",
                           restore, {} };
      } },
    { "AWorkDirectoryUnderAFolderOthersMayWrite",
      [](UserAtTheWindow& user, const juce::File& work, const juce::File&) {
          const auto file = user.writePicked(tooltest::firmwareFile(0x40000));
          const auto above = work.getParentDirectory();
          if (! setMode(above, 0777))
              return Refusal { {}, {}, {}, "Windows keeps no such mode" };
          auto restore = std::shared_ptr<void>(nullptr, [above](void*) { setMode(above, 0700); });
          return Refusal { file,
                           "The work directory cannot be used:" + work.getFullPathName() + "The folder "
                               + above.getFullPathName()
                               + " above it may be written to by other users (mode 777, without the sticky bit), who "
                                 "could put a folder of their own in its place.",
                           restore, {} };
      } },
    { "AWorkDirectoryOfAnotherUser",
      [](UserAtTheWindow& user, const juce::File& work, const juce::File&) {
          const auto file = user.writePicked(tooltest::firmwareFile(0x40000));
          if (! giveToNobody(work))
              return Refusal { {}, {}, {}, "only root may give a folder to another user" };
          auto restore = std::shared_ptr<void>(nullptr, [work](void*) {
#if ! defined(_WIN32)
              ::chown(work.getFullPathName().toRawUTF8(), ::geteuid(), ::getegid());
#endif
          });
          return Refusal { file,
                           "The work directory cannot be used:" + work.getFullPathName() + "It belongs to another user.",
                           restore, {} };
      } },
    // A file that was read and refused keeps the message it always had.
    { "AFileOfAnotherDevice",
      [](UserAtTheWindow& user, const juce::File&, const juce::File&) {
          const auto file = user.writePicked(tooltest::firmwareFile(0x40000, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 }),
                                             "other.bin");
          return Refusal { file, "The selected file is not supported.", {}, {} };
      } },
};

class RefusedInTheWindow : public ::testing::TestWithParam<RefusalCase>
{
protected:
    testsupport::ScopedTempDirectory shared;
    const juce::File work = shared.getFile("work");
    UserAtTheWindow user { { work, true, true, juce::String("refused_") + GetParam().name + "_" } };
};

TEST_P(RefusedInTheWindow, TheDialogNamesTheFileAndTheCause)
{
    user.startTool();
    ASSERT_TRUE(user.waitForStatus(connectedText)) << user.status();
    const auto picked = work.getSiblingFile("work-picked");
    picked.createDirectory();

    auto refusal = GetParam().make(user, work, picked);
    if (refusal.skip.isNotEmpty())
        GTEST_SKIP() << refusal.skip;
    const auto said = user.chooseRefused(refusal.chosen, "dialog");
    refusal.during.reset();

    // The dialog's lines run together: what, the file, the cause.
    if (refusal.ending.isEmpty())
        EXPECT_EQ(said.removeCharacters("\n"), refusal.saying.removeCharacters("\n"));
    else
        EXPECT_TRUE(said.removeCharacters("\n").startsWith(refusal.saying) && said.endsWith(refusal.ending)) << said;
    EXPECT_EQ(user.fileName(), refusal.chosen.getFileName());
    EXPECT_FALSE(user.tool().ibExecute->isEnabled());
    EXPECT_EQ(user.status(), connectedText);
    EXPECT_TRUE(user.tool().ibFile->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedInTheWindow, ::testing::ValuesIn(refusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

// ---- Another account's lock and backup -----------------------------------------------------------

using Environment = testsupport::ScopedEnvironment;

// The temporary directory is every account's: a lock and a 128 KiB backup that another account
// left there were written into this user's device at the next small update. The tool's work
// directory is the user's own now; it takes from the temporary directory only what an earlier
// tool left there of this user's own, and names what it does not take.
TEST(WorkFilesInWindow, AnotherAccountsLockAndBackupInTheTemporaryDirectoryNeverReachTheDevice)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the temporary directory is the user's own on Windows: no other account leaves files there";
#endif
    testsupport::ScopedTempDirectory shared;
    const auto temporary = shared.getFile("tmp");
    const auto state = shared.getFile("state");
    ASSERT_TRUE(temporary.createDirectory());
    setMode(temporary, 01777);
    const tooltest::Bytes foreignBackup(0x20000, 0xA5);
    const auto lock = temporary.getChildFile("qvd_update.lock");
    const auto backup = temporary.getChildFile("qvd_backup.tmp");
    ASSERT_TRUE(lock.replaceWithText("QVD backup lock!"));
    testsupport::writeFileBytes(backup, foreignBackup);
    // Another account's; where this process may not give them away, files another account may
    // have written.
    for (const auto& file : { lock, backup })
        if (! giveToNobody(file))
            setMode(file, 0666);

    // The tool where the system puts it: its own state folder, not the temporary directory.
    const Environment temporaryVariable("TMPDIR", temporary.getFullPathName());
    const Environment tempVariable("TEMP", temporary.getFullPathName());
    const Environment tmpVariable("TMP", temporary.getFullPathName());
#if defined(_WIN32)
    const Environment stateVariable("LOCALAPPDATA", state.getFullPathName());
#else
    const Environment stateVariable("XDG_STATE_HOME", state.getFullPathName());
#endif
    const auto picked = tooltest::firmwareFile(0x40000);
    const auto chosen = testsupport::writeFileBytes(shared.getFile("firmware.bin"), picked);
    {
        UserAtTheWindow user({ {}, true, true, "foreign_" });
        const auto delivered = user.device().flashBytes(0, tooltest::deviceContentSize);
        user.startTool();
        ASSERT_TRUE(user.waitForStatus(connectedText)) << user.status();
        ASSERT_TRUE(user.chooseFile(chosen));
        testsupport::ModalAnswer ok(testsupport::clickButton("OK", testsupport::Input::mouse), "Message");
        juce::String named;
        ok.beforeAnswer = [&](juce::Component& dialog) {
            named = UserAtTheWindow::dialogText(dialog);
            user.shotOf(dialog, "not_used");
        };
        ASSERT_TRUE(user.confirmUpdate("foreign_confirmation"));
        EXPECT_TRUE(ok.wasGiven());
        EXPECT_TRUE(named.startsWith("Files of an interrupted update in the temporary directory were not used:"))
            << named;
        EXPECT_TRUE(named.contains(lock.getFullPathName()) && named.contains(backup.getFullPathName())) << named;
        ASSERT_TRUE(user.waitUntil([&] { return user.status() != "Updating...."; }, 120000));
        EXPECT_EQ(user.status(), "Update completed successfully.");
        user.shot("completed");

        // The region at 0x40000 is the device's own, not the other account's backup.
        EXPECT_EQ(user.device().compareFlash(0, flashAfterUpdate(delivered, picked)), -1);
        user.endTool();
    }
    EXPECT_EQ(lock.loadFileAsString(), "QVD backup lock!");
    EXPECT_EQ(testsupport::readFileBytes(backup), foreignBackup);
    // The update's own backup is in the user's own work directory.
    EXPECT_TRUE(state.getChildFile(platform::workDirectoryName).getChildFile("qvd_backup.tmp").existsAsFile());
}

// ---- A second copy during an update -----------------------------------------------------------

// The tool's window once it is drawn and stays: the window the tool shows first may be made again
// while it starts, so one that shows a picture of more than one colour and is still there
// afterwards. Looked at without running this process's message loop; 0 when none.
unsigned long drawnWindowOf(xwindows::Connection& x, testsupport::ChildProcess& tool)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testsupport::childHangMs;
    while (tool.isRunning())
    {
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= deadline)
            break;
        const auto remaining = (int) (deadline - now);
        const auto windows = xwindows::waitForWindows(x, tool, remaining, std::chrono::milliseconds(10));
        if (windows.size() == 1 && x.waitForPicture(windows[0].id, tool, remaining).isValid())
        {
            const auto still = x.viewableWindowsOf(tool.getPid());
            if (still.size() == 1 && still[0].id == windows[0].id)
                return windows[0].id;
        }
        juce::Thread::sleep(10);
    }
    return 0;
}

// A second copy (one the one-copy claim did not stop) used to delete the work files as it
// started, and the first copy's next job failed. The running copy holds the work directory's
// lock, and a copy that does not get it cleans nothing, at its start or at its end.
TEST(WorkFilesInWindow, ASecondCopyStartingDuringAnUpdateLeavesTheFirstCopysFilesAlone)
{
    apptest::FirstCopyTurn turn;
    if (turn.unavailableReason().isNotEmpty())
        GTEST_SKIP() << turn.unavailableReason();
    xwindows::Connection x;
    ASSERT_TRUE(x.isOpen()) << "the test needs the display";

    testsupport::ScopedTempDirectory shared;
    testsupport::PrivateDirectory runtime, output;
    const auto state = shared.getFile("state");
    const auto place = testsupport::toolPlace(runtime.get(), state);
    UserAtTheWindow user({ place.workDirectory, true, true, "secondcopy_" });
    const auto delivered = user.device().flashBytes(0, tooltest::deviceContentSize);
    user.startTool();
    ASSERT_TRUE(user.waitForStatus(connectedText)) << user.status();
    const auto picked = tooltest::firmwareFile(0x40000);
    ASSERT_TRUE(user.chooseFile(user.writePicked(picked)));
    ASSERT_TRUE(user.confirmUpdate("secondcopy_confirmation"));
    ASSERT_EQ(user.status(), "Updating....");
    const auto converted = place.workDirectory.getChildFile("tmpwrite.bin");
    ASSERT_TRUE(converted.existsAsFile());

    // The first copy does nothing more until the second has shown its window: its message loop
    // waits here, and with it every next job. Wherever the second copy looks for work files, its
    // state folder or the temporary directory where they used to be, it finds the first copy's.
    auto environment = place.environment;
    for (const char* temporary : { "TMPDIR", "TMP", "TEMP" })
        environment[temporary] = place.workDirectory.getFullPathName().toStdString();
    {
        apptest::ToolProcess second({}, environment, output.get());
        const auto window = drawnWindowOf(x, second);
        ASSERT_NE(window, 0u) << "the second copy shows no window\n" << second.standardError();
        EXPECT_TRUE(converted.existsAsFile()) << "the second copy deleted the file the first one is updating with";
        // The system's quit request, which cleans up as the close button does.
        ASSERT_TRUE(x.requestSystemQuit(second.getPid(), window));
        EXPECT_EQ(second.waitForExit(), 0) << second.standardError();
        EXPECT_TRUE(converted.existsAsFile()) << "the second copy deleted the file as it quit";
    }

    ASSERT_TRUE(user.waitUntil([&] { return user.status() != "Updating...."; }, 120000));
    EXPECT_EQ(user.status(), "Update completed successfully.");
    EXPECT_EQ(user.device().compareFlash(0, flashAfterUpdate(delivered, picked)), -1);
}
}
