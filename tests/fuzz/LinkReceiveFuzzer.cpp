// libFuzzer target: arbitrary MIDI messages and timer ticks into the link's receive path, in each
// state an operation can leave it in. The state is set up from the first input bytes through the
// link's own operations and public fields, on the in-memory ports with nothing wired behind them,
// so the input alone plays the device and every run is repeatable. The rest of the input is cut
// into messages: System Exclusive of any length and content, well-formed device frames, and
// channel or system messages, with timer ticks and new operations in between.
//
// Besides the sanitizers, each step checks what the link must keep true: the unpack position
// inside the block buffer, the retry counts within their bound, no more bytes in the read file
// than the read asked for. The block unpacker also runs on every read packet into a buffer of
// exactly the block's size, so that AddressSanitizer sees a write past it.
#include "LinkFuzzInput.h"

#include "devicelink/Communication.h"
#include "devicelink/DeviceFrame.h"
#include "devicelink/LogWriter.h"
#include "emulator/DeviceProtocol.h"
#include "emulator/InMemoryMidi.h"
#include "platform/Platform.h"

#include <juce_events/juce_events.h>

#include <cstring>
#include <iterator>
#include <memory>

using namespace linkfuzz;

namespace
{
// Port listing of the in-memory backend: the programmer's pair, another device, and the ports
// the discovery leaves alone.
enum InputIndex
{
    qvdIn,
    otherIn,
    excludedIn
};
enum OutputIndex
{
    otherOut,
    excludedOut,
    qvdOut
};

// Takes every message the link and its log writer post, and frees the text payloads as the log
// view would. A payload of any other kind is a fault: nothing of the receive path posts one.
class Receiver : public juce::MessageListener
{
public:
    void handleMessage(const juce::Message& message) override
    {
        const auto* posted = dynamic_cast<const CCustomMessage*>(&message);
        if (posted == nullptr)
        {
            markerSeen = true;
            return;
        }
        if (posted->payload == nullptr)
            return;
        FUZZ_CHECK(posted->code == MSG_LOG_APPEND_TEXT || posted->code == MSG_LOG_SET_FONT_NAME);
        delete[] static_cast<wchar_t*>(posted->payload);
    }

    // Delivers everything posted so far. The loop hands the whole queue over in one call once
    // the marker is in it, so this never waits for the loop's idle sleep.
    void deliverPosted()
    {
        markerSeen = false;
        postMessage(new juce::Message());
        while (! markerSeen)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(0);
    }

private:
    bool markerSeen = false;
};

class Stranger : public midiports::InputCallback
{
public:
    void handleIncomingMidiMessage(midiports::MidiInputPort*, const juce::MidiMessage&) override {}
};

// Made once per process: JUCE, the ports, the files the operations use.
struct Environment
{
    Environment()
    {
        juce::MessageManager::getInstance();
        backend.addInput("QVD In");
        backend.addInput("Other In");
        backend.addInput("Creative Sound Blaster In");
        backend.addOutput("Other Out");
        backend.addOutput("Creative Sound Blaster Out");
        backend.addOutput("QVD Out");
        midiports::setCurrent(&backend);
        stranger = backend.openInput(backend.getAvailableInputs()[otherIn].identifier, &strangerCallback);

        platform::setTickSource([] { return 5000u; });
        platform::setMessageBoxHandler([](const juce::String&) {});

        directory = juce::File::getSpecialLocation(juce::File::tempDirectory)
                        .getChildFile("qvd-link-fuzz-" + juce::Uuid().toString());
        directory.createDirectory();
        Bytes program(10000);
        for (size_t i = 0; i < program.size(); ++i)
            program[i] = (uint8_t) (i * 7 + 3);
        programFile = directory.getChildFile("program.bin");
        programFile.replaceWithData(program.data(), program.size());
        emptyFile = directory.getChildFile("empty.bin");
        emptyFile.create();
        readFile = directory.getChildFile("read.bin");
        driverFile = directory.getChildFile("driver.bin");
        const auto driver = driverImage({ { 128, 8 } }, 4096);
        driverFile.replaceWithData(driver.data(), driver.size());
        missingPath = directory.getChildFile("no such directory").getChildFile("file.bin").getFullPathName();
        tooLongPath = directory.getFullPathName() + "/" + juce::String::repeatedString("a", 300);
    }

