// Job lists run by the queue against the emulated programmer through the in-memory ports: the
// flash detection over the driver catalogue, a program / read back / compare list checked on the
// emulated flash, and what each kind of job hands to the link, seen in the flash, the traffic
// and the log.
#include <gtest/gtest.h>

#include "devicelink/DriverCatalogue.h"
#include "emulator/EmulatedProgrammer.h"
#include "emulator/InMemoryMidi.h"
#include "emulator/ScanByHand.h"
#include "support/ByName.h"
#include "support/MessagePump.h"
#include "support/RecordingListener.h"
#include "support/TempDirectory.h"
#include "update/FlashJobQueue.h"
#include "update/WorkFiles.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{
using emulator::EmulatedProgrammer;
using Bytes = std::vector<uint8_t>;

constexpr int never = 3600 * 1000;
constexpr int patient = 250; // nine silent ticks: over two seconds, far above the emulator's replies
constexpr size_t chipSize = 1024 * 1024;
constexpr size_t sectorSize = 0x20000;
const char* const chipModel = "S29GL256_S";

Bytes pattern(size_t size)
{
    Bytes bytes(size);
    uint32_t x = 12345;
    for (auto& b : bytes)
    {
        x = x * 1103515245u + 12345u;
        b = (uint8_t) (x >> 16);
    }
    return bytes;
}

// Plays the main component's part in a job list: the next job on every success; on a failed
// flash test the next candidate's driver when one is left; any other failure ends the list.
class JobRunner : public testsupport::RecordingListener
{
public:
    void handleMessage(const juce::Message& message) override
    {
        RecordingListener::handleMessage(message);
        const auto& posted = messages.back();
        if (posted.code != MSG_JOB_FINISHED || queue == nullptr)
            return;

        const FlashJob* job = queue->getCurrentJob();
        const bool flashTest = job != nullptr && job->type == JOB_TEST_FLASH;
        if (posted.param1 == 0)
        {
            if (flashTest && stopAtPassedTest)
                finished = true;
            else if (queue->runNext() == 1)
                finished = true;
        }
        else if (flashTest && queue->nextIsSendDriver())
        {
            queue->runNext();
        }
        else
        {
            failed = finished = true;
        }
    }

    int finishedCount(int param1) const
    {
        int n = 0;
        for (const auto& m : messages)
            n += (m.code == MSG_JOB_FINISHED && m.param1 == param1) ? 1 : 0;
        return n;
    }

    FlashJobQueue* queue = nullptr;
    bool stopAtPassedTest = false;
    bool finished = false;
    bool failed = false;
};

class QueueWithProgrammer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EmulatedProgrammer::Config config;
        config.flashModel = model();
        config.flashSize = chipSize;
        device = std::make_unique<EmulatedProgrammer>(config);
        backend.addInput("QVD In");
        backend.addOutput("QVD Out");
        backend.wire(0, device.get(), 0);
        platform::setTickSource([] { return 5000u; });
        platform::setMessageBoxHandler([](const juce::String& text) { ADD_FAILURE() << text; });
        log.setEditor(&logView);

        queue = std::make_unique<FlashJobQueue>(&log, &runner);
        runner.queue = queue.get();
        queue->communication.setTimerPeriods({ never, patient, patient });
        connect();
    }

    void TearDown() override
    {
        queue.reset();
        log.setEditor(nullptr);
        platform::setTickSource(nullptr);
        platform::setMessageBoxHandler(nullptr);
    }

    virtual std::string model() const { return chipModel; }

    // The scan passes by hand (the scan timer never fires); then the link holds the ports.
    void connect()
    {
        queue->restartScan();
        ASSERT_TRUE(testmidi::finishScanByHand(queue->communication, backend));
        testsupport::deliverPosted();
        runner.messages.clear();
    }

    // Starts the list and pumps until the runner saw its end.
    void runList()
    {
        ASSERT_EQ(queue->runNext(), 0);
        ASSERT_TRUE(testsupport::pumpUntil([&] { return runner.finished; }));
        testsupport::deliverPosted();
    }

    juce::String logSoFar()
    {
        testsupport::deliverPosted();
        juce::String text;
        for (const auto& m : logView.messages)
            if (m.code == MSG_LOG_APPEND_TEXT)
                text << juce::String(m.text.c_str());
        return text;
    }

    void addWorkDriver() { queue->addSendDriverJob(driver.data(), (int) driver.size(), "Work", 0.0f, 100.0f); }

    const Bytes driver = emulator::buildDriverImage({ { 128, 8 } }, "QVD828", chipModel);
    testsupport::ScopedTempDirectory temp;
    std::unique_ptr<EmulatedProgrammer> device;
    testmidi::InMemoryBackend backend;
    testmidi::ScopedBackend scoped { backend };
    JobRunner runner;
    testsupport::RecordingListener logView;
    LogWriter log;
    std::unique_ptr<FlashJobQueue> queue;
};

