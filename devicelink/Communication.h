#pragma once
// The tool's one link to the programmer: finds it among the MIDI ports, frames every command as
// System Exclusive, runs the flash operations block by block with their time-outs and retries,
// runs the file operations of the update, and reports through posted CCustomMessage objects and
// log lines only.

#include "devicelink/CustomMessage.h"
#include "devicelink/LogWriter.h"
#include "platform/Platform.h"
#include "platform/MidiPorts.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdio>
#include <memory>

// The running operation (Communication::operation).
enum OperationCode
{
    OP_IDLE = -1,
    OP_SEND_DRIVER = 0,
    OP_TEST_FLASH = 1,
    OP_ERASE = 2,
    OP_PROGRAM = 3,
    OP_READ = 5
};

// One flash sector, in bytes, counted from the start of the flash chip.
struct SectorEntry
{
    int32_t offset;
    int32_t size;
};

// Timer periods of the link. The tool always uses the defaults; tests shorten them so that the
// scan and every time-out path run in little time.
struct LinkTimerPeriods
{
    int scanMs = 1000;
    int transferMs = 500;
    int readMs = 80;
};

class Communication : public midiports::InputCallback, public juce::Timer
{
public:
    Communication();
    ~Communication() override;

    // Before the ports open: the input thread posts to the listener from then on.
    void setListener(juce::MessageListener* l)
    {
        prepareForPostsFromAnyThread(l);
        listener = l;
    }
    void setLogWriter(LogWriter* w) { logWriter = w; }
    void setUseWordAddress(bool useWords) { useWordAddress = useWords; }
    void setTimerPeriods(const LinkTimerPeriods& periods) { timerPeriods = periods; }
    // The periods every link built afterwards starts with. Tests shorten them for links they do
    // not build themselves (the one inside a main component); message thread only.
    static void setDefaultTimerPeriods(const LinkTimerPeriods& periods);
    static LinkTimerPeriods getDefaultTimerPeriods();

    // Stops the timer and closes every port, waiting for a running input callback: afterwards no
    // other thread runs the link's code, so its listener and log writer may go. Message thread;
    // the destructor does the same.
    void shutDown();

    // ---- Discovery and lifetime ----
    void restartScan();
    void scanDevices();
    void closeScannedPorts();

    // ---- MIDI input thread and timer ----
    void handleIncomingMidiMessage(midiports::MidiInputPort* source, const juce::MidiMessage& message) override;
    void timerCallback() override;

    // ---- Transfers ----
    void sendBlock();
    void beginWrite(const uint8_t* data, int byteAddress, int length, bool toFlash);
    void requestRead(int byteAddress);
    void postProgress(int phase, int done, int total);
    void onReadPacket(const uint8_t* sysexData, int sysexSize);
    void onReadBlockComplete();
    void onDeviceStatus(int status);
    int unitsToBytes(int value) const { return useWordAddress ? value * 2 : value; }
    void restartRead();

    // ---- Flash operations ----
    void sendFlashDriver(const uint8_t* image, int size, const char* label, float fromPercent, float toPercent);
    void sendFlashDriverFile(const wchar_t* path, const char* label);
    void testFlash(int flashId, const char* label);
    void eraseForProgram(juce::String file, int page, int flashOffset, int length, int fileOffset,
                         float fromPercent, float toPercent);
    bool eraseNextSector();
    void programFile(juce::String file, int page, int fileOffset, int flashOffset, int length,
                     float fromPercent, float toPercent);
    void programFromMemory(const uint8_t* data, int page, int flashOffset, int length,
                           float fromPercent, float toPercent);
    void readToFile(juce::String file, int page, int flashOffset, int length, float fromPercent, float toPercent);

    // ---- File operations of the update ----
    // With exactLength not 0, both the part of source from offset and other must hold exactly
    // that many bytes: a copy of the device's own region passes only whole.
    void compareFiles(juce::String source, int offset, juce::String other, int exactLength = 0);
    void lockFile(const wchar_t* path, int mode);
    // Reads the firmware identity of the file and posts it as MSG_FIRMWARE_ID_READ.
    void postFirmwareId(const wchar_t* path);

