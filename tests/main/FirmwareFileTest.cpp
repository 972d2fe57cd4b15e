// The firmware file through the tool: the identity check at the sizes that matter, erased
// identity blocks, the size and signature rules with their status texts, a passing then a
// failing file, and the paths and sizes refused before anything is converted.
#include "main/LongPaths.h"
#include "main/ToolFixture.h"
#include "support/Undeletable.h"
#include "support/ByName.h"
#include "support/Screenshots.h"
#include "support/TextCount.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#if defined(__linux__)
#include <csignal>
#include <sys/resource.h>
#endif

using namespace tooltest;

namespace
{
const Bytes otherIdentity = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC };

class FirmwareFile : public ToolWithDevice
{
protected:
    juce::Colour resultColour() const { return tool->lblRomCheckResult->findColour(juce::Label::textColourId); }

    // The dialog says why: "not supported" for a file that was read and refused, the cause for
    // anything else.
    void expectRefused(bool dialogShown, const juce::String& saying = "The selected file is not supported.")
    {
        EXPECT_TRUE(dialogShown);
        EXPECT_TRUE(rejectionText.contains(saying)) << rejectionText;
        EXPECT_EQ(tool->lblRomCheckResult->getText(), "The ROM is err.");
        EXPECT_EQ(resultColour(), juce::Colour(0xFFFF0000));
        EXPECT_FALSE(tool->ibExecute->isEnabled());
        EXPECT_FALSE(romAccepted);
    }

    // While the identity reads run, "Execute" waits for their end.
    void expectAccepted(bool dialogShown, bool executeOn = true)
    {
        EXPECT_FALSE(dialogShown) << rejectionText;
        EXPECT_EQ(tool->lblRomCheckResult->getText(), "The ROM is correct.");
        EXPECT_EQ(resultColour(), juce::Colour(0xFF008000));
        EXPECT_EQ(tool->ibExecute->isEnabled(), executeOn);
        EXPECT_TRUE(romAccepted);
    }
};

// ---- The identity check at the sizes -------------------------------------------------------

struct SizeCase
{
    const char* name;
    size_t size;
    bool secondBlockMatches;
    bool accepted;
};

void PrintTo(const SizeCase& row, std::ostream* os) { *os << row.name; }

class IdentityAtSize : public FirmwareFile, public ::testing::WithParamInterface<SizeCase>
{
};

// ---- Erased identity blocks ----------------------------------------------------------------

struct ErasedCase
{
    const char* name;
    bool eraseA;
    bool eraseB;
    size_t size;
    Bytes fileA;
    Bytes fileB;
    bool accepted;
    bool skippedLine;
};

void PrintTo(const ErasedCase& row, std::ostream* os) { *os << row.name; }

class ErasedIdentity : public FirmwareFile, public ::testing::WithParamInterface<ErasedCase>
{
};

// ---- Size and signature rules --------------------------------------------------------------

struct RuleCase
{
    const char* name;
    size_t size;
    bool signatureGood;
    const char* logLine;  // null: none
    bool loggedAtChoice;  // the size rules log at a choice too, the signature's verdict only when
                          // the identity reads end
    const char* statusAfterReads;
};

void PrintTo(const RuleCase& row, std::ostream* os) { *os << row.name; }

class UpdateFileRules : public FirmwareFile, public ::testing::WithParamInterface<RuleCase>
{
};

// ---- Refused before conversion ---------------------------------------------------------------

struct RefusalCase
{
    const char* name;
    // Makes the file to choose (and may point the work directory elsewhere).
    std::function<juce::File(const juce::File& picked)> prepare;
    bool refused;
    // What the refusal says.
    const char* saying = "The selected file is not supported.";
};

void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }

class RefusedBeforeConversion : public FirmwareFile, public ::testing::WithParamInterface<RefusalCase>
{
};

juce::File chosenWithPathLength(const juce::File& picked, int length)
{
    const auto file = testsupport::writeFileBytes(fileWithPathLength(picked, length, "f.bin"), firmwareFile(0x40000));
    EXPECT_EQ(file.getFullPathName().length(), length);
    return file;
}

