#pragma once
// The tool's main component against the emulated programmer, through the in-memory MIDI ports,
// in a temporary directory of its own, with the link's timers sped up. Beeps are recorded and
// message boxes fail the test. Header-only, so that every test binary that links the main
// component can use it.

#include "emulator/EmulatedProgrammer.h"
#include "emulator/InMemoryMidi.h"
#include "support/MessagePump.h"
#include "support/TempDirectory.h"
#include "ui/MainComponent.h"
#include "update/DeviceIdentity.h"
#include "update/RomFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tooltest
{
using Bytes = std::vector<uint8_t>;

// The device's identity as the tests put it into the emulated flash.
inline Bytes identityA() { return { 0x51, 0x56, 0x44, 0x38, 0x32, 0x38, 0x2D, 0x56, 0x32, 0x2E, 0x30, 0x33 }; }
inline Bytes identityB() { return { 0x4B, 0x52, 0x56, 0x4E, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07 }; }

// A firmware file as the user picks it: once converted, it holds the given identity at 0x1FFF4
// (and at 0x9E0000 when it reaches that far), the signature of a good update file, and a
// pattern elsewhere.
inline Bytes firmwareFile(size_t size, const Bytes& idA = identityA(), const Bytes& idB = identityB(),
                          uint32_t seed = 1)
{
    Bytes converted(size);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : converted)
    {
        x = x * 1103515245u + 12345u;
        b = (uint8_t) (x >> 16);
    }
    auto put = [&](size_t offset, const Bytes& bytes, size_t count) {
        for (size_t i = 0; i < count && offset + i < size; ++i)
            converted[offset + i] = bytes[i];
    };
    put(0, { 0x02 }, 1);
    put(0xFFF8, { 0x42, 0x44 }, 2);
    put((size_t) identityOffsetA, idA, idA.size());
    put((size_t) identityOffsetB, idB, (size_t) identityLengthB);

    Bytes picked(converted);
    transformRomBytes(picked.data(), picked.size());
    return picked;
}

// The file as the tool converts it (what the flash holds after an update).
inline Bytes converted(Bytes picked)
{
    transformRomBytes(picked.data(), picked.size());
    return picked;
}

struct Beep
{
    unsigned frequency;
    unsigned durationMs;
    bool operator==(const Beep& other) const { return frequency == other.frequency && durationMs == other.durationMs; }
};

class ToolWithDevice : public ::testing::Test
{
protected:
    // The link's periods in the tests: the scan is quick, and a silent device is noticed after
    // nine ticks, far above what the emulated programmer takes to answer.
    static LinkTimerPeriods fastPeriods() { return { 5, 60, 30 }; }

    virtual emulator::EmulatedProgrammer::Config deviceConfig() const
    {
        emulator::EmulatedProgrammer::Config config;
        config.flashModel = "S29GL256_S";
        config.flashSize = 32u * 1024 * 1024;
        return config;
    }

    void SetUp() override
    {
        device = std::make_unique<emulator::EmulatedProgrammer>(deviceConfig());
        device->setFlashBytes((size_t) identityOffsetA, identityA());
        device->setFlashBytes((size_t) identityOffsetB, identityB());
        backend.addInput("QVD Programmer In");
        backend.addOutput("QVD Programmer Out");
        backend.wire(0, device.get(), 0);

        savedPeriods = Communication::getDefaultTimerPeriods();
        Communication::setDefaultTimerPeriods(fastPeriods());
        platform::setBeepObserver([this](unsigned frequency, unsigned duration) {
            const std::lock_guard<std::mutex> lock(beepMutex);
            beeps.push_back({ frequency, duration });
        });
        platform::setMessageBoxHandler([](const juce::String& text) { ADD_FAILURE() << "message box: " << text; });
    }

    void TearDown() override
    {
        tool.reset();
        backend.waitUntilIdle();
        Communication::setDefaultTimerPeriods(savedPeriods);
        platform::setBeepObserver(nullptr);
        platform::setMessageBoxHandler(nullptr);
    }

    void startTool() { tool = std::make_unique<MainComponent>(); }

    // Starts the tool and waits until the device is found, its flash detected and both identity
    // blocks read.
    void startConnected()
    {
        startTool();
        ASSERT_TRUE(waitForStatus("Device connected.")) << "status: " << status();
        ASSERT_EQ(idReadState, 0);
    }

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

    std::vector<Beep> takeBeeps()
    {
        const std::lock_guard<std::mutex> lock(beepMutex);
        return std::exchange(beeps, {});
    }

    testsupport::ScopedTempDirectory temp;
    testmidi::InMemoryBackend backend;
    testmidi::ScopedBackend scopedBackend { backend };
    std::unique_ptr<emulator::EmulatedProgrammer> device;
    std::unique_ptr<MainComponent> tool;

private:
    LinkTimerPeriods savedPeriods;
    std::mutex beepMutex;
    std::vector<Beep> beeps;
};
}
