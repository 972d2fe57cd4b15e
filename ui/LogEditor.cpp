/*
 * Implements the log view. handleMessage applies each MSG_LOG_* message on the message thread, and
 * the posting setters only queue those same messages through post. Text payloads are new[] wide
 * strings that the handler deletes after use. Bold, size and name are kept as fields and combined
 * by refreshFont into the font used for later text.
 */
#include "ui/LogEditor.h"

#include "devicelink/CustomMessage.h"

// A password character of 0 means text is shown as typed.
CLogEditor::CLogEditor(const juce::String& name)
    : juce::TextEditor(name, 0)
{
}

CLogEditor::~CLogEditor() = default;

void CLogEditor::handleMessage(const juce::Message& message)
{
    const auto* custom = dynamic_cast<const CCustomMessage*>(&message);
    // Anything but a CCustomMessage is ignored.
    if (custom == nullptr)
        return;

    switch (custom->code)
    {
        case MSG_LOG_APPEND_TEXT:
        {
            auto* text = static_cast<wchar_t*>(custom->payload);
            // The log only grows at its end: a selection the user made is left as it is, not
            // replaced by the new line.
            moveCaretToEnd();
            if (text != nullptr)
                insertTextAtCaret(juce::String(text));
            // The payload is freed whether or not it was null, so the sender gives up ownership on
            // posting.
            delete[] text;
            break;
        }
        case MSG_LOG_SET_BOLD:
            bold = custom->param1 != 0;
            refreshFont();
            break;
        case MSG_LOG_SET_COLOUR:
            // The colour makes a round trip through int. 0xFF05063D becomes a negative param1 in
            // setTextColour and is cast back to the same 32-bit value here.
            setColour(juce::TextEditor::textColourId, juce::Colour(static_cast<juce::uint32>(custom->param1)));
            break;
        case MSG_LOG_SET_FONT_SIZE:
            fontSize = custom->param1;
            refreshFont();
            break;
        case MSG_LOG_CLEAR:
            clear();
            break;
        case MSG_LOG_SET_FONT_NAME:
        {
            auto* name = static_cast<wchar_t*>(custom->payload);
            // A null name clears fontName, which returns to the default typeface.
            fontName = name != nullptr ? juce::String(name) : juce::String();
            refreshFont();
            delete[] name;
            break;
        }
        default:
            break;
    }
}

void CLogEditor::refreshFont()
{
    const int styleFlags = bold ? juce::Font::bold : juce::Font::plain;
    const auto height = static_cast<float>(fontSize);
    // An empty fontName picks the default sans-serif font at the current height and style.
    setFont(fontName.isNotEmpty() ? juce::Font(fontName, height, styleFlags) : juce::Font(height, styleFlags));
}

int CLogEditor::appendText(wchar_t* text)
{
    post(MSG_LOG_APPEND_TEXT, 0, text);
    return 0;
}

void CLogEditor::clearLog()
{
    post(MSG_LOG_CLEAR, 0, nullptr);
}

void CLogEditor::setTextColour(uint32_t colour)
{
    post(MSG_LOG_SET_COLOUR, static_cast<int>(colour), nullptr);
}

void CLogEditor::setFontSize(int size)
{
    post(MSG_LOG_SET_FONT_SIZE, size, nullptr);
}

void CLogEditor::setBold(bool shouldBeBold)
{
    post(MSG_LOG_SET_BOLD, shouldBeBold ? 1 : 0, nullptr);
}

void CLogEditor::post(int code, int param1, void* payload)
{
    postMessage(new CCustomMessage(code, param1, 0, 0, payload));
}