const int longestName = workfiles::lengthOf(workfiles::longestName());

juce::File withWorkDirectoryOfLength(const juce::File& picked, int length)
{
    platform::setWorkDirectoryOverride(directoryOfLength(picked, length).getFullPathName());
    return testsupport::writeFileBytes(picked.getChildFile("f.bin"), firmwareFile(0x40000));
}
}

TEST_P(IdentityAtSize, ComparesWhatTheFileSupplies)
{
    const auto& row = GetParam();
    startConnected();
    const auto file = firmwareFile(row.size, identityA(), row.secondBlockMatches ? identityB() : otherIdentity);
    const bool dialog = chooseFile(file);
    if (row.accepted)
        expectAccepted(dialog);
    else
        expectRefused(dialog);
    // The work file is the converted file, whatever the verdict.
    EXPECT_EQ(testsupport::readFileBytes(workFile(workfiles::romFile)), converted(file));
    EXPECT_FALSE(log().contains("identity bytes are erased"));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, IdentityAtSize,
    ::testing::Values(SizeCase { "Empty", 0, true, false }, SizeCase { "Below0x20000", 0x1FFFF, true, false },
                      SizeCase { "Exactly0x20000", 0x20000, true, true },
                      SizeCase { "Below0x9E0000", 0x9DFFFF, false, true },
                      SizeCase { "Exactly0x9E0000", 0x9E0000, true, false },
                      SizeCase { "OneByteAt0x9E0000", 0x9E0001, true, false },
                      SizeCase { "BothBytesAt0x9E0000", 0x9E0002, true, true },
                      SizeCase { "SecondBlockDiffers", 0x9E0002, false, false }),
    testsupport::ByName());

TEST_P(ErasedIdentity, AnErasedBlockIsNotCompared)
{
    const auto& row = GetParam();
    if (row.eraseA)
        device->fillFlash((size_t) identityOffsetA, deviceIdLength, 0xFF);
    if (row.eraseB)
        device->fillFlash((size_t) identityOffsetB, deviceIdLength, 0xFF);
    startConnected();
    const bool dialog = chooseFile(firmwareFile(row.size, row.fileA, row.fileB));
    if (row.accepted)
        expectAccepted(dialog);
    else
        expectRefused(dialog);
    EXPECT_EQ(log().contains("The device's identity bytes are erased; they were not compared.\n"), row.skippedLine)
        << log();
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ErasedIdentity,
    ::testing::Values(ErasedCase { "FirstErased", true, false, 0x40000, otherIdentity, identityB(), true, true },
                      ErasedCase { "FirstErasedEmptyFile", true, false, 0, identityA(), identityB(), false, false },
                      ErasedCase { "FirstErasedShortFile", true, false, 0x1FFFF, identityA(), identityB(), false,
                                   false },
                      ErasedCase { "FirstErasedSecondDiffers", true, false, 0xA00000, otherIdentity, otherIdentity,
                                   false, true },
                      ErasedCase { "SecondErased", false, true, 0xA00000, identityA(), otherIdentity, true, true },
                      ErasedCase { "SecondErasedFirstDiffers", false, true, 0xA00000, otherIdentity, identityB(),
                                   false, true },
                      ErasedCase { "BothErased", true, true, 0xA00000, otherIdentity, otherIdentity, true, true }),
    testsupport::ByName());

