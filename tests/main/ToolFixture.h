#pragma once
// The tool's main component against the emulated programmer, through the in-memory MIDI ports,
// in a work directory of its own, with the link's timers sped up. Beeps are recorded and
// message boxes fail the test. The main component is watched: every message it handles is seen,
// so a test knows which job of a sequence runs, where each job's traffic starts on the device,
// and what the progress bar showed at every progress report. Header-only, so that every test
// binary that links the main component can use it.

#include "emulator/EmulatedProgrammer.h"
#include "emulator/InMemoryMidi.h"
#include "main/ToolFiles.h"
#include "main/ToolShared.h"
#include "support/FileChooserAnswer.h"
#include "support/MessagePump.h"
#include "support/ModalAnswer.h"
#include "support/RecordingListener.h"
#include "support/Screenshots.h"
#include "support/TempDirectory.h"
#include "ui/MainComponent.h"
#include "update/DeviceIdentity.h"
#include "update/RomFile.h"
#include "update/WorkFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace tooltest
{
// What the progress bar held after one MSG_PROGRESS, and which job of the sequence sent it.
struct ProgressSample
{
    int job;
    int phase;
    double value;
    double low;
    double high;
};

// The main component with a look at every message it handles, before and after it does.
class ObservedMainComponent : public MainComponent
{
public:
    std::function<void(const CCustomMessage&)> before;
    // The payload is gone by then: codes and parameters only.
    std::function<void(const CCustomMessage&)> after;

    void handleMessage(const juce::Message& message) override
    {
        const auto* custom = dynamic_cast<const CCustomMessage*>(&message);
        if (custom != nullptr && before)
            before(*custom);
        MainComponent::handleMessage(message);
        if (custom != nullptr && after)
            after(*custom);
    }
};

class ToolWithDevice : public ::testing::Test
{
protected:
    // The link's periods in the tests: the scan is quick, and a silent device is noticed after
    // nine ticks, far above what the emulated programmer takes to answer.
    static LinkTimerPeriods fastPeriods() { return { 5, 60, 30 }; }

    virtual emulator::EmulatedProgrammer::Config deviceConfig() const { return tooltest::deviceConfig(); }

    // False: the ports are there, but nothing answers behind them.
    virtual bool deviceAttached() const { return true; }

    void SetUp() override
    {
        backend.addInput("QVD Programmer In");
        backend.addOutput("QVD Programmer Out");
        replaceDevice();
        picked.createDirectory();

        savedPeriods = Communication::getDefaultTimerPeriods();
        Communication::setDefaultTimerPeriods(fastPeriods());
    }

    void TearDown() override
    {
        destroyTool();
        backend.wire(0, nullptr, 0);
        Communication::setDefaultTimerPeriods(savedPeriods);
    }

    // A new device with what a device holds before any update (its first MiB, the identity).
    void replaceDevice()
    {
        backend.wire(0, nullptr, 0);
        backend.waitUntilIdle();
        device = std::make_unique<emulator::EmulatedProgrammer>(deviceConfig());
        fillAsDelivered(*device);
        initialFlash = device->flashBytes(0, device->flashSize());
        if (deviceAttached())
            backend.wire(0, device.get(), 0);
    }

    // ---- The tool ----------------------------------------------------------------------------

    void startTool()
    {
        auto observed = std::make_unique<ObservedMainComponent>();
        observed->before = [this](const CCustomMessage& message) { beforeMessage(message); };
        observed->after = [this](const CCustomMessage& message) { afterMessage(message); };
        tool = std::move(observed);
    }

    // Starts the tool and waits until the device is found, its flash detected and both identity
    // blocks read.
    void startConnected()
    {
        startTool();
        ASSERT_TRUE(waitForStatus("Device connected.")) << "status: " << status() << "\n" << log();
        ASSERT_EQ(idReadState, 0);
    }

    // The tool goes as when the user quits it (or it is killed): the link stops, nothing more is
    // sent. Whatever the device was sent still reaches it.
    void destroyTool()
    {
        tool.reset();
        backend.waitUntilIdle();
    }

    // Holds the identity reads: the device stays silent from its next read request on, while
    // the link retries for a few seconds; releasing lets the next retry through.
    void holdIdentityReads()
    {
        readsBeforeHold = device->countReceived(emulator::CMD_SET_ADDRESS);
        device->silenceFromNext(emulator::CMD_SET_ADDRESS);
    }

    bool waitForHeldRead()
    {
        return testsupport::pumpUntil([&] {
            return idReadState == 1 && tool->ibFile->isEnabled()
                   && device->countReceived(emulator::CMD_SET_ADDRESS) > readsBeforeHold;
        });
    }

    void releaseIdentityReads() { device->setSilent(false); }

    juce::String status() const { return tool->lblStatus->getText(); }
    juce::String log() const { return tool->logEditor->getText(); }

    bool waitForStatus(const juce::String& text, int timeoutMs = 30000)
    {
        return testsupport::pumpUntil([&] { return status() == text; }, timeoutMs);
    }

    // Pumps until the running sequence has ended (the update flag is down and no job runs).
    bool waitUntilIdle(int timeoutMs = 60000)
    {
        return testsupport::pumpUntil(
            [&] { return ! tool->updateInProgress && tool->jobQueue.getCurrentJob() == nullptr; }, timeoutMs);
    }

    // The controls that the end of an operation gives back (and the UPDATE takes away).
    bool controlsOn() const
    {
        return tool->btnRead->isEnabled() && tool->cbMcu->isEnabled() && tool->dbConnectStatus->isEnabled()
               && tool->cbPreset->isEnabled() && tool->btnAdd->isEnabled() && tool->btnDelete->isEnabled();
    }

    // The enabled state of every control that setControlsEnabled switches, Execute first.
    std::vector<bool> controlStates() const
    {
        std::vector<bool> states { tool->ibExecute->isEnabled() };
        for (const auto* control : operationControls(*tool))
            states.push_back(control->isEnabled());
        return states;
    }

    std::vector<Tone> takeTones() { return tones.take(); }

    // ---- The firmware file -------------------------------------------------------------------

    // Writes the file the user picks; outside the work directory's own files.
    juce::File writePicked(const Bytes& bytes, const juce::String& name = "firmware.bin") const
    {
        return testsupport::writeFileBytes(picked.getChildFile(name), bytes);
    }

    // Clicks "File..." and picks the file; the "not supported" dialog, if it comes, is answered
    // OK. True when it came.
    bool choose(const juce::File& file)
    {
        testsupport::ModalAnswer ok(testsupport::clickButton("OK"), "Message");
        ok.beforeAnswer = [this](juce::Component& window) {
            rejectionText = dialogText(window);
            if (rejectionScreenshot.isNotEmpty())
                testsupport::saveScreenshot(window, rejectionScreenshot);
        };
        testsupport::ScopedFileChooserAnswer chooser(file);
        tool->ibFile->triggerClick();
        EXPECT_TRUE(testsupport::deliverPosted());
        return ok.wasGiven();
    }

    bool chooseFile(const Bytes& bytes, const juce::String& name = "firmware.bin")
    {
        return choose(writePicked(bytes, name));
    }

    // The texts of the labels inside a dialog.
    static juce::String dialogText(juce::Component& root)
    {
        juce::String text;
        if (auto* label = dynamic_cast<juce::Label*>(&root))
            text << label->getText() << "\n";
        for (auto* child : root.getChildren())
            text << dialogText(*child);
        return text;
    }

    // ---- The UPDATE --------------------------------------------------------------------------

    // Clicks Execute and answers the confirmation with `action`. Starts watching the sequence.
    bool clickExecute(testsupport::ModalAction action)
    {
        testsupport::ModalAnswer answer(std::move(action), "Confirmation");
        jobStartFrames.assign(1, device->receivedCount());
        progress.clear();
        windows.clear();
        failedJob = -1;
        failureReason = -1;
        watching = true;
        tool->ibExecute->triggerClick();
        return testsupport::pumpUntil([&] { return answer.wasGiven(); });
    }

    void confirmUpdate() { ASSERT_TRUE(clickExecute(testsupport::clickButton("YES"))); }

    // Clicks Execute through its handler, as a click does whatever the button shows, and tells
    // whether the confirmation came (it is answered NO).
    bool clickAsksTheQuestion()
    {
        testsupport::ModalAnswer no(testsupport::clickButton("NO"), "Confirmation");
        tool->buttonClicked(tool->ibExecute.get());
        EXPECT_TRUE(testsupport::deliverPosted());
        return no.wasGiven();
    }

    // Picks the file, confirms the UPDATE and waits for the sequence to end. True when the tool
    // said it completed.
    bool runUpdate(const Bytes& bytes)
    {
        if (chooseFile(bytes) || ! tool->ibExecute->isEnabled())
        {
            ADD_FAILURE() << "the file was not accepted: " << tool->lblRomCheckResult->getText() << "\n" << log();
            return false;
        }
        confirmUpdate();
        EXPECT_TRUE(waitUntilIdle()) << status();
        return status() == "Update completed successfully.";
    }

    // The whole flash as a clean update of the picked file leaves it: the converted file from
    // offset 0, everything else as the device had it (the region at 0x40000 included, which a
    // small file does not cover).
    ::testing::AssertionResult flashAsAfterCleanUpdate(const Bytes& bytes) const
    {
        const long long difference = device->compareFlash(0, flashAfterUpdate(initialFlash, bytes));
        if (difference < 0)
            return ::testing::AssertionSuccess();
        // AssertionResult streams each value on its own: the hexadecimal text is made here.
        std::ostringstream at;
        at << std::hex << difference;
        return ::testing::AssertionFailure() << "the flash differs from a clean update's at 0x" << at.str();
    }

    // The names of the files the tool left in its work directory (the picked files, and the lock
    // the running copy keeps on the directory, aside).
    juce::StringArray filesLeft() const
    {
        juce::StringArray names;
        for (const auto& entry : temp.getDirectory().findChildFiles(juce::File::findFilesAndDirectories, false))
            if (entry != picked && entry.getFileName() != platform::toString(platform::workDirectoryLockName))
                names.add(entry.getFileName());
        names.sort(false);
        return names;
    }

    juce::File workFile(const wchar_t* name) const { return juce::File(workfiles::path(name)); }

    // What a small update of the device connected now leaves when it is interrupted right after
    // it made its lock: the lock, the region (still the device's own) as its backup, and the
    // record of the device's identity.
    void leaveLockOfThisDevice() const
    {
        workFile(workfiles::lockFile).replaceWithText("QVD backup lock!");
        testsupport::writeFileBytes(workFile(workfiles::backupFile), device->flashBytes(0x40000, 0x20000));
        Bytes record = identityA();
        const auto blockB = identityB();
        record.insert(record.end(), blockB.begin(), blockB.end());
        record.push_back((uint8_t) workfiles::RecordedBranch::smallFile);
        testsupport::writeFileBytes(workFile(workfiles::identityFile), record);
    }

    // The number of frames the device received in each job of the watched sequence; the last
    // job started is counted up to now.
    std::vector<int> framesPerJob() const
    {
        std::vector<int> counts;
        for (size_t i = 0; i < jobStartFrames.size(); ++i)
        {
            const int end = i + 1 < jobStartFrames.size() ? jobStartFrames[i + 1] : device->receivedCount();
            counts.push_back(end - jobStartFrames[i]);
        }
        return counts;
    }

    RecordedTones tones;
    testsupport::ScopedTempDirectory temp;
    const juce::File picked = temp.getFile("picked");
    testmidi::InMemoryBackend backend;
    testmidi::ScopedBackend scopedBackend { backend };
    std::unique_ptr<emulator::EmulatedProgrammer> device;
    std::unique_ptr<ObservedMainComponent> tool;
    Bytes initialFlash;

    // The watched sequence (from the click on Execute on).
    bool watching = false;
    // Frames the device had received when each job started (0-based job index).
    std::vector<int> jobStartFrames;
    std::vector<ProgressSample> progress;
    // The window each job announced, as sent (tenths of a percent); -1 for none.
    std::vector<std::pair<int, int>> windows;
    int failedJob = -1;
    int failureReason = -1;
    juce::String rejectionText;
    // When set, the "not supported" dialog is saved under this name before it is answered.
    juce::String rejectionScreenshot;

private:
    int readsBeforeHold = 0;

    int currentJobIndex() const { return tool->jobQueue.getNextIndex() - 1; }

    void beforeMessage(const CCustomMessage& message)
    {
        if (! watching || message.code != MSG_JOB_FINISHED)
            return;
        if (message.param1 == 0 && tool->jobQueue.getCurrentJob() != nullptr)
        {
            // The job that runNext starts now begins with the device's next frame.
            const size_t next = (size_t) tool->jobQueue.getNextIndex();
            if (next < tool->jobQueue.getJobs().size())
            {
                jobStartFrames.resize(next + 1, -1);
                jobStartFrames[next] = device->receivedCount();
            }
        }
        else if (message.param1 != 0 && failureReason < 0)
        {
            // -1 when the list failed before its first job started.
            failedJob = currentJobIndex();
            failureReason = message.param2;
        }
    }

    void afterMessage(const CCustomMessage& message)
    {
        if (! watching || message.code != MSG_PROGRESS || tool->jobQueue.getCurrentJob() == nullptr)
            return;
        const int job = currentJobIndex();
        if (message.param1 == PROGRESS_WINDOW)
        {
            windows.resize((size_t) job + 1, { -1, -1 });
            windows[(size_t) job] = { message.param2, message.param3 };
        }
        progress.push_back({ job, message.param1, tool->progressValue.load(), tool->progressWindowLow,
                             tool->progressWindowHigh });
    }

    LinkTimerPeriods savedPeriods;
};
}
