// A long run: one process runs UPDATE after UPDATE in the tool's window against the emulated
// programmer, a third of them with a fault chosen at random (the device falls silent, answers
// status 2, sends reads with bad checksums or loses read packets, loses its power), each followed
// by the repair a user has: Execute again while it is offered, otherwise the tool closed and
// started again (with the device powered up again). Every sequence must end, the window must
// close after every one, the flash must be right after every completed UPDATE, and the heap must
// not grow from the tenth UPDATE to the last.
//
// QVD_LONG_RUN_UPDATES (default 50), QVD_LONG_RUN_LARGE_BYTES (size of the large files, default
// 0x80000) and QVD_LONG_RUN_SEED (default: the clock) set it up; the seed is printed.
#include "window/UserAtTheWindow.h"

#include "main/ToolFiles.h"
#include "support/MessagePump.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

using namespace windowtest;

namespace
{
const juce::String connectedText = "Device connected.";
const juce::String updatingText = "Updating....";
const juce::String completedText = "Update completed successfully.";

constexpr int smallFileBytes = 0x40000;
// An UPDATE that needs more attempts than this does not get repaired.
constexpr int maxAttempts = 4;
constexpr int sequenceGuardMs = 180000;
// Heap growth allowed per UPDATE from the tenth to the last (see the check at the end): 512 KiB
// over the forty of the default run.
constexpr size_t heapGrowthPerUpdate = 13 * 1024;

long long setting(const char* name, long long fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::strtoll(text, nullptr, 0) : fallback;
}

enum class Fault
{
    none,
    silence,
    status2,
    badChecksums,
    lostPackets,
    powerCut
};

const char* nameOf(Fault fault)
{
    switch (fault)
    {
        case Fault::none: return "none";
        case Fault::silence: return "silence";
        case Fault::status2: return "status 2";
        case Fault::badChecksums: return "bad checksums";
        case Fault::lostPackets: return "lost packets";
        case Fault::powerCut: return "power cut";
    }
    return "?";
}

class LongRun : public ::testing::Test
{
protected:
    // The tool started, connected and with the file chosen, as a user gets there.
    void startWithFile(const juce::File& file)
    {
        if (user.toolRunning())
            user.endTool();
        user.startTool();
        ASSERT_TRUE(user.waitForStatus(connectedText)) << user.status();
        ASSERT_TRUE(user.chooseFile(file));
        ASSERT_TRUE(user.tool().ibExecute->isEnabled()) << "the file was not taken";
    }

    // Arms the fault somewhere in the coming UPDATE; the positions span a whole UPDATE of that
    // size (frames counted on a clean one), so most faults strike.
    juce::String arm(Fault fault, int frames)
    {
        auto& device = user.device();
        const int at = device.receivedCount() + 1 + (int) (rng() % (unsigned) frames);
        switch (fault)
        {
            case Fault::none:
                return {};
            case Fault::silence:
                device.silenceFromFrame(at);
                return "from frame " + juce::String(at);
            case Fault::powerCut:
                device.powerCutAtFrame(at);
                return "at frame " + juce::String(at);
            case Fault::status2:
            {
                using Operation = emulator::EmulatedProgrammer::Operation;
                const Operation operations[] = { Operation::ProgramBlock, Operation::Erase, Operation::DriverBlock };
                const int spans[] = { 100, 4, 4 };
                const int which = (int) (rng() % 3);
                const int skip = (int) (rng() % (unsigned) spans[which]);
                device.failNext(operations[which], skip, 2);
                return juce::String(which == 0 ? "program block" : which == 1 ? "erase" : "driver block") + " after "
                       + juce::String(skip);
            }
            case Fault::badChecksums:
            {
                // Up to ten bad blocks in a row are read again; more fail the read.
                const int times = 1 + (int) (rng() % 12);
                device.corruptTrailer(times);
                return juce::String(times) + " blocks";
            }
            case Fault::lostPackets:
            {
                const int times = 1 + (int) (rng() % 12);
                device.dropPacket(0, times);
                return juce::String(times) + " blocks";
            }
        }
        return {};
    }

    // Clicks Execute, confirms, and waits until the sequence has ended as the user sees it: the
    // status no longer says "Updating...." and the bar has gone.
    bool runSequence()
    {
        if (! user.confirmUpdate({}))
            return false;
        return user.waitUntil([&] { return user.status() != updatingText && ! user.barShowing(); }, sequenceGuardMs);
    }

    testsupport::ScopedTempDirectory temp;
    UserAtTheWindow user { { temp.getFile("tmp"), true, true, "longrun_" } };
    std::mt19937 rng;
};
}

