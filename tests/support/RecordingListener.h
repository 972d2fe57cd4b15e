#pragma once
// A juce::MessageListener that records every CCustomMessage it receives, for tests of the code
// that posts them (log writer, device link, job queue, file fields). It behaves as a receiver
// must: it takes and releases the payload of each message it handles.

#include "devicelink/CustomMessage.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport
{
struct RecordedMessage
{
    int code = 0;
    int param1 = 0;
    int param2 = 0;
    int param3 = 0;
    bool hasPayload = false;
    // Copy of a text payload: the wide array of the log codes or the juce::String of
    // MSG_FLASH_TOGGLED; empty for other payloads.
    std::wstring text;
    bool onMessageThread = true;

    bool operator==(const RecordedMessage& other) const;
};

void PrintTo(const RecordedMessage& message, std::ostream* os);

// Shorthand for expectations: a message without payload.
RecordedMessage recorded(int code, int param1 = 0, int param2 = 0, int param3 = 0);
// A message whose payload is the given text.
RecordedMessage recordedText(int code, const std::wstring& text, int param1 = 0);

class RecordingListener : public juce::MessageListener
{
public:
    RecordingListener();
    ~RecordingListener() override;

    // Payloads of codes this listener does not know (MSG_FIRMWARE_ID_READ's record) go to
    // this function, which must release them; without one such a payload fails the test.
    std::function<void(const CCustomMessage&, RecordedMessage&)> takeOtherPayload;

    void handleMessage(const juce::Message& message) override;

    // Touched on the message thread only (the handler and the test body).
    std::vector<RecordedMessage> messages;

    std::vector<int> codes() const;

private:
    JUCE_DECLARE_NON_COPYABLE(RecordingListener)
};

// Pumps the message loop until every message posted before the call has been delivered, and
// the messages their handlers post in turn (JUCE delivers in posting order, so a marker posted
// now arrives after them). Returns false only when the loop did not get there within the pump's
// guard time.
bool deliverPosted();
}
