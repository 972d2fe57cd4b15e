#include <gtest/gtest.h>

#include "support/MessagePump.h"

// The message loop runs inside the test binary: a posted callback is delivered while pumping.
TEST(TestEnvironment, MessageLoopDeliversPostedCallbacks)
{
    bool delivered = false;
    juce::MessageManager::callAsync([&] { delivered = true; });
    EXPECT_TRUE(testsupport::pumpUntil([&] { return delivered; }, 5000));
}