// ---- Detection -------------------------------------------------------------------------------

// The emulated chip is the flash of the third catalogue entry, so the first two tests fail.
constexpr int answeringEntry = 2;

class DetectionWithProgrammer : public QueueWithProgrammer
{
protected:
    std::string model() const override { return catalogue[answeringEntry].flashName; }

    const DriverCatalogue catalogue;
};

TEST_F(DetectionWithProgrammer, TriesEachCatalogueEntryUntilItsFlashAnswers)
{
    ASSERT_GT(catalogue.size(), answeringEntry);
    for (int i = 0; i < answeringEntry; ++i)
        ASSERT_STRNE(catalogue[i].flashName, catalogue[answeringEntry].flashName);

    for (const auto& entry : catalogue)
    {
        queue->addSendDriverJob(entry.image, entry.size, entry.flashName, 0.0f, 100.0f);
        queue->addTestFlashJob(entry.mcuName, entry.flashName, entry.image, entry.size);
    }
    runner.stopAtPassedTest = true;
    runList();

    EXPECT_FALSE(runner.failed);
    const FlashJob* passed = queue->getCurrentJob();
    ASSERT_NE(passed, nullptr);
    const FlashDriverEntry& expected = catalogue[answeringEntry];
    EXPECT_EQ(passed->type, JOB_TEST_FLASH);
    EXPECT_STREQ(passed->flashName, expected.flashName);
    EXPECT_STREQ(passed->mcuName, expected.mcuName);
    EXPECT_EQ(passed->image, expected.image);
    EXPECT_EQ(passed->imageSize, expected.size);
    EXPECT_EQ(queue->getNextIndex(), 2 * answeringEntry + 2) << "the remaining candidates did not run";
    EXPECT_TRUE(queue->nextIsSendDriver());

    EXPECT_EQ(device->driverImage(), Bytes(expected.image, expected.image + expected.size));
    EXPECT_EQ(device->countReceived(emulator::CMD_TEST_FLASH), answeringEntry + 1);
    EXPECT_EQ(runner.finishedCount(1), answeringEntry);

    juce::String expectedLog;
    for (int i = 0; i <= answeringEntry; ++i)
        expectedLog << "Sending flash driver for \"" << catalogue[i].flashName << "\"...\nSend driver OK!\n"
                    << "Testing flash \"" << catalogue[i].flashName << "\"..." << (i < answeringEntry ? "Fail.\n" : "OK.\n");
    EXPECT_EQ(logSoFar(), expectedLog);
}

// ---- Program, read back, compare -------------------------------------------------------------

