// The link's lifetime and the discovery of the programmer among the MIDI ports.
#include "devicelink/Communication.h"

#include "devicelink/CommunicationLock.h"
#include "devicelink/DeviceFrame.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstdarg>
#include <utility>
#include <vector>

namespace
{
bool isExcludedPort(const juce::String& name)
{
    return name.startsWithIgnoreCase("Creative Sound Blaster");
}

// A port as the discovery's log names it: by its name, or by its place in the listing when it has
// none.
juce::String portLabel(const char* kind, int index, const juce::String& name)
{
    return "MIDI " + juce::String(kind) + " " + (name.isNotEmpty() ? "\"" + name + "\"" : "#" + juce::String(index));
}

LinkTimerPeriods defaultPeriods;
}

void Communication::setDefaultTimerPeriods(const LinkTimerPeriods& periods)
{
    defaultPeriods = periods;
}

LinkTimerPeriods Communication::getDefaultTimerPeriods()
{
    return defaultPeriods;
}

Communication::Communication() = default;

Communication::~Communication()
{
    shutDown();
}

void Communication::shutDown()
{
    stopTimer();
    closeScannedPorts(false);

    std::unique_ptr<midiports::MidiInputPort> input;
    std::unique_ptr<midiports::MidiOutputPort> output;
    {
        const LinkLock held(*this);
        input = std::move(chosenInput);
        output = std::move(chosenOutput);
    }
    // Destroying an input waits for its running callback, which may be waiting for the lock.
    closePair(std::move(input), std::move(output));

    if (readFile != nullptr)
    {
        std::fclose(readFile);
        readFile = nullptr;
    }
}

juce::String Communication::takeFileProblem()
{
    const LinkLock held(*this);
    return std::exchange(fileProblem, {});
}

void Communication::noteFileProblem(const juce::String& what, const platform::FileProblem& problem)
{
    fileProblem = platform::describe(problem.full ? "The disk is full. " + what : what, problem);
}

void Communication::closePair(std::unique_ptr<midiports::MidiInputPort> input, std::unique_ptr<midiports::MidiOutputPort> output)
{
    if (input != nullptr)
        input->stop();
    input.reset();
    output.reset();
}

void Communication::post(int code, int param1, int param2, int param3)
{
    if (listener != nullptr)
        listener->postMessage(new CCustomMessage(code, param1, param2, param3, nullptr));
}

void Communication::log(const char* format, ...)
{
    if (logWriter == nullptr)
        return;
    va_list args;
    va_start(args, format);
    logWriter->printList(format, args);
    va_end(args);
}

void Communication::sendFrame(int size)
{
    if (chosenOutput != nullptr)
        chosenOutput->sendMessageNow(juce::MidiMessage(frameBuffer, size));
}

void Communication::restartScan()
{
    closeScannedPorts(false);
    {
        const LinkLock held(*this);
        scanAttempts = 0;
        deviceAnswered = false;
        multipleDevices = false;
        heardInputs.clear();
        inputListings.clear();
    }
    // A new scan tries every port again, and says again what it cannot use.
    linesThisScan.clear();
    stalledOutputs.clear();
    scanDevices();
}

void Communication::closeScannedPorts()
{
    closeScannedPorts(true);
}

void Communication::closeScannedPorts(bool noteStalls)
{
    std::unique_ptr<std::unique_ptr<midiports::MidiInputPort>[]> inputs;
    std::unique_ptr<std::unique_ptr<midiports::MidiOutputPort>[]> outputs;
    int inputCount = 0;
    int outputCount = 0;
    {
        const LinkLock held(*this);
        scanning = false;
        inputs = std::move(scannedInputs);
        outputs = std::move(scannedOutputs);
        inputCount = numInputs;
        outputCount = numOutputs;
    }
    // The chosen pair was moved out of the arrays, so whatever is left goes; inputs outside the
    // lock, since closing one waits for its running callback, and before the outputs.
    if (inputs != nullptr)
    {
        for (int i = 0; i < inputCount; ++i)
            if (inputs[i] != nullptr)
                inputs[i]->stop();
        for (int i = 0; i < inputCount; ++i)
            inputs[i].reset();
    }
    inputs.reset();
    if (outputs != nullptr)
    {
        for (int i = 0; i < outputCount; ++i)
        {
            if (outputs[i] == nullptr)
                continue;
            const bool drained = outputs[i]->close();
            if (! drained && noteStalls)
                noteStalledOutput(i);
            outputs[i].reset();
        }
    }
    outputs.reset();
}