    // Why the last operation that failed on a file did, for the user: what could not be done,
    // the file and the system's reason (platform::describe); empty when the last failure was
    // not a file's. Taken once: the next call returns empty until a file fails again.
    juce::String takeFileProblem();

    // ---- Fields (names as the rest of the tool knows them) ----
    bool fullSpeedMode = false;
    juce::MessageListener* listener = nullptr;
    LogWriter* logWriter = nullptr;
    std::unique_ptr<midiports::MidiInputPort> chosenInput;
    std::unique_ptr<midiports::MidiOutputPort> chosenOutput;
    std::unique_ptr<std::unique_ptr<midiports::MidiInputPort>[]> scannedInputs;
    std::unique_ptr<std::unique_ptr<midiports::MidiOutputPort>[]> scannedOutputs;
    std::unique_ptr<SectorEntry[]> sectorTable;
    uint8_t blockBuffer[4100];
    uint8_t frameBuffer[8192];
    std::unique_ptr<uint8_t[]> programData;
    int programDataSize = 0;
    std::unique_ptr<uint8_t[]> driverImage;
    const uint8_t* sendData = nullptr;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    uint64_t operationStartTick = 0;
    uint64_t phaseStartTick = 0;
    int32_t page = 0;
    int32_t flashOffset = 0;
    int32_t length = 0;
    int32_t fileOffset = 0;
    int32_t baseAddress = 0;
    bool useWordAddress = false;
    int32_t operation = OP_IDLE;
    int32_t sectorCount = 0;
    int32_t programLength = 0;
    int32_t firstSector = 0;
    int32_t endSector = 0;
    int32_t nextSector = 0;
    int32_t silentTicks = 0;
    int32_t transferLength = 0;
    int32_t transferPosition = 0;
    bool sendingBlocks = false;
    // An operation has started and has neither completed nor been aborted: only then does a
    // status reply of the device belong to anything.
    bool operationRunning = false;
    bool deviceFound = false;
    // A second programmer answered in this pass after the pair was chosen: the pass ends with
    // nothing connected.
    bool multipleDevices = false;
    int32_t scanAttempts = 0;
    FILE* readFile = nullptr;
    juce::String readFilePath;
    int32_t unpackPosition = 0;
    int32_t readRetries = 0;
    // Re-requests of the current read block after a checksum mismatch, 0 to maxRetries.
    int32_t checksumRetries = 0;
    // "Time out, retry..." was logged and its line is not ended yet.
    bool retryLineOpen = false;

    // Read answers carry no address: an answer that comes after the time-out would be taken for
    // the block asked for next. After a time-out the link asks nothing until the line has been
    // quiet for quietTicks ticks, and drops whatever arrives meanwhile; then it asks again for
    // the block that timed out, which its late answer can no longer be taken for.
    bool awaitingQuiet = false;
    // Ticks of the running wait for quiet, with traffic or without.
    int32_t quietWaitTicks = 0;
    // A read timed out: a late answer may still be on its way when it ends, so the next read
    // waits for quiet too before its first request.
    bool quietBeforeNextRead = false;
    bool scanning = false;
    bool deviceAnswered = false;

    LinkTimerPeriods timerPeriods = getDefaultTimerPeriods();

    // Retries of one read block, for silence and for checksum mismatches alike.
    static constexpr int maxRetries = 10;
    // Silent ticks that make a time-out, and as many of quiet before the link asks again.
    static constexpr int timeOutTicks = 9;
    static constexpr int quietTicks = timeOutTicks;
    // A wait for quiet that a device keeps filling ends the read as a failure after this many
    // ticks (JOB_FAIL_KEEPS_SENDING), so that an update never waits for ever.
    static constexpr int quietWaitLimit = 50;

private:
    // Serialises the MIDI input thread, the timer and every operation start over the fields and
    // buffers above. Recursive, so operations may call each other; the "No out device" box is
    // shown only once the outermost holder has let go, because a modal loop must not run while
    // the input thread waits for the lock.
    class LinkLock;

