// The checksum and MD5 thread of the main component, driven as the tool drives it: the file is
// set on fileBrowser1 with notification, the posted message starts the run, and the message
// loop is pumped until the run has given the controls back. Also the chooser's start folder,
// and the component destroyed while a run is under way.
#include "main/LongPaths.h"
#include "main/ToolAlone.h"
#include "update/DeviceIdentity.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace
{
constexpr const char* cannotOpen = "File cann't be opened.";
constexpr const char* notRunYet = "(no run yet)";

std::vector<uint8_t> pattern(std::size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = (uint8_t) (i * 7 + 3);
    return bytes;
}

std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// Waits on this thread, which is the message thread, without pumping: a run started meanwhile
// stops at its first message-manager lock. Only guards against a hang; no time is asserted.
bool waitWithoutPumping(const std::function<bool()>& done)
{
    for (int i = 0; i < 20000 && ! done(); ++i)
        juce::Thread::sleep(1);
    return done();
}

class ChecksumThread : public tooltest::ToolAlone
{
protected:
    // The constructor's own log line travels as a posted message whose text only its receiver
    // frees: deliver it before a test destroys the component.
    void SetUp() override
    {
        start();
        ASSERT_TRUE(testsupport::pumpUntil([this] { return log().contains("Test!"); }));
    }

    // Chooses the file as a drop, the browse dialog or a preset does, and pumps until the run
    // has ended.
    void chooseAndWait(const juce::String& path)
    {
        tool->lblCheckSum->setText(notRunYet, juce::dontSendNotification);
        tool->lblMd5->setText(notRunYet, juce::dontSendNotification);
        tool->fileBrowser1->setFile(path, true);
        ASSERT_TRUE(testsupport::pumpUntil([this] {
            const auto md5 = tool->lblMd5->getText();
            return md5 != notRunYet && md5 != "Updating..." && ! tool->isThreadRunning();
        })) << "the run did not end";
    }

    // The controls as every run leaves them: the field back, Execute as the connection says
    // (both were disabled when the run started), the bar hidden.
    void expectControlsBack()
    {
        EXPECT_TRUE(tool->fileBrowser1->isEnabled());
        EXPECT_EQ(tool->ibExecute->isEnabled(), tool->deviceConnected);
        EXPECT_FALSE(tool->progressBar->isVisible());
    }

    // Chooses the file as the tool does and pumps until the run has read past `progress` (0: the
    // first pass is under way, 0.5: the digest is).
    void startRun(const juce::String& path, double progress)
    {
        tool->fileBrowser1->setFile(path, true);
        ASSERT_TRUE(testsupport::pumpUntil([this, progress] { return tool->progressValue.load() > progress; }));
    }
};

// The text's cases and the chunk boundaries of both passes, one after the other on the same
// component (each run starts the thread anew). progressValue ends at 1.0 for every non-empty
// file, which it reaches only when the second pass counts a last partial chunk as a whole one.
TEST_F(ChecksumThread, ShowsSizeSumAndDigestOfTheChosenFile)
{
    // 0.125 MB is a tie, which each C runtime rounds its own way: glibc to the even digit,
    // Windows' away from zero.
#if defined(_WIN32)
    const juce::String tieOfAnEighth = "0.13";
#else
    const juce::String tieOfAnEighth = "0.12";
#endif
    const struct
    {
        const char* name;
        std::function<std::vector<uint8_t>()> bytes;
        juce::String checksum;
        const char* md5;
        double progressAtEnd;
    } cases[] = {
        { "abc", [] { return text("abc"); }, "0.00 MB  Checksum: 00000126 H", "MD5:900150983CD24FB0D6963F7D28E17F72", 1.0 },
        { "empty", [] { return std::vector<uint8_t>(); }, "0.00 MB  Checksum: 00000000 H",
          "MD5:D41D8CD98F00B204E9800998ECF8427E", 0.0 },
        { "1 MiB of FF", [] { return std::vector<uint8_t>(1048576, 0xFF); }, "1.00 MB  Checksum: 0FF00000 H",
          "MD5:2FDD6851B32AE931637D4845C037B550", 1.0 },
        { "sum wraps", [] { return std::vector<uint8_t>(16843010, 0xFF); }, "16.06 MB  Checksum: 000000FE H",
          "MD5:5E8E72F33DF47F2B56DD63D7FE9B201C", 1.0 },
        { "one first-pass chunk", [] { return pattern(16384); }, "0.02 MB  Checksum: 001FE000 H",
          "MD5:239C55B0C6DCAC81344234CA75B93E54", 1.0 },
        { "one digest chunk", [] { return pattern(131072); }, tieOfAnEighth + " MB  Checksum: 00FF0000 H",
          "MD5:32BF21A5AC18F917ED40427C4E09E77E", 1.0 },
        { "one byte more", [] { return pattern(131073); }, "0.13 MB  Checksum: 00FF0003 H",
          "MD5:625683A61A865C28771C9533B0554038", 1.0 },
        { "two digest chunks", [] { return pattern(200000); }, "0.19 MB  Checksum: 01851660 H",
          "MD5:D7F02347E9FD18D5B486E864A9D37C08", 1.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const juce::File file = temp.writeFile(juce::String(c.name) + ".bin", c.bytes());
        chooseAndWait(file.getFullPathName());

        EXPECT_EQ(tool->lblCheckSum->getText(), c.checksum);
        EXPECT_EQ(tool->lblMd5->getText(), c.md5);
        EXPECT_EQ(tool->progressValue.load(), c.progressAtEnd);
        expectControlsBack();
        EXPECT_EQ(tool->fileBrowser1->initialLocation, temp.getDirectory().getFullPathName());
    }
}

// The run's end gives Execute back with the device, but never while the detection, the identity
// reads or an UPDATE run: those give it back themselves when they end.
TEST_F(ChecksumThread, ExecuteComesBackOnlyWithTheDeviceAndNeverDuringASequence)
{
    struct Case
    {
        const char* what;
        bool connected;
        std::function<void(MainComponent&, bool running)> sequence;
        bool executeAfter;
    };
    const auto none = [](MainComponent&, bool) {};
    const Case cases[] = {
        { "no device", false, none, false },
        { "device", true, none, true },
        { "no device again", false, none, false },
        { "detection runs", true, [](MainComponent& component, bool running) { component.detectingFlash = running; }, false },
        { "identity reads run", true, [](MainComponent&, bool running) { idReadState = running ? 1 : 0; }, false },
        { "update runs", true, [](MainComponent& component, bool running) { component.updateInProgress = running; }, false },
    };
    const juce::File file = temp.writeFile("abc.bin", text("abc"));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        tool->deviceConnected = c.connected;
        tool->ibExecute->setEnabled(! c.executeAfter);
        c.sequence(*tool, true);
        chooseAndWait(file.getFullPathName());
        EXPECT_EQ(tool->ibExecute->isEnabled(), c.executeAfter);
        c.sequence(*tool, false);
    }
}

// Whatever cannot be read shows the failure on both labels, and the controls still come back
// (with the device connected, so that Execute too has to be given back by the run).
TEST_F(ChecksumThread, UnreadablePathsShowTheFailureAndGiveTheControlsBack)
{
    const juce::File gone = temp.writeFile("gone.bin", text("abc"));
    ASSERT_TRUE(gone.deleteFile());
    const juce::File folder = temp.getFile("folder.bin");
    ASSERT_TRUE(folder.createDirectory());

    const struct
    {
        const char* name;
        juce::String path;
    } cases[] = {
        { "no longer exists", gone.getFullPathName() },
        { "empty path", {} },
        { "a folder", folder.getFullPathName() },
    };

    tool->deviceConnected = true;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        tool->progressValue = 0.25;
        chooseAndWait(c.path);

        EXPECT_EQ(tool->lblCheckSum->getText(), cannotOpen);
        EXPECT_EQ(tool->lblMd5->getText(), cannotOpen);
        EXPECT_EQ(tool->progressValue.load(), 0.0) << "nothing read";
        expectControlsBack();
    }
}

