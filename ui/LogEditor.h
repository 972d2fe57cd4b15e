#pragma once
// The on-screen log. Nothing writes into it directly: every change arrives as a posted
// CCustomMessage (from the LogWriter, on whatever thread produced the line) and is applied here
// on the message thread, in posting order.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

class CLogEditor : public juce::TextEditor, public juce::MessageListener
{
public:
    explicit CLogEditor(const juce::String& name);
    ~CLogEditor() override;

    // Applies one MSG_LOG_* message; other codes are ignored and their payload is not touched.
    void handleMessage(const juce::Message& message) override;

    // Makes the font described by the fields the current one: it styles only what is appended
    // afterwards, never text already shown.
    void refreshFont();

    // Self-posting setters: each posts its MSG_LOG_* message to this editor, so the effect comes
    // later on the message thread, like a LogWriter post. appendText takes ownership of the
    // text, which must have been allocated with new[]; it always returns 0.
    int appendText(wchar_t* text);
    void clearLog();
    void setTextColour(uint32_t colour);
    void setFontSize(int size);
    void setBold(bool shouldBeBold);

private:
    void post(int code, int param1, void* payload);

    // The same font a new juce::TextEditor starts with, so the constructor applies nothing.
    int fontSize = 14;
    bool bold = false;
    juce::String fontName; // empty: the default sans-serif typeface

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CLogEditor)
};
