#pragma once
// The one road of every log line: printf-style text, optionally copied to a log file, posted
// with its style changes to the log view so that any thread may write while only the message
// thread touches the view.

#include <juce_events/juce_events.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

class LogWriter
{
public:
    LogWriter();
    // Closes the log file when one is still open.
    ~LogWriter();

    // The log view's listener (a CLogEditor, seen through its juce::MessageListener part so that
    // the device link does not depend on the user interface); not owned. Null disconnects, and
    // posting does nothing without one. Set it before other threads write and disconnect it
    // before the view goes away.
    void setEditor(juce::MessageListener* editor);

    // printf-style narrow text (at most 1023 characters, longer output is cut), converted to wide.
    void print(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    // The same with the arguments already collected, for callers that forward their own.
    void printList(const char* format, va_list args)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 0)))
#endif
        ;
    // printf-style wide text (at most 1023 characters, longer output is cut).
    void printWide(const wchar_t* format, ...);
    // Writes the text unchanged to the open log file, then posts a copy to the view.
    void write(const wchar_t* text);

    void setBold(bool bold);
    void setColour(uint32_t argb);
    void setFontSize(int height);
    void clear();
    void closeFile();

    // Fields as the rest of the tool knows them: nothing fills path or opens file.
    wchar_t path[260] = {};
    FILE* file = nullptr;
    juce::MessageListener* editor = nullptr;

private:
    void post(int code, int param1, void* payload);

    JUCE_DECLARE_NON_COPYABLE(LogWriter)
};