TEST_P(UpdateFileRules, AreLoggedAndShownOnceTheIdentityReadsAcceptTheFile)
{
    const auto& row = GetParam();
    // Chosen while the identity reads wait: decided, and its rules logged, when they end.
    holdIdentityReads();
    startTool();
    ASSERT_TRUE(waitForHeldRead());
    auto file = firmwareFile(row.size);
    if (! row.signatureGood)
        file[0] = transformRomByte(0x03);
    EXPECT_FALSE(chooseFile(file)) << rejectionText;
    EXPECT_FALSE(romAccepted);
    if (row.logLine != nullptr)
    {
        EXPECT_FALSE(log().contains(row.logLine)) << log();
    }

    releaseIdentityReads();
    ASSERT_TRUE(testsupport::pumpUntil([] { return idReadState == 0; }, 30000)) << log();
    ASSERT_TRUE(testsupport::deliverPosted());
    EXPECT_TRUE(romAccepted);
    EXPECT_EQ(status(), row.statusAfterReads);
    EXPECT_TRUE(tool->ibExecute->isEnabled());
    if (row.logLine != nullptr)
    {
        EXPECT_EQ(testsupport::countOf(log(), row.logLine), 1) << log();
    }

    // Chosen again now, the file is decided at once.
    EXPECT_FALSE(chooseFile(file)) << rejectionText;
    EXPECT_TRUE(romAccepted);
    if (row.logLine != nullptr)
    {
        EXPECT_EQ(testsupport::countOf(log(), row.logLine), row.loggedAtChoice ? 2 : 1) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, UpdateFileRules,
    ::testing::Values(RuleCase { "TooSmall", 0x3FFFF, true, "File too small!\n", true,
                                 "The size of the update file is not correct." },
                      RuleCase { "NotAMultipleOf256K", 0x50000, true, "File length must be an integer multiple of 256k!\n", true,
                                 "The size of the update file is not correct." },
                      RuleCase { "GoodSignature", 0x40000, true, "Ready to program", false, "Device connected." },
                      RuleCase { "WrongSignature", 0x40000, false, "The update file is modified!\n", false,
                                 "The update file is modified!" }),
    testsupport::ByName());

TEST_F(FirmwareFile, APassingThenAFailingFileLeavesExecuteOff)
{
    startConnected();
    expectAccepted(chooseFile(firmwareFile(0x40000)));
    rejectionScreenshot = "firmware-file-not-supported-dialog.png";
    expectRefused(chooseFile(firmwareFile(0x40000, otherIdentity), "other.bin"));
    testsupport::saveScreenshot(*tool, "firmware-file-refused.png");
    EXPECT_EQ(tool->lblRomFileName->getText(), "other.bin");

    tool->setControlsEnabled(true, 1);
    tool->setControlsEnabled(false, 0);
    tool->setControlsEnabled(true, 0);
    EXPECT_FALSE(tool->ibExecute->isEnabled());
}

TEST_F(FirmwareFile, ACancelledChoiceChangesNothing)
{
    startConnected();
    expectAccepted(chooseFile(firmwareFile(0x40000)));
    const auto path = platform::toString(tool->romFilePath);
    EXPECT_FALSE(choose(juce::File()));
    expectAccepted(false);
    EXPECT_EQ(tool->lblRomFileName->getText(), "firmware.bin");
    EXPECT_EQ(platform::toString(tool->romFilePath), path);
}

// ---- A conversion that is cut short ------------------------------------------------------------

TEST_F(FirmwareFile, AWorkFileThatCannotBeWrittenWholeIsRefused)
{
#if ! defined(__linux__)
    GTEST_SKIP() << "needs a per-process limit on the size of written files (RLIMIT_FSIZE)";
#else
    startConnected();
    // A work directory that fills up half-way through a 1 MiB file: the cut lies far past
    // the identity bytes, which the work file holds all the same.
    const auto chosen = writePicked(firmwareFile(0x100000));
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 0x80000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool dialog = choose(chosen);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);

    expectRefused(dialog, "The work directory cannot be written:\n" + workFile(workfiles::romFile).getFullPathName()
                              + "\n" + platform::fileProblem({}, EFBIG).reason);
    EXPECT_EQ(workFile(workfiles::romFile).getSize(), 0x80000);
    EXPECT_EQ(testsupport::countOf(log(), "Can't write the work file.\n"), 1) << log();
#endif
}