void Communication::logOncePerScan(const juce::String& line)
{
    if (linesThisScan.contains(line))
        return;
    linesThisScan.add(line);
    // Unformatted: a port's name may hold anything.
    if (logWriter != nullptr)
        logWriter->write(line.toWideCharPointer());
}

void Communication::noteOpenFailure(const char* kind, int index, const juce::String& name, const juce::String& whyNot)
{
    logOncePerScan("Can't open " + portLabel(kind, index, name) + (whyNot.isNotEmpty() ? ": " + whyNot : juce::String())
                   + ".\n");
}

void Communication::noteStalledOutput(int index)
{
    const auto identifier = index < passOutputIds.size() ? passOutputIds[index] : juce::String(index);
    if (isStalledOutput(identifier))
        return;
    stalledOutputs.add(identifier);
    logOncePerScan(portLabel("output", index, passOutputNames[index])
                   + " does not let its bytes out; it is not pinged again until the next scan.\n");
}

void Communication::scanDevices()
{
    // Ports are opened, started and closed without the link's lock: JUCE holds its own MIDI lock
    // while it calls an input back, and that callback waits for the link's lock.
    auto& backend = midiports::current();
    const auto inputList = backend.getAvailableInputs();
    const auto outputList = backend.getAvailableOutputs();

    juce::StringArray inputIds, outputIds;
    for (const auto& input : inputList)
        inputIds.add(input.identifier);
    for (const auto& output : outputList)
        outputIds.add(output.identifier);

    std::unique_ptr<midiports::MidiInputPort> oldInput;
    std::unique_ptr<midiports::MidiOutputPort> oldOutput;
    std::vector<int> tags;
    {
        const LinkLock held(*this);
        deviceFound = false;
        numInputs = inputList.size();
        numOutputs = outputList.size();
        tags = passTags = pingTags.assign(outputIds);
        chosenOutputTag = -1;
        if (inputListings.empty() || inputListings.back() != inputIds)
            inputListings.push_back(inputIds);
        oldOutput = std::move(chosenOutput);
        oldInput = std::move(chosenInput);
    }
    // A restart drops a link that was already established.
    closePair(std::move(oldInput), std::move(oldOutput));

    passOutputIds = outputIds;
    passOutputNames.clear();
    for (const auto& output : outputList)
        passOutputNames.add(output.name);

    auto outputs = std::make_unique<std::unique_ptr<midiports::MidiOutputPort>[]>((size_t) outputList.size());

    post(MSG_SCAN_STATE, 0);
    post(MSG_SCAN_STARTED);

    // The first pass of a scan only pings; from the second on the inputs listen.
    std::unique_ptr<std::unique_ptr<midiports::MidiInputPort>[]> inputs;
    std::vector<midiports::MidiInputPort*> toStart;
    if (scanAttempts != 0)
    {
        inputs = std::make_unique<std::unique_ptr<midiports::MidiInputPort>[]>((size_t) inputList.size());
        for (int i = 0; i < inputList.size(); ++i)
        {
            if (isExcludedPort(inputList[i].name))
                continue;
            juce::String whyNot;
            inputs[i] = backend.openInput(inputList[i].identifier, this, whyNot);
            if (inputs[i] != nullptr)
                toStart.push_back(inputs[i].get());
            else
                noteOpenFailure("input", i, inputList[i].name, whyNot);
        }
    }

    {
        const LinkLock held(*this);
        scannedOutputs = std::move(outputs);
        scannedInputs = std::move(inputs);
        scanning = true;
    }
    // Only this thread frees the scanned ports, so the pointers stay valid; a reply that comes
    // in as soon as an input starts finds its port in place.
    for (auto* input : toStart)
        input->start();

    uint8_t ping[DeviceFrame::identifySize];
    const int pingSize = DeviceFrame::buildIdentify(ping, PingTags::unpaired);

    bool answered = false;
    {
        // The input thread sets it when a reply comes in.
        const LinkLock held(*this);
        answered = deviceAnswered;
    }
    if (! answered)
    {
        // Until some device has answered, every output of the system is pinged by its index and
        // closed again at once. No output is held, so the replies pair with nothing.
        const int count = backend.getNumPingOutputs();
        for (int k = 0; k < count; ++k)
        {
            // The ping outputs are listed as the outputs are; one beyond the listing (the system's
            // list grew since) has no name yet.
            if (k >= passOutputIds.size())
            {
                passOutputIds.add(juce::String(k));
                passOutputNames.add({});
            }
            if (isStalledOutput(passOutputIds[k]))
                continue;
            juce::String whyNot;
            auto output = backend.openPingOutput(k, whyNot);
            if (output == nullptr)
            {
                noteOpenFailure("output", k, passOutputNames[k], whyNot);
                continue;
            }
            juce::String name;
            if (output->queryName(name) && isExcludedPort(name))
                continue;
            const bool sent = output->sendSysEx(ping, pingSize);
            const bool drained = output->close();
            if (! sent || ! drained)
                noteStalledOutput(k);
        }
    }
    else
    {
        // A device is there: ping through opened outputs, which stay open (after the first pass)
        // so that the reply can name the one that leads to the device.
        for (int i = 0; i < outputList.size(); ++i)
        {
            if (tags[(size_t) i] < 0 || isExcludedPort(outputList[i].name) || isStalledOutput(outputList[i].identifier))
                continue;
            juce::String whyNot;
            auto output = backend.openOutput(outputList[i].identifier, whyNot);
            if (output == nullptr)
            {
                noteOpenFailure("output", i, outputList[i].name, whyNot);
                continue;
            }
            if (output->getName().isEmpty())
                continue;
            auto* port = output.get();
            {
                const LinkLock held(*this);
                scannedOutputs[i] = std::move(output);
            }
            ping[6] = (uint8_t) tags[(size_t) i];
            bool fine = port->sendMessageNow(juce::MidiMessage(ping, pingSize));
            if (scanAttempts == 0)
            {
                {
                    const LinkLock held(*this);
                    output = std::move(scannedOutputs[i]);
                }
                // Still the port this loop opened: only later passes let a reply take it.
                if (output != nullptr)
                    fine = output->close() && fine;
            }
            if (! fine)
                noteStalledOutput(i);
            output.reset();
        }
    }

    startTimer(timerPeriods.scanMs);
}