TEST_F(LongRun, UpdatesWithFaultsEndEveryTimeLeaveTheFlashRightAndDoNotGrowTheHeap)
{
    const int updates = (int) setting("QVD_LONG_RUN_UPDATES", 50);
    const int largeFileBytes = (int) setting("QVD_LONG_RUN_LARGE_BYTES", 0x80000);
    const auto seed = (uint32_t) setting("QVD_LONG_RUN_SEED", (long long) (juce::Time::currentTimeMillis() & 0x7FFFFFFF));
    ASSERT_GE(updates, 10);
    ASSERT_GT(largeFileBytes, smallFileBytes);
    std::cout << "[ long run ] " << updates << " updates, seed " << seed << " (QVD_LONG_RUN_SEED=" << seed
              << " repeats this run)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    rng.seed(seed);

    // A third of the UPDATEs get a fault.
    std::vector<Fault> faults((size_t) updates, Fault::none);
    for (int i = 0; i < updates / 3; ++i)
        faults[(size_t) i] = (Fault) (1 + rng() % 5);
    std::shuffle(faults.begin(), faults.end(), rng);

    auto& device = user.device();
    // The part of the flash that UPDATEs write, with the device's own data around the firmware.
    Bytes expected = device.flashBytes(0, juce::jmax(tooltest::deviceContentSize, (size_t) largeFileBytes));
    std::map<int, int> framesPerUpdate = { { smallFileBytes, 400 }, { largeFileBytes, 800 } };
    size_t heapAtTenth = 0, residentAtTenth = 0;
    int faultsThatStruck = 0, retries = 0, restarts = 0;
    const auto started = juce::Time::getMillisecondCounter();

    for (int n = 1; n <= updates; ++n)
    {
        const Fault fault = faults[(size_t) n - 1];
        // A quarter of the files are large; the two UPDATEs after which the heap is measured use
        // small ones, so that both moments hold the same buffers.
        const bool measured = n == 10 || n == updates;
        const int size = rng() % 4 == 0 && ! measured ? largeFileBytes : smallFileBytes;
        const auto picked = tooltest::firmwareFile((size_t) size, tooltest::identityA(), tooltest::identityB(),
                                                   (uint32_t) n + 1);
        const auto file = user.writePicked(picked, "update.bin");
        SCOPED_TRACE("update " + std::to_string(n) + " of " + std::to_string(size) + " bytes, fault "
                     + nameOf(fault) + ", seed " + std::to_string(seed));

        // After an UPDATE the tool offers neither "File..." nor "Execute": a user starts it again.
        startWithFile(file);
        if (HasFatalFailure())
            return;
        const auto detail = arm(fault, framesPerUpdate[size]);
        const int firstFrame = device.receivedCount();

        int attempt = 1;
        for (;; ++attempt)
        {
            ASSERT_TRUE(runSequence()) << "the sequence did not end: status \"" << user.status() << "\"";
            // The window can be closed now, whatever the outcome.
            const int quitRequests = user.quitRequests();
            user.clickCloseButton();
            ASSERT_EQ(user.quitRequests(), quitRequests + 1) << "the close button did nothing after the sequence";
            if (user.status() == completedText)
                break;
            ASSERT_LT(attempt, maxAttempts) << "still failing: " << user.status();

            // The repair: the device back on and quiet, then Execute again while the tool offers
            // it, or the tool started again when it says so.
            device.clearFaults();
            if (! device.isPoweredOn())
                device.powerOn();
            if (user.status().contains("Quit this tool") || ! user.tool().ibExecute->isEnabled())
            {
                ++restarts;
                startWithFile(file);
                if (HasFatalFailure())
                    return;
            }
            else
            {
                ++retries;
            }
        }

        if (attempt > 1)
            ++faultsThatStruck;
        else if (fault == Fault::none)
            framesPerUpdate[size] = device.receivedCount() - firstFrame;
        if (fault != Fault::none)
            std::cout << "[ long run ] update " << n << ": " << nameOf(fault) << " " << detail << ", "
                      << (attempt > 1 ? "repaired after " + std::to_string(attempt) + " attempts" : "no effect")
                      << std::endl;

        expected = flashAfterUpdate(expected, picked);
        const auto difference = device.compareFlash(0, expected);
        ASSERT_EQ(difference, -1) << "the flash is wrong at 0x" << std::hex << difference;

        // An armed fault that did not strike goes; the test side's records of the traffic too.
        device.clearFaults();
        device.clearTraffic();
        user.ports().clearMessagesSent();

        if (measured)
        {
            testsupport::pumpFor(100);
            fillTextLayoutCache();
            const auto heap = heapBytesInUse();
            const auto resident = residentBytes();
            std::cout << "[ long run ] after update " << n << ": heap in use " << heap << " bytes, resident "
                      << resident << " bytes" << std::endl;
            if (n == 10)
            {
                heapAtTenth = heap;
                residentAtTenth = resident;
            }
            else
            {
                RecordProperty("heap_growth", std::to_string((long long) heap - (long long) heapAtTenth));
                RecordProperty("resident_growth", std::to_string((long long) resident - (long long) residentAtTenth));
                // The bound: 13 KiB per UPDATE, 512 KiB over the forty of the default run. Xlib
                // takes some 3 KB for good at every window the tool makes and closes here (it
                // loads its error texts for the X errors a display without a window manager
                // answers; 140 KB for 50 windows, measured), and the tool starts once or twice per
                // UPDATE. The rest, some 8 KB per UPDATE, is still below what a leak of the
                // tool's own would take per UPDATE: a file buffer (256 KiB and more), the job list
                // (twenty jobs of over a KiB each), a read block (4 KiB) per job.
                const size_t bound = heapGrowthPerUpdate * (size_t) (updates - 10);
                EXPECT_LE(heap, heapAtTenth + bound)
                    << "the heap grew by " << (long long) heap - (long long) heapAtTenth << " bytes";
            }
        }
    }

    user.shot("after_the_last_update");
    std::cout << "[ long run ] " << updates << " updates in " << (juce::Time::getMillisecondCounter() - started)
              << " ms; " << faultsThatStruck << " faults struck, " << retries << " retries, " << restarts
              << " restarts after a failure" << std::endl;
}