// The thread keeps the path in 260 wide characters: 259 and the terminator fit, a longer path
// is refused whole. The file that the cut path would name exists too, so reading it would show.
TEST_F(ChecksumThread, PathsThatDoNotFitTheBufferAreRefusedWhole)
{
    const struct
    {
        int length;
        bool read;
    } cases[] = { { 259, true }, { 260, false }, { 400, false } };

    tool->deviceConnected = true;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        const juce::String path =
            tooltest::fileWithPathLength(temp.getDirectory(), c.length, "fileX").getFullPathName();
        ASSERT_EQ(path.length(), c.length);
        ASSERT_TRUE(juce::File(path).replaceWithData("abc", 3));
        ASSERT_TRUE(juce::File(path.dropLastCharacters(1)).replaceWithData("cut", 3));

        chooseAndWait(path);

        EXPECT_EQ(tool->lblCheckSum->getText(), c.read ? "0.00 MB  Checksum: 00000126 H" : cannotOpen);
        EXPECT_EQ(tool->lblMd5->getText(), c.read ? "MD5:900150983CD24FB0D6963F7D28E17F72" : cannotOpen);
        expectControlsBack();
    }
}

// The first pass ends at 0.5. Started directly, with the message thread held, the run stops
// at its first lock, right after that pass; a file of one full chunk (then a read that
// returns nothing) and one of a short chunk.
TEST_F(ChecksumThread, FirstPassEndsHalfWay)
{
    const struct
    {
        std::size_t size;
        const char* checksum;
    } cases[] = { { 16384, "0.02 MB  Checksum: 001FE000 H" }, { 3, "0.00 MB  Checksum: 0000001E H" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        const juce::File file = temp.writeFile("chunk.bin", pattern(c.size));
        tool->lblCheckSum->setText(notRunYet, juce::dontSendNotification);
        tool->lblMd5->setText(notRunYet, juce::dontSendNotification);
        tool->checksumFilePath = file.getFullPathName();
        tool->progressValue = 0.0;
        ASSERT_TRUE(tool->startThread());

        ASSERT_TRUE(waitWithoutPumping([this] { return tool->progressValue.load() != 0.0; }));
        EXPECT_EQ(tool->progressValue.load(), 0.5);
        EXPECT_EQ(tool->lblCheckSum->getText(), notRunYet) << "the label waits for the message thread";

        ASSERT_TRUE(testsupport::pumpUntil([this] { return ! tool->isThreadRunning(); }));
        EXPECT_EQ(tool->lblCheckSum->getText(), c.checksum);
        EXPECT_EQ(tool->progressValue.load(), 1.0);
    }
}

TEST_F(ChecksumThread, BrowseLocationIsTheFolderOfTheCurrentFile)
{
    const juce::File existing = temp.writeFile("fw.bin", text("abc"));
    const juce::File goneFolder = temp.getFile("gone");
    ASSERT_TRUE(goneFolder.createDirectory());
    const juce::String inGoneFolder = goneFolder.getChildFile("fw.bin").getFullPathName();
    ASSERT_TRUE(goneFolder.deleteRecursively());

    const struct
    {
        const char* name;
        juce::String file;
        juce::String location;
    } cases[] = {
        { "file in an existing folder", existing.getFullPathName(), temp.getDirectory().getFullPathName() },
        { "no file", {}, {} },
        { "folder gone", inGoneFolder, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        tool->fileBrowser2->setFile(c.file, false);
        tool->fileBrowser2->setInitialLocation("/stale");
        tool->updateBrowseLocation(*tool->fileBrowser2);
        EXPECT_EQ(tool->fileBrowser2->initialLocation, c.location);
    }
}

// ---- The component destroyed while a run is under way -------------------------------------
// The destructor runs on the message thread, which the run needs for its labels: the run must
// neither wait for it forever nor outlive the widgets it writes to.

// The run waits for the message thread at its first lock while the destructor holds that thread.
TEST_F(ChecksumThread, DestroyedWhileTheRunWaitsForTheMessageThread)
{
    const juce::File file = temp.writeFile("abc.bin", text("abc"));
    tool->checksumFilePath = file.getFullPathName();
    ASSERT_TRUE(tool->startThread());
    ASSERT_TRUE(waitWithoutPumping([this] { return tool->progressValue.load() == 0.5; }));

    tool.reset();
    SUCCEED() << "no deadlock";
}

// A file as good as endless for a run: a terabyte, sparse, so no disk is written. (A device
// without end, as /dev/zero, is no regular file, and the run refuses it.) Empty when the file
// system here takes no file that large.
juce::File makeEndlessFile(const testsupport::ScopedTempDirectory& temp)
{
    const juce::File file = temp.getFile("endless.bin");
    file.create();
    std::error_code error;
    std::filesystem::resize_file(file.getFullPathName().toStdString(), (std::uintmax_t) 1 << 40, error);
    return error ? juce::File() : file;
}

// A file without end keeps the first pass going until the run is asked to stop; only a look at
// the exit request between chunks ends it.
TEST_F(ChecksumThread, DestroyedWhileReadingAFileWithoutEnd)
{
    const auto endless = makeEndlessFile(temp);
    if (endless == juce::File())
        GTEST_SKIP() << "no file of a terabyte here";

    ASSERT_NO_FATAL_FAILURE(startRun(endless.getFullPathName(), 0.0));
    ASSERT_TRUE(tool->isThreadRunning());

    tool.reset();
    SUCCEED() << "the run stopped";
}

// Asked to stop, the run leaves at its next chunk and touches no widget on its way out: the
// labels keep "Updating..." and the controls stay as the start left them.
TEST_F(ChecksumThread, AskedToStopTheRunTouchesNoWidget)
{
    const auto endless = makeEndlessFile(temp);
    if (endless == juce::File())
        GTEST_SKIP() << "no file of a terabyte here";

    ASSERT_NO_FATAL_FAILURE(startRun(endless.getFullPathName(), 0.0));

    tool->signalThreadShouldExit();
    ASSERT_TRUE(testsupport::pumpUntil([this] { return ! tool->isThreadRunning(); }));

    EXPECT_EQ(tool->lblCheckSum->getText(), "Updating...");
    EXPECT_EQ(tool->lblMd5->getText(), "Updating...");
    EXPECT_FALSE(tool->fileBrowser1->isEnabled());
    EXPECT_TRUE(tool->progressBar->isVisible());
}

// A large file (sparse: no disk is written) whose digest takes long enough to be interrupted.
juce::File makeLargeFile(const testsupport::ScopedTempDirectory& temp)
{
    const juce::File file = temp.getFile("large.bin");
    file.create();
    std::filesystem::resize_file(file.getFullPathName().toStdString(), 128u * 1024 * 1024);
    return file;
}

// Asked to stop during the digest, the run leaves at its next chunk: the bar never reaches the
// end and the digest label keeps "Updating...".
TEST_F(ChecksumThread, AskedToStopDuringTheDigestTheRunEndsEarly)
{
    ASSERT_NO_FATAL_FAILURE(startRun(makeLargeFile(temp).getFullPathName(), 0.5));

    tool->signalThreadShouldExit();
    ASSERT_TRUE(testsupport::pumpUntil([this] { return ! tool->isThreadRunning(); }));

    EXPECT_LT(tool->progressValue.load(), 1.0);
    EXPECT_EQ(tool->lblCheckSum->getText(), "128.00 MB  Checksum: 00000000 H");
    EXPECT_EQ(tool->lblMd5->getText(), "Updating...");
    EXPECT_FALSE(tool->fileBrowser1->isEnabled());
}

TEST_F(ChecksumThread, DestroyedDuringTheDigest)
{
    ASSERT_NO_FATAL_FAILURE(startRun(makeLargeFile(temp).getFullPathName(), 0.5));

    tool.reset();
    SUCCEED() << "the run stopped";
}
}
