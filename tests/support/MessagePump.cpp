/*
 * Runs the JUCE dispatch loop in 2 ms slices until a condition holds, or for a fixed time.
 */
#include "support/MessagePump.h"

namespace testsupport
{
bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return done();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
    }
    return true;
}

void pumpFor(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}
}