void Communication::onIdentifyReply(midiports::MidiInputPort* source, const uint8_t* message, int size)
{
    deviceAnswered = true;
    noteHeardInput(source);
    if (! scanning)
        return;

    // The output whose ping the reply answers, by its tag: held by this pass, or already chosen
    // by an earlier reply of it. A reply that comes after its pass still names that output,
    // wherever the listing has put it since.
    const int tag = message[6];
    const auto place = std::find(passTags.begin(), passTags.end(), tag);
    const int port = place != passTags.end() ? (int) (place - passTags.begin()) : -1;
    const bool held = (port >= 0 && scannedOutputs != nullptr && scannedOutputs[port] != nullptr)
                      || (deviceFound && tag == chosenOutputTag);
    if (! held)
        return; // names an output nobody holds: some device is there, the next pass pings through opened ports

    if (! deviceFound)
    {
        // The input that delivered the reply and the output it names become the link.
        for (int i = 0; scannedInputs != nullptr && i < numInputs; ++i)
        {
            if (scannedInputs[i] != nullptr && scannedInputs[i].get() == source)
            {
                chosenInput = std::move(scannedInputs[i]);
                chosenOutput = std::move(scannedOutputs[port]);
                chosenOutputTag = tag;
                deviceFound = true;
                // The speed of the unit that chose the pair, whatever a later reply says.
                fullSpeedMode = size >= 9 && message[7] == 0x01;
                break;
            }
        }
    }
    // A further reply on the chosen input is the chosen programmer heard on a further output (a
    // thru box, an interface's routing): the same device. One on another input was noted above.
}

