#pragma once
// The one message type through which everything crosses threads and components: posted to a
// juce::MessageListener from any thread, handled later on the message thread.

#include <juce_events/juce_events.h>

enum MessageCode
{
    // To the log view.
    MSG_LOG_APPEND_TEXT = 0x4000,   // payload: wchar_t[] (new[]), appended at the end
    MSG_LOG_SET_BOLD = 0x4001,      // param1: 1 bold, 0 regular
    MSG_LOG_SET_COLOUR = 0x4002,    // param1: 0xAARRGGBB
    MSG_LOG_SET_FONT_SIZE = 0x4003, // param1: font height
    MSG_LOG_CLEAR = 0x4004,
    MSG_LOG_SET_FONT_NAME = 0x4005, // payload: wchar_t[] (new[]), typeface name

    // To the main component.
    MSG_SCAN_STARTED = 0x5000,
    MSG_DEVICE_FOUND = 0x5001,      // param1: full-speed mode (1 or 0)
    MSG_DEVICE_NOT_FOUND = 0x5002,
    MSG_MULTIPLE_DEVICES = 0x5003,
    MSG_OPERATION_STATE = 0x5004,   // param1: 0 an operation starts, 1 it stopped; param2: outcome
    MSG_PROGRESS = 0x5005,          // param1: phase 0 done, 1 erase, 2 write, 3 read, 4 window
    MSG_SCAN_STATE = 0x5006,        // param1: 0 searching, 1 found
    MSG_JOB_FINISHED = 0x5007,      // param1: 0 success, 1 failure; param2: failure reason
    MSG_FILE1_CHOSEN = 0x5008,
    MSG_FILE2_CHOSEN = 0x5009,
    MSG_FLASH_TOGGLED = 0x500A,     // param1: 1 selected, 0 deselected; payload: juce::String (new)
    MSG_REGION_OPERATION = 0x500B,  // param1: region start; param3: region end
    MSG_FIRMWARE_ID_READ = 0x500D   // payload: FirmwareIdRecord (new)
};

// Failure reasons carried in param2 of MSG_JOB_FINISHED with param1 1.
enum JobFailureReason
{
    JOB_FAIL_NONE = 0,
    JOB_FAIL_CREATE_FILE = 1,
    JOB_FAIL_COMPARE = 2,
    JOB_FAIL_CREATE_LOCK = 3,
    JOB_FAIL_DELETE_LOCK = 4,
    JOB_FAIL_NO_ANSWER = 5,
    // The region at 0x40000 holds what an interrupted update of the tool left there, not the
    // device's own data: its backup is elsewhere.
    JOB_FAIL_REGION_INTERRUPTED = 6,
    // The work directory holds an interrupted update, and the device connected now is not the one
    // it belongs to: its region holds nothing that update leaves there.
    JOB_FAIL_OTHER_DEVICE = 7,
    // The record of the device's identity, kept before anything is erased, cannot be written.
    JOB_FAIL_IDENTITY_RECORD = 8,
    // After a read timed out the device never went quiet, so the link could not ask again
    // without taking a late answer for the block.
    JOB_FAIL_KEEPS_SENDING = 10
};

// Progress phases carried in param1 of MSG_PROGRESS.
enum ProgressPhase
{
    PROGRESS_DONE = 0,
    PROGRESS_ERASE = 1,
    PROGRESS_WRITE = 2,
    PROGRESS_READ = 3,
    PROGRESS_WINDOW = 4
};

// The payload belongs to the receiver from the moment of posting: the destructor never
// touches it, and every handler releases it with the deallocation its code implies.
class CCustomMessage : public juce::Message
{
public:
    CCustomMessage(int code_, int param1_, int param2_, int param3_, void* payload_)
        : code(code_), param1(param1_), param2(param2_), param3(param3_), payload(payload_)
    {
    }

    ~CCustomMessage() override = default;

    int code;
    int param1;
    int param2;
    int param3;
    void* payload;
};

// JUCE creates a listener's weak-reference holder lazily and without a lock in its first
// postMessage: two threads posting for the first time at once race on it, and the holder one of
// them loses is never cleared when the listener goes. Whoever wires a listener calls this first,
// before any other thread may post, so that later posts only read the holder.
inline void prepareForPostsFromAnyThread(juce::MessageListener* listener)
{
    if (listener != nullptr)
    {
        const juce::WeakReference<juce::MessageListener> holderCreated(listener);
        juce::ignoreUnused(holderCreated);
    }
}