// The work file of an earlier choice that stays where it is: the new file's conversion replaces
// its bytes whole, or the new file is refused; the old image is never accepted in its place.
struct StubbornWorkFile
{
    const char* name;
    // Keeps the work file from being deleted while it lives; empty when the system here cannot.
    std::function<std::shared_ptr<void>(const juce::File& workFile)> hold;
};

void PrintTo(const StubbornWorkFile& row, std::ostream* os) { *os << row.name; }

class WorkFileThatStays : public FirmwareFile, public ::testing::WithParamInterface<StubbornWorkFile>
{
};

TEST_P(WorkFileThatStays, TheOldImageIsNeverAcceptedForTheNewFile)
{
    startConnected();
    const auto first = firmwareFile(0x80000, identityA(), identityB(), 1);
    expectAccepted(chooseFile(first, "first.bin"));
    const auto held = GetParam().hold(workFile(workfiles::romFile));
    if (held == nullptr)
        GTEST_SKIP() << "the file system here cannot keep a file from being deleted this way";

    const auto second = firmwareFile(0x40000, identityA(), identityB(), 2);
    const bool dialog = chooseFile(second, "second.bin");
    const auto work = testsupport::readFileBytes(workFile(workfiles::romFile));
    if (romAccepted)
    {
        expectAccepted(dialog);
        EXPECT_EQ(work, converted(second));
        EXPECT_EQ(tool->romFileSize, 0x40000);
    }
    else
    {
        expectRefused(dialog, "The work directory cannot be written:\n" + workFile(workfiles::romFile).getFullPathName());
        EXPECT_EQ(testsupport::countOf(log(), "Can't write the work file.\n"), 1) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holds, WorkFileThatStays,
    ::testing::Values(
        // Open for reading elsewhere (on Windows this keeps it from being deleted).
        StubbornWorkFile { "OpenInAnotherProgram",
                           [](const juce::File& work) -> std::shared_ptr<void> {
                               return std::make_shared<juce::FileInputStream>(work);
                           } },
        // Append-only: it can be neither deleted nor cut, only added to.
        StubbornWorkFile { "AppendOnly", testsupport::makeAppendOnly }),
    testsupport::ByName());

TEST_P(RefusedBeforeConversion, NothingIsConverted)
{
    const auto& row = GetParam();
    startConnected();
    expectAccepted(chooseFile(firmwareFile(0x40000)));
    workFile(workfiles::romFile).deleteFile();

    const auto chosen = row.prepare(picked);
    const bool dialog = choose(chosen);
    if (row.refused)
    {
        expectRefused(dialog, row.saying);
        EXPECT_FALSE(workFile(workfiles::romFile).exists());
    }
    else
    {
        expectAccepted(dialog);
        EXPECT_TRUE(workFile(workfiles::romFile).existsAsFile());
    }
    platform::setWorkDirectoryOverride(temp.getDirectory().getFullPathName());
}

INSTANTIATE_TEST_SUITE_P(
    PathsAndSizes, RefusedBeforeConversion,
    ::testing::Values(
        RefusalCase { "ChosenPathOf259", [](const juce::File& picked) { return chosenWithPathLength(picked, 259); },
                      false },
        RefusalCase { "ChosenPathOf260", [](const juce::File& picked) { return chosenWithPathLength(picked, 260); },
                      true, "The path of the selected file is too long: it has 260 characters" },
        // The directory, a separator and the longest work file's name ("qvd_read_version.bin"): every
        // work file must fit, not only "tmpwrite.bin", which the update writes later.
        RefusalCase { "LongestWorkPathOf259",
                      [](const juce::File& picked) { return withWorkDirectoryOfLength(picked, 259 - 1 - longestName); },
                      false },
        RefusalCase { "LongestWorkPathOf260",
                      [](const juce::File& picked) { return withWorkDirectoryOfLength(picked, 260 - 1 - longestName); },
                      true, "The path of the work directory is too long for its files: 260 characters with the longest" },
        RefusalCase { "ConvertedFilePathOf259",
                      [](const juce::File& picked) { return withWorkDirectoryOfLength(picked, 259 - 13); },
                      true, "The path of the work directory is too long for its files: 267 characters with the longest" },
        RefusalCase { "FileOf2GiB",
                      [](const juce::File& picked) {
                          // Sparse: nothing of it is ever read.
                          const auto file = picked.getChildFile("huge.bin");
                          file.create();
                          std::error_code error;
                          std::filesystem::resize_file(std::filesystem::path(file.getFullPathName().toWideCharPointer()),
                                                       0x80000000ULL, error);
                          EXPECT_FALSE(error) << error.message();
                          return file;
                      },
                      true }),
    testsupport::ByName());

// ---- A file larger than the flash ------------------------------------------------------------

// The update programs the file from the flash's start: a file that the device's flash cannot hold
// would be refused by the device only after the region and most of the flash had been erased.
// It is refused where a mismatch is, before anything is sent; a file as large as the flash is
// taken.
struct AgainstTheFlash
{
    const char* name;
    size_t size;
    bool chosenDuringTheReads; // decided when the identity reads end
    bool refused;
};

void PrintTo(const AgainstTheFlash& row, std::ostream* os) { *os << row.name; }

class FileAgainstTheFlash : public FirmwareFile, public ::testing::WithParamInterface<AgainstTheFlash>
{
};

TEST_P(FileAgainstTheFlash, AFileTheFlashCannotHoldIsRefusedBeforeAnythingIsSent)
{
    const auto& row = GetParam();
    const size_t flashSize = device->flashSize();
    const auto file = writePicked(firmwareFile(row.size));
    rejectionScreenshot = juce::String("file-larger-than-the-flash-") + row.name + ".png";
    bool refusalShown = false;
    if (row.chosenDuringTheReads)
    {
        holdIdentityReads();
        startTool();
        ASSERT_TRUE(waitForHeldRead());
        choose(file);
        // The dialog comes when the reads end, after the choice's own answer has gone: one answer
        // waits for it, and only one, so that two never race for the same window.
        testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
        ok.beforeAnswer = [&](juce::Component& window) {
            rejectionText = dialogText(window);
            testsupport::saveScreenshot(window, rejectionScreenshot);
        };
        releaseIdentityReads();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return idReadState == 0 && (! row.refused || ok.wasGiven()); }))
            << status() << "\n" << log();
        ASSERT_TRUE(testsupport::deliverPosted());
        refusalShown = ok.wasGiven();
    }
    else
    {
        startConnected();
        refusalShown = choose(file);
    }

    if (! row.refused)
    {
        expectAccepted(refusalShown);
        return;
    }
    EXPECT_TRUE(refusalShown);
    EXPECT_TRUE(rejectionText.contains("The selected file (" + juce::String((int64_t) row.size)
                                       + " bytes) is larger than the device's flash ("
                                       + juce::String((int64_t) flashSize) + " bytes)."))
        << rejectionText;
    EXPECT_EQ(tool->lblRomCheckResult->getText(), "The ROM is err.");
    EXPECT_FALSE(tool->ibExecute->isEnabled());
    EXPECT_FALSE(romAccepted);

    // A click that reaches the handler all the same sends nothing.
    const int framesBefore = device->receivedCount();
    EXPECT_FALSE(clickAsksTheQuestion());
    EXPECT_FALSE(tool->updateInProgress);
    EXPECT_EQ(device->receivedCount(), framesBefore);
    EXPECT_EQ(device->compareFlash(0, initialFlash), -1);
}

// The emulated flash holds 32 MiB, as the detected driver's map says.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FileAgainstTheFlash,
    ::testing::Values(AgainstTheFlash { "AsLargeAsTheFlash", 0x2000000, false, false },
                      AgainstTheFlash { "OneUnitMore", 0x2040000, false, true },
                      AgainstTheFlash { "OneUnitMoreChosenDuringTheReads", 0x2040000, true, true },
                      AgainstTheFlash { "FortyEightMiB", 0x3000000, false, true }),
    testsupport::ByName());
