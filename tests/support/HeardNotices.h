#pragma once
// What the platform layer tells the tool's log on its own (platform::setNoticeHandler), heard by a
// test while it lives; notices kept from before it are heard at once.

#include "platform/Platform.h"

#include <juce_core/juce_core.h>

#include <mutex>

namespace testsupport
{
class HeardNotices
{
public:
    HeardNotices()
    {
        platform::setNoticeHandler([this](const juce::String& text) {
            const std::lock_guard<std::mutex> lock(mutex);
            texts.add(text);
        });
    }
    ~HeardNotices() { platform::setNoticeHandler(nullptr); }

    juce::StringArray get() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }

private:
    mutable std::mutex mutex;
    juce::StringArray texts;

    JUCE_DECLARE_NON_COPYABLE(HeardNotices)
};
}