    void post(int code, int param1 = 0, int param2 = 0, int param3 = 0);
    // A log line through the log writer, when one is set.
    void log(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void sendFrame(int size);
    void loadBlock();
    void onStatusReply(int status);
    void onIdentifyReply(midiports::MidiInputPort* source, const uint8_t* message, int size);
    void scanStep();
    // Closes the chosen pair, the input first: the close of a vanished device's output may hold
    // that device's lock in the kernel while it waits out its drain. Message thread.
    static void closePair(std::unique_ptr<midiports::MidiInputPort> input, std::unique_ptr<midiports::MidiOutputPort> output);
    // Closes what the scan pass holds; with noteStalls, an output whose close had to drop what it
    // held is not pinged again in this scan.
    void closeScannedPorts(bool noteStalls);
    // The discovery's own log lines, each at most once per scan (message thread).
    void logOncePerScan(const juce::String& line);
    void noteOpenFailure(const char* kind, int index, const juce::String& name, const juce::String& whyNot);
    // An output (by its index in the pass's listing) that did not take its ping, or held it past
    // its allowance, would cost that allowance at every pass: it is not pinged again until the
    // next scan, and the log says so once.
    void noteStalledOutput(int index);
    bool isStalledOutput(const juce::String& identifier) const { return stalledOutputs.contains(identifier); }
    // Ends the operation, refused or aborted, as a failure: MSG_OPERATION_STATE (1, 0) first when
    // asked, then MSG_JOB_FINISHED (1, reason), so that a job sequence never waits for ever.
    void endWithFailure(bool postOperationState, int reason = JOB_FAIL_NONE);
    void endOperation();
    void logElapsed(const char* label, uint32_t ms);
    // The flash test's verdict, completing its "Testing flash" line.
    void logVerdict(uint32_t colour, const char* text);
    bool pathTooLong(const juce::String& path);
    // Keeps why a file failed for takeFileProblem(); the log lines stay the operations' own.
    void noteFileProblem(const juce::String& what, const platform::FileProblem& problem);
    juce::String fileProblem;
    // Reads the file to program into programData; false, with the reason logged, when the path
    // is too long or the file cannot be read.
    bool loadProgramData(const juce::String& file);
    void startRead(bool announceStart);
    // After a read's time-out, or before a read's first request: nothing is asked, and whatever
    // arrives is dropped, until the line has been quiet long enough.
    void beginQuietWait();
    void onQuietTick();
    // Writes count bytes of the block buffer to the read file (and closes it after the last
    // block); on failure ends the read as a failure and returns false.
    bool writeReadData(int count, bool lastBlock);
    int readBlockSize() const { return fullSpeedMode ? 4100 : 4096; }
    // The byte address of the read block at transferPosition. A page and offset far beyond the
    // wire's reach wrap, as the 28-bit word address does anyway, instead of overflowing.
    int32_t readBlockAddress() const { return (int32_t) ((uint32_t) baseAddress + (uint32_t) transferPosition); }
    // A download runs and the block sent last is not its last one.
    bool blocksRemain() const { return sendingBlocks && transferPosition + 4096 < transferLength; }
    int64_t flashEnd() const;

    juce::CriticalSection lock;
    int lockDepth = 0;
    bool noOutputBoxPending = false;

    // Discovery, message thread only: the outputs of the running pass by their index in its
    // listing, the lines logged and the stalled outputs (by identifier) since the scan began.
    juce::StringArray passOutputIds;
    juce::StringArray passOutputNames;
    juce::StringArray linesThisScan;
    juce::StringArray stalledOutputs;
    // The index of the chosen output in the pass's listing (guarded by the lock).
    int chosenOutputIndex = -1;

    JUCE_DECLARE_NON_COPYABLE(Communication)
};