void Communication::noteHeardInput(midiports::MidiInputPort* source)
{
    if (source == nullptr)
        return;
    const auto identifier = source->getIdentifier();
    if (heardInputs.contains(identifier))
        return;
    // Two identifiers that one listing held side by side are two ports.
    const bool another = std::any_of(heardInputs.begin(), heardInputs.end(), [&](const juce::String& heard) {
        return std::any_of(inputListings.begin(), inputListings.end(), [&](const juce::StringArray& listing) {
            return listing.contains(identifier) && listing.contains(heard);
        });
    });
    heardInputs.add(identifier);
    // Another programmer: connecting either one could write one unit's data into the other.
    if (another && ! multipleDevices)
    {
        multipleDevices = true;
        post(MSG_MULTIPLE_DEVICES);
    }
}

void Communication::scanStep()
{
    stopTimer();
    closeScannedPorts();

    bool found = false;
    bool several = false;
    bool fullSpeed = false;
    std::unique_ptr<midiports::MidiInputPort> input;
    std::unique_ptr<midiports::MidiOutputPort> output;
    {
        const LinkLock held(*this);
        several = multipleDevices;
        found = deviceFound && ! several;
        fullSpeed = fullSpeedMode;
        if (several)
        {
            input = std::move(chosenInput);
            output = std::move(chosenOutput);
        }
    }

    if (several)
    {
        // Several programmers answered in this scan, in this pass or an earlier one: it ends
        // with nothing open, the warning already on its way stays, and the reconnect button can
        // look again.
        closePair(std::move(input), std::move(output));
        post(MSG_SCAN_STATE, 1);
    }
    else if (found)
    {
        post(MSG_DEVICE_FOUND, fullSpeed ? 1 : 0);
        post(MSG_SCAN_STATE, 1);
    }
    else if (scanAttempts < 100)
    {
        ++scanAttempts;
        scanDevices();
    }
    else
    {
        post(MSG_DEVICE_NOT_FOUND);
    }
}

void Communication::timerCallback()
{
    // Only the message thread changes `scanning`, and the timer runs there.
    if (scanning)
    {
        scanStep();
        return;
    }

    const LinkLock held(*this);
    // A tick already under way when a reply ended the operation on the input thread.
    if (! isTimerRunning())
        return;
    if (awaitingQuiet)
    {
        onQuietTick();
        return;
    }
    if (silentTicks < 50)
    {
        ++silentTicks;
        if (silentTicks >= timeOutTicks)
            onDeviceStatus(3);
    }
}

void Communication::handleIncomingMidiMessage(midiports::MidiInputPort* source, const juce::MidiMessage& message)
{
    const uint8_t* data = message.getRawData();
    const int size = message.getRawDataSize();
    const int command = DeviceFrame::accept(data, size);
    if (command < 0)
        return;

    const LinkLock held(*this);
    switch (command)
    {
        case CMD_ACK:
            onStatusReply(data[6]);
            break;
        case CMD_DATA:
            onReadPacket(data + 1, size - 2);
            break;
        case CMD_IDENTIFY_REPLY:
            onIdentifyReply(source, data, size);
            break;
        default:
            break;
    }
}