    ~Environment()
    {
        stranger.reset();
        midiports::setCurrent(nullptr);
        directory.deleteRecursively();
    }

    // A flash-driver image: 16 bytes of code, the sector map, a zero word, the two names; cut or
    // padded to `size`.
    static Bytes driverImage(const std::vector<std::pair<uint16_t, uint16_t>>& groups, int size)
    {
        Bytes image(16, 0xC3);
        for (const auto& [sizeKB, count] : groups)
        {
            image.push_back((uint8_t) sizeKB);
            image.push_back((uint8_t) (sizeKB >> 8));
            image.push_back((uint8_t) count);
            image.push_back((uint8_t) (count >> 8));
        }
        image.insert(image.end(), 4, 0);
        for (const char* name : { "QVD828", "S29GL256_S" })
        {
            Bytes field(16, 0xFF);
            std::copy(name, name + std::strlen(name), field.begin());
            image.insert(image.end(), field.begin(), field.end());
        }
        image.resize((size_t) size, 0xC3);
        return image;
    }

    juce::String path(FileChoice choice, bool forRead) const
    {
        switch (choice)
        {
            case FileNone: return {};
            case FileMissing: return missingPath;
            case FileTooLong: return tooLongPath;
            case FileProgram: return (forRead ? readFile : programFile).getFullPathName();
            case FileEmpty: return (forRead ? readFile : emptyFile).getFullPathName();
            default: return forRead ? readFile.getFullPathName() : juce::String("***");
        }
    }

    juce::ScopedJuceInitialiser_GUI juce;
    testmidi::InMemoryBackend backend;
    Stranger strangerCallback;
    std::unique_ptr<midiports::MidiInputPort> stranger;
    Receiver receiver;
    juce::File directory, programFile, emptyFile, readFile, driverFile;
    juce::String missingPath, tooLongPath;
};

Environment* environment = nullptr;

// One input: a fresh link, its state, the steps, the checks.
class Session
{
public:
    explicit Session(Reader& input) : in(input), env(*environment)
    {
        env.readFile.deleteFile();
        log.setEditor(&env.receiver);
        link->setListener(&env.receiver);
        link->setLogWriter(&log);
    }

    ~Session()
    {
        // The link closes the read file; only then is its size final.
        link.reset();
        const auto written = env.readFile.getSize();
        FUZZ_CHECK(written <= readFileLimit);
        log.setEditor(nullptr);
        env.receiver.deliverPosted();
        env.backend.clearMessagesSent();
    }

    void setUp()
    {
        const uint8_t setup = in.byte();
        fullSpeed = (setup & setupFullSpeed) != 0;
        link->setUseWordAddress((setup & setupWords) != 0);

        switch ((setup & 0x1F) % StateCount)
        {
            case NotConnected:
                break;
            case ScanFirstPass:
                link->restartScan();
                break;
            case ScanListening:
                scanPass(false);
                break;
            case ScanWithOutputs:
                scanPass(true);
                break;
            case ConnectedIdle:
                connect();
                break;
            case DriverDownload:
                connect();
                start(OpDriver);
                break;
            case FlashTest:
                connectWithDriver();
                start(OpTestFlash);
                break;
            case Erase:
                connectWithDriver();
                start(OpErase);
                break;
            case ProgramMemory:
                connectWithDriver();
                start(OpProgramMemory);
                break;
            case ProgramFile:
                connectWithDriver();
                start(OpProgramFile);
                break;
            case Read:
                connectWithDriver();
                start(OpRead);
                break;
            case AfterRead:
                connectWithDriver();
                startRead(env.readFile.getFullPathName(), 0, 0, 12);
                wholeBlock(1, fullSpeed, false, false);
                FUZZ_CHECK(link->operation == OP_READ && link->readFile == nullptr);
                break;
            case AbortedDownload:
            {
                connect();
                const auto image = Environment::driverImage({ { 128, 8 } }, 3 * 4096 + 100);
                link->sendFlashDriver(image.data(), (int) image.size(), "S29GL256_S", 0, 100);
                feed(deviceAck(0));
                feed(deviceAck(2));
                FUZZ_CHECK(link->operation == OP_IDLE && ! link->sendingBlocks);
                break;
            }
            case ReadGaveUp:
                connectWithDriver();
                startRead(env.readFile.getFullPathName(), 0, 0, 3 * 4096);
                // Each time-out but the last is followed by a wait for quiet before the retry.
                for (int tick = 0; tick < Communication::timeOutTicks * (Communication::maxRetries + 1)
                                              + Communication::quietTicks * Communication::maxRetries;
                     ++tick)
                    tick1();
                FUZZ_CHECK(link->operation == OP_IDLE && link->readFile == nullptr);
                break;
            default:
                break;
        }
        checkInvariants();
    }

