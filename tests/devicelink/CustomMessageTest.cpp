#include "devicelink/CustomMessage.h"

#include "support/RecordingListener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
// The payload belongs to the receiver: neither the message's destruction nor the queue's
// disposal of a message whose receiver is gone may release it.
TEST(CustomMessage, DestructionLeavesThePayloadAlone)
{
    auto* text = new wchar_t[4]{L'a', L'b', L'c', 0};

    {
        juce::Message::Ptr message = new CCustomMessage(MSG_LOG_APPEND_TEXT, 0, 0, 0, text);
    }
    EXPECT_EQ(std::wstring(text), L"abc");

    {
        auto receiver = std::make_unique<testsupport::RecordingListener>();
        receiver->postMessage(new CCustomMessage(MSG_LOG_APPEND_TEXT, 0, 0, 0, text));
        receiver.reset();
        ASSERT_TRUE(testsupport::deliverPosted());
    }
    EXPECT_EQ(std::wstring(text), L"abc");

    delete[] text;
}
}