struct ProgramCase
{
    const char* name;
    bool words;
    int flashOffset; // as the jobs take it: words in word mode
    int readLength;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class ProgramAndVerify : public QueueWithProgrammer, public ::testing::WithParamInterface<ProgramCase>
{
};

TEST_P(ProgramAndVerify, ProgramsTheFileReadsItBackAndComparesIt)
{
    const ProgramCase& c = GetParam();
    constexpr size_t fileSize = 0x30000;
    constexpr size_t at = 0x20000; // the byte address both cases program
    const Bytes content = pattern(fileSize);
    const juce::File rom = temp.writeFile("tmpwrite.bin", content);
    const juce::String romPath = rom.getFullPathName();
    const juce::String readBack = workfiles::path(workfiles::readBackFile);
    device->fillFlash(0, chipSize, 0x00); // the program only clears bits: the erase must happen

    queue->setUseWordAddress(c.words);
    addWorkDriver();
    queue->addEraseForFileJob(romPath.toWideCharPointer(), 0, 0, c.flashOffset, 0, 0.0f, 30.0f);
    queue->addProgramFileJob(romPath.toWideCharPointer(), 0, 0, c.flashOffset, 0, 30.0f, 60.0f);
    queue->addReadToFileJob(readBack.toWideCharPointer(), 0, c.flashOffset, c.readLength, 60.0f, 90.0f);
    queue->addCompareJob(romPath.toWideCharPointer(), 0, readBack.toWideCharPointer());
    runList();

    EXPECT_FALSE(runner.failed);
    EXPECT_EQ(runner.finishedCount(0), 5);
    EXPECT_EQ(queue->getCurrentJob(), nullptr);
    EXPECT_EQ(device->flashBytes(at, fileSize), content);
    EXPECT_EQ(device->flashBytes(at + fileSize, 0x60000 - at - fileSize), Bytes(0x60000 - at - fileSize, 0xFF))
        << "the rest of the last sector is erased";
    EXPECT_EQ(device->flashBytes(0, at), Bytes(at, 0x00)) << "nothing before the range is touched";
    EXPECT_EQ(testsupport::readFileBytes(juce::File(readBack)), content);
    EXPECT_TRUE(logSoFar().endsWith("Start comparing...\n\nOK!\n"));
}

INSTANTIATE_TEST_SUITE_P(QueueWithProgrammer, ProgramAndVerify,
                         ::testing::Values(ProgramCase { "Bytes", false, 0x20000, 0x30000 },
                                           ProgramCase { "Words", true, 0x10000, 0x18000 }),
                         testsupport::ByName());

// ---- What each job hands to the link ---------------------------------------------------------

// The erase jobs, seen in which sectors of a zeroed flash come out erased.
struct EraseCase
{
    const char* name;
    bool region;
    bool words;
    int page, fileOffset, flashOffset, length;
    size_t erasedFrom, erasedTo; // chip offsets
};

void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class EraseJobs : public QueueWithProgrammer, public ::testing::WithParamInterface<EraseCase>
{
};

TEST_P(EraseJobs, EraseTheSectorsOfTheirArguments)
{
    const EraseCase& c = GetParam();
    const juce::String file = temp.writeFile("data.bin", pattern(0x60000)).getFullPathName();
    device->fillFlash(0, chipSize, 0x00);

    queue->setUseWordAddress(c.words);
    addWorkDriver();
    if (c.region)
        queue->addEraseRegionJob(9.0f, 18.0f);
    else
        queue->addEraseForFileJob(file.toWideCharPointer(), c.page, c.fileOffset, c.flashOffset, c.length, 0.0f, 100.0f);
    runList();

    EXPECT_FALSE(runner.failed);
    for (size_t sector = 0; sector < chipSize / sectorSize; ++sector)
    {
        const size_t start = sector * sectorSize;
        const bool erased = start >= c.erasedFrom && start < c.erasedTo;
        EXPECT_EQ(device->flashBytes(start, sectorSize), Bytes(sectorSize, erased ? 0xFF : 0x00)) << "sector " << sector;
    }
}

// Page 1 puts flash offset 0x40000 at chip offset 0x60000. With any two of fileOffset,
// flashOffset and length swapped, or the page lost, other sectors (or none) would be erased.
INSTANTIATE_TEST_SUITE_P(
    QueueWithProgrammer, EraseJobs,
    ::testing::Values(EraseCase { "ForFile", false, false, 1, 0x10000, 0x40000, 0x40000, 0x60000, 0xA0000 },
                      EraseCase { "FixedRegion", true, false, 0, 0, 0, 0, 0x40000, 0x60000 },
                      EraseCase { "FixedRegionTakesBytesInWordMode", true, true, 0, 0, 0, 0, 0x40000, 0x60000 }),
    testsupport::ByName());

TEST_F(QueueWithProgrammer, FlashTestJobsNameTheFlashAndSendIdZero)
{
    addWorkDriver();
    queue->addTestFlashJob("AN_MCU_NAME", chipModel, driver.data(), (int) driver.size());
    queue->addSaveIoJob();
    runList();

    EXPECT_FALSE(runner.failed);
    EXPECT_EQ(logSoFar(), "Sending flash driver for \"Work\"...\nSend driver OK!\n"
                          "Testing flash \"S29GL256_S\"...OK.\n"
                          "Testing flash \"Save_IO_Sta\"...OK.\n");
    int tests = 0;
    for (const auto& frame : device->received())
    {
        if (frame.size() > 7 && frame[5] == emulator::CMD_TEST_FLASH)
        {
            ++tests;
            EXPECT_EQ(Bytes(frame.begin() + 6, frame.end()), (Bytes { 0x00, 0x00, 0xF7 })) << "flash id 0";
        }
    }
    EXPECT_EQ(tests, 2);
}

// The one job type nothing in the tool queues: a driver read from a file.
TEST_F(QueueWithProgrammer, DriverFileJobDownloadsTheFileOrEndsTheList)
{
    const juce::File driverFile = temp.writeFile("driver.bin", driver);
    for (const bool present : { true, false })
    {
        SCOPED_TRACE(present ? "present" : "missing");
        queue->clear();
        runner.finished = runner.failed = false;
        logView.messages.clear();

        FlashJob job;
        job.type = JOB_SEND_DRIVER_FILE;
        const juce::String path = present ? driverFile.getFullPathName() : temp.getFile("none.bin").getFullPathName();
        ASSERT_EQ(platform::wcscpy_s(job.path, platform::maxPath, path.toWideCharPointer()), 0);
        std::strcpy(job.label, "FromFile");
        queue->addJob(job);
        runList();

        EXPECT_EQ(runner.failed, ! present);
        if (present)
        {
            EXPECT_EQ(device->driverImage(), driver);
            EXPECT_EQ(logSoFar(), "Sending flash driver for \"FromFile\"...\nSend driver OK!\n");
        }
        else
        {
            EXPECT_EQ(logSoFar(), "Can't open flash driver file.\n");
        }
    }
}
}