    void run()
    {
        while (! in.atEnd())
        {
            step();
            checkInvariants();
        }
    }

private:
    // ---- Setting up ----------------------------------------------------------------------------

    // A scan pass after the first, as the timer would run it.
    void scanPass(bool deviceAnsweredBefore)
    {
        link->scanAttempts = 1;
        link->deviceAnswered = deviceAnsweredBefore;
        link->scanDevices();
    }

    // The discovery as it goes when the programmer answers: a new scan, which forgets what
    // answered in the one before (two programmers heard in one scan connect neither), a pass with
    // the outputs open, its reply on the programmer's input naming its output, then the timer's
    // end of the pass.
    void connect()
    {
        link->restartScan();
        link->closeScannedPorts();
        scanPass(true);
        FUZZ_CHECK(link->scannedInputs != nullptr && link->scannedInputs[qvdIn] != nullptr);
        const Bytes reply = { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, (uint8_t) qvdOut, (uint8_t) (fullSpeed ? 1 : 0), 0xF7 };
        link->handleIncomingMidiMessage(link->scannedInputs[qvdIn].get(), message(reply));
        link->timerCallback();
        FUZZ_CHECK(link->chosenInput != nullptr && link->chosenOutput != nullptr);
    }

    // Connected, and a one-block driver of eight 128 KiB sectors acknowledged.
    void connectWithDriver()
    {
        connect();
        const auto image = Environment::driverImage({ { 128, 8 } }, 4096);
        link->sendFlashDriver(image.data(), (int) image.size(), "S29GL256_S", 0, 100);
        feed(deviceAck(0));
        FUZZ_CHECK(link->sectorCount == 8);
    }

    void startRead(const juce::String& file, int page, int offset, int length)
    {
        link->readToFile(file, page, offset, length, 0, 100);
        noteReadStart(true);
    }

    // The read file may grow by what the read asked for: from empty on a fresh read, on top of
    // what it holds when a read restarts into the file already open.
    void noteReadStart(bool fresh)
    {
        const bool reading = link->operation == OP_READ && link->readFile != nullptr;
        if (fresh && reading)
            readFileLimit = 0;
        if (reading)
            readFileLimit += std::max(0, link->transferLength);
    }

