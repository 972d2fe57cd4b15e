/*
 * Turns each CCustomMessage the listener receives into a RecordedMessage holding its code,
 * parameters, payload text and the thread it arrived on, and releases the payload as a receiver
 * must. Tests compare the records with values built by recorded and recordedText, with equality
 * and PrintTo giving readable failures. deliverPosted pumps the loop until marker messages queued
 * behind pending work arrive.
 */
#include "support/RecordingListener.h"

#include "support/MessagePump.h"

#include <gtest/gtest.h>

namespace testsupport
{
bool RecordedMessage::operator==(const RecordedMessage& other) const
{
    // Every field counts, including the thread, so an expectation built by recorded also requires
    // delivery on the message thread.
    return code == other.code && param1 == other.param1 && param2 == other.param2
        && param3 == other.param3 && hasPayload == other.hasPayload && text == other.text
        && onMessageThread == other.onMessageThread;
}

void PrintTo(const RecordedMessage& message, std::ostream* os)
{
    *os << "{code 0x" << std::hex << message.code << std::dec << ", " << message.param1 << ", "
        << message.param2 << ", " << message.param3;
    if (message.hasPayload)
        *os << ", payload \"" << juce::String(message.text.c_str()).toStdString() << "\" ("
            << message.text.size() << " chars)";
    if (! message.onMessageThread)
        *os << ", off the message thread";
    *os << "}";
}

// Leaves hasPayload false, text empty and onMessageThread true, so only a message without a
// payload equals this record.
RecordedMessage recorded(int code, int param1, int param2, int param3)
{
    RecordedMessage m;
    m.code = code;
    m.param1 = param1;
    m.param2 = param2;
    m.param3 = param3;
    return m;
}

RecordedMessage recordedText(int code, const std::wstring& text, int param1)
{
    // Only param1 can be given here; param2 and param3 stay zero.
    RecordedMessage m = recorded(code, param1);
    m.hasPayload = true;
    m.text = text;
    return m;
}

RecordingListener::RecordingListener() = default;
RecordingListener::~RecordingListener() = default;

void RecordingListener::handleMessage(const juce::Message& message)
{
    // Any other message fails the test and is not recorded.
    const auto* custom = dynamic_cast<const CCustomMessage*>(&message);
    if (custom == nullptr)
    {
        ADD_FAILURE() << "a message that is not a CCustomMessage was posted";
        return;
    }

    RecordedMessage r;
    r.code = custom->code;
    r.param1 = custom->param1;
    r.param2 = custom->param2;
    r.param3 = custom->param3;
    r.hasPayload = custom->payload != nullptr;
    r.onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();

    if (custom->payload != nullptr)
    {
        // The release form must match how each code's payload was allocated: a new[] wide array
        // for the log codes and a heap juce::String for MSG_FLASH_TOGGLED. The text is copied
        // before the payload is freed.
        switch (custom->code)
        {
            case MSG_LOG_APPEND_TEXT:
            case MSG_LOG_SET_FONT_NAME:
            {
                auto* text = static_cast<wchar_t*>(custom->payload);
                r.text = text;
                delete[] text;
                break;
            }
            case MSG_FLASH_TOGGLED:
            {
                auto* name = static_cast<juce::String*>(custom->payload);
                r.text = name->toWideCharPointer();
                delete name;
                break;
            }
            default:
                // takeOtherPayload must free the payload. Without it, the payload is left unfreed
                // and the test fails, but the message is still recorded below.
                if (takeOtherPayload)
                    takeOtherPayload(*custom, r);
                else
                    ADD_FAILURE() << "code 0x" << std::hex << custom->code
                                  << " carries a payload this listener cannot release";
                break;
        }
    }

    messages.push_back(r);
}

std::vector<int> RecordingListener::codes() const
{
    std::vector<int> result;
    for (const auto& m : messages)
        result.push_back(m.code);
    return result;
}

namespace
{
// Receives the marker of deliverPosted.
class MarkerListener : public juce::MessageListener
{
public:
    void handleMessage(const juce::Message&) override { arrived = true; }
    bool arrived = false;
};
}

bool deliverPosted()
{
    // Twice: handlers post messages of their own (a log line), and JUCE's Windows queue delivers
    // in one pass only what was queued when the pass began, so the first marker can overtake them.
    for (int round = 0; round < 2; ++round)
    {
        // The marker is a separate local listener, so its message is never recorded among the
        // others.
        MarkerListener marker;
        marker.postMessage(new juce::Message());
        if (! pumpUntil([&marker] { return marker.arrived; }))
            return false;
    }
    return true;
}
}
