#pragma once
// juce::ProgressBar reads its value through a plain double on the message thread, while the
// checksum thread writes the tool's progress from its own thread. The bar therefore shows a
// message-thread copy of an atomic value, refreshed faster than the bar repaints itself.

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace detail
{
struct ProgressMirror
{
    double shown = 0.0;
};
}

class AtomicProgressBar : private detail::ProgressMirror, public juce::ProgressBar
{
public:
    explicit AtomicProgressBar(std::atomic<double>& value) : juce::ProgressBar(shown), source(value), refresher(*this)
    {
        shown = source.load();
    }

    ~AtomicProgressBar() override { refresher.stopTimer(); }

    // Takes the current value at once (tests and screenshots need not wait for the timer).
    void refreshNow() { shown = source.load(); }

protected:
    void visibilityChanged() override
    {
        juce::ProgressBar::visibilityChanged();
        if (isVisible())
        {
            refreshNow();
            refresher.startTimerHz(60);
        }
        else
        {
            refresher.stopTimer();
        }
    }

private:
    struct Refresher : juce::Timer
    {
        explicit Refresher(AtomicProgressBar& b) : bar(b) {}
        void timerCallback() override { bar.refreshNow(); }
        AtomicProgressBar& bar;
    };

    std::atomic<double>& source;
    Refresher refresher;

    JUCE_DECLARE_NON_COPYABLE(AtomicProgressBar)
};