    void start(int operation)
    {
        switch (operation % OperationCount)
        {
            case OpDriver:
            {
                std::vector<std::pair<uint16_t, uint16_t>> groups(in.byte() % 4);
                for (auto& group : groups)
                {
                    group.first = in.u16();
                    group.second = (uint16_t) (in.u16() % 4096);
                }
                const int size = driverImageSizes[in.byte() % std::size(driverImageSizes)];
                const auto image = Environment::driverImage(groups, size);
                link->sendFlashDriver(image.data(), (int) image.size(), "fuzz", 0, 100);
                break;
            }
            case OpDriverFile:
            {
                // Any existing file is the driver's: the link takes a file's map as it is, so
                // another file's bytes could ask for a sector table of any size.
                const auto choice = (FileChoice) (in.byte() % FileChoiceCount);
                const auto path = env.path(choice, false);
                const auto driverPath = choice == FileProgram || choice == FileMemory ? env.driverFile.getFullPathName() : path;
                link->sendFlashDriverFile(driverPath.isEmpty() ? nullptr : driverPath.toWideCharPointer(), "fuzz");
                break;
            }
            case OpTestFlash:
                link->testFlash(in.u16(), "fuzz");
                break;
            case OpErase:
            {
                const auto file = env.path((FileChoice) (in.byte() % FileChoiceCount), false);
                const int page = in.number();
                const int flashOffset = in.number();
                const int length = in.number();
                const int fileOffset = in.number();
                link->eraseForProgram(file, page, flashOffset, length, fileOffset, 0, 100);
                break;
            }
            case OpProgramMemory:
            {
                const int page = in.number();
                const int flashOffset = in.number();
                const int length = std::min(in.number(), 1 << 17);
                // Exactly as long as the link is told, and alive until the link goes, as the
                // caller must keep it.
                memoryImages.emplace_back(std::make_unique<uint8_t[]>((size_t) std::max(length, 0)));
                for (int i = 0; i < length; ++i)
                    memoryImages.back()[(size_t) i] = (uint8_t) (i ^ (i >> 8));
                link->programFromMemory(memoryImages.back().get(), page, flashOffset, length, 0, 100);
                break;
            }
            case OpProgramFile:
            {
                const auto file = env.path((FileChoice) (in.byte() % FileChoiceCount), false);
                const int page = in.number();
                const int fileOffset = in.number();
                const int flashOffset = in.number();
                const int length = in.number();
                link->programFile(file, page, fileOffset, flashOffset, length, 0, 100);
                break;
            }
            case OpRead:
            {
                const auto file = env.path((FileChoice) (in.byte() % FileChoiceCount), true);
                const int page = in.number();
                const int flashOffset = in.number();
                const int length = in.number();
                startRead(file, page, flashOffset, length);
                break;
            }
            case OpRestartRead:
                link->restartRead();
                noteReadStart(false);
                break;
            case OpRescan:
                fullSpeed = (in.byte() & 1) != 0;
                link->closeScannedPorts();
                connect();
                break;
            default:
                link->setUseWordAddress((in.byte() & 1) != 0);
                break;
        }
    }

    // ---- Steps ---------------------------------------------------------------------------------

    void step()
    {
        const uint8_t kind = in.byte();
        const uint8_t modifier = (uint8_t) (kind >> 4);
        switch ((kind & 0x0F) % StepCount)
        {
            case RawSysEx:
            {
                const auto body = in.bytes(in.u16() % 10000);
                Bytes m = { 0xF0 };
                m.insert(m.end(), body.begin(), body.end());
                if ((modifier & 1) == 0)
                    m.push_back(0xF7);
                feed(m);
                break;
            }
            case FramedSysEx:
            {
                const uint8_t command = in.byte();
                const auto body = in.bytes(in.u16() % 10000);
                Bytes m = { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, command };
                m.insert(m.end(), body.begin(), body.end());
                m.push_back(0xF7);
                feed(m);
                break;
            }
            case ReadPacket:
            {
                const auto data = in.bytes(in.u16() % 4200);
                feed(readPacket((modifier & 1) != 0, data.data(), data.size()));
                break;
            }
            case WholeBlock:
                wholeBlock(in.byte(), (modifier & 1) != 0, (modifier & 2) != 0, (modifier & 4) != 0);
                break;
            case Ack:
                feed(deviceAck(in.byte()));
                break;
            case IdentifyReply:
            {
                const uint8_t port = in.byte();
                const uint8_t flag = in.byte();
                Bytes m = { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x09, port };
                if ((modifier & 1) == 0)
                    m.push_back(flag);
                m.push_back(0xF7);
                feed(m, sourceOf(modifier >> 1));
                break;
            }
            case ShortMessage:
            {
                uint8_t status = (uint8_t) (in.byte() | 0x80);
                if (status == 0xF0 || status == 0xF7)
                    status = 0xF8;
                const uint8_t first = (uint8_t) (in.byte() & 0x7F);
                const uint8_t second = (uint8_t) (in.byte() & 0x7F);
                const Bytes all = { status, first, second };
                const int size = juce::MidiMessage::getMessageLengthFromFirstByte(status);
                feed(Bytes(all.begin(), all.begin() + std::clamp(size, 1, 3)));
                break;
            }
            case Ticks:
                for (int i = 0; i <= modifier; ++i)
                    tick1();
                break;
            default:
                start(in.byte());
                break;
        }
    }

    void tick1() { link->timerCallback(); }

    // The input a message arrives from: the link's own, one it listens to during a scan, none,
    // or one it never opened.
    midiports::MidiInputPort* sourceOf(int choice) const
    {
        if (choice >= 1 && choice <= 3)
        {
            const int index = choice - 1;
            if (link->scannedInputs != nullptr && index < link->numInputs)
                return link->scannedInputs[index].get();
            return nullptr;
        }
        if (choice == 4)
            return nullptr;
        if (choice > 4)
            return env.stranger.get();
        return link->chosenInput.get();
    }

    void wholeBlock(uint8_t seed, bool trailer, bool corruptTrailer, bool split)
    {
        auto block = blockData(seed);
        if (trailer)
        {
            const uint32_t odd = DeviceFrame::oddSum(block.data());
            const uint32_t even = DeviceFrame::evenSum(block.data());
            block.push_back((uint8_t) odd);
            block.push_back((uint8_t) (odd >> 8));
            block.push_back((uint8_t) even);
            block.push_back((uint8_t) (even >> 8));
            if (corruptTrailer)
                block.back() ^= 0x01;
        }
        if (split)
        {
            const size_t half = 7 * 300;
            feed(readPacket(false, block.data(), half));
            feed(readPacket(true, block.data() + half, block.size() - half));
        }
        else
        {
            feed(readPacket(true, block.data(), block.size()));
        }
    }

    // ---- Messages ------------------------------------------------------------------------------

    static juce::MidiMessage message(const Bytes& bytes) { return juce::MidiMessage(bytes.data(), (int) bytes.size()); }

    static Bytes deviceAck(uint8_t status) { return { 0xF0, 0x00, 0x6E, 0x3C, 0x7D, 0x00, status, 0xF7 }; }

    static Bytes readPacket(bool last, const uint8_t* data, size_t size)
    {
        return emulator::device::readPacket(last, data, size);
    }

    void feed(const Bytes& bytes) { feed(bytes, link->chosenInput.get()); }

    void feed(const Bytes& bytes, midiports::MidiInputPort* source)
    {
        if (bytes.empty())
            return;
        unpackIntoExactBuffer(bytes);
        link->handleIncomingMidiMessage(source, message(bytes));
    }

    // What the link does with a read packet, into a heap buffer of exactly the block's size.
    void unpackIntoExactBuffer(const Bytes& m) const
    {
        const int size = (int) m.size();
        if (DeviceFrame::accept(m.data(), size) != CMD_DATA || size < DeviceFrame::minimumReadPacketSize)
            return;
        const int capacity = link->fullSpeedMode ? DeviceFrame::blockSize + DeviceFrame::trailerSize : DeviceFrame::blockSize;
        const int position = link->unpackPosition;
        if (position < 0 || position > capacity)
            return; // reported by checkInvariants
        const auto exact = std::make_unique<uint8_t[]>((size_t) capacity);
        const int end = DeviceFrame::unpack(m.data() + 7, size - 8, exact.get(), position, capacity);
        FUZZ_CHECK(end >= position && end <= capacity);
    }

    // ---- Checks --------------------------------------------------------------------------------

    void checkInvariants() const
    {
        FUZZ_CHECK(link->unpackPosition >= 0 && link->unpackPosition <= (int) sizeof(link->blockBuffer));
        FUZZ_CHECK(link->readRetries >= 0 && link->readRetries <= Communication::maxRetries);
        FUZZ_CHECK(link->checksumRetries >= 0 && link->checksumRetries <= Communication::maxRetries);
        FUZZ_CHECK(link->silentTicks >= 0 && link->silentTicks <= 50);
        if (link->operation == OP_READ && link->readFile != nullptr && link->transferLength > 0)
            FUZZ_CHECK(link->transferPosition >= 0 && link->transferPosition < link->transferLength);
    }

    Reader& in;
    Environment& env;
    LogWriter log;
    std::unique_ptr<Communication> link = std::make_unique<Communication>();
    std::vector<std::unique_ptr<uint8_t[]>> memoryImages;
    bool fullSpeed = false;
    int64_t readFileLimit = 0;
};
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    environment = new Environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader input(data, size);
    Session session(input);
    session.setUp();
    session.run();
    return 0;
}
