#include "devicelink/LogWriter.h"

#include "devicelink/CustomMessage.h"
#include "platform/Platform.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <memory>

namespace
{
// One formatted line holds at most this many characters; longer output is cut.
constexpr int lineLength = 1024;

// Grows the retry buffer of formatWide up to this many characters; output that does not fit
// even there keeps whatever prefix the C library left in the line buffer.
constexpr std::size_t maxRetryLength = 1 << 16;

// vswprintf returns -1 when the output does not fit and, depending on the C library, leaves
// the buffer unterminated (glibc) or empty. Formatting again into a buffer that is large
// enough and copying its head makes the cut the same everywhere.
void formatWide(wchar_t (&line)[lineLength], const wchar_t* format, va_list args)
{
    std::wmemset(line, 0, lineLength);

    va_list first;
    va_copy(first, args);
    const int written = std::vswprintf(line, lineLength, format, first);
    va_end(first);
    line[lineLength - 1] = 0;
    if (written >= 0)
        return;

    for (std::size_t size = 2 * lineLength; size <= maxRetryLength; size *= 2)
    {
        std::unique_ptr<wchar_t[]> wide(new wchar_t[size]);
        va_list again;
        va_copy(again, args);
        const int length = std::vswprintf(wide.get(), size, format, again);
        va_end(again);
        if (length >= 0)
        {
            std::wmemcpy(line, wide.get(), lineLength - 1);
            line[lineLength - 1] = 0;
            return;
        }
    }
}
}

LogWriter::LogWriter() = default;

LogWriter::~LogWriter()
{
    closeFile();
}

void LogWriter::setEditor(juce::MessageListener* newEditor)
{
    prepareForPostsFromAnyThread(newEditor);
    editor = newEditor;
}

void LogWriter::print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    printList(format, args);
    va_end(args);
}

void LogWriter::printList(const char* format, va_list args)
{
    char narrow[lineLength] = {};
    // vsnprintf always terminates and cuts at lineLength - 1 characters.
    std::vsnprintf(narrow, sizeof(narrow), format, args);
    narrow[lineLength - 1] = 0;

    wchar_t wide[lineLength];
    platform::narrowToWide(narrow, wide, lineLength);
    wide[lineLength - 1] = 0;
    write(wide);
}

void LogWriter::printWide(const wchar_t* format, ...)
{
    wchar_t wide[lineLength];
    va_list args;
    va_start(args, format);
    formatWide(wide, format, args);
    va_end(args);
    write(wide);
}

void LogWriter::write(const wchar_t* text)
{
    if (text == nullptr)
        return;

    if (file != nullptr)
    {
        // The file takes the text as UTF-8, which leaves ASCII (every text of the tool)
        // byte for byte as written.
        const juce::String copy(text);
        const char* utf8 = copy.toRawUTF8();
        std::fwrite(utf8, 1, std::strlen(utf8), file);
        std::fflush(file);
    }

    if (editor != nullptr)
    {
        const std::size_t length = std::wcslen(text);
        auto* payload = new wchar_t[length + 1];
        std::wmemcpy(payload, text, length + 1);
        post(MSG_LOG_APPEND_TEXT, 0, payload);
    }
}

void LogWriter::setBold(bool bold)
{
    post(MSG_LOG_SET_BOLD, bold ? 1 : 0, nullptr);
}

void LogWriter::setColour(uint32_t argb)
{
    post(MSG_LOG_SET_COLOUR, static_cast<int>(argb), nullptr);
}

void LogWriter::setFontSize(int height)
{
    post(MSG_LOG_SET_FONT_SIZE, height, nullptr);
}

void LogWriter::clear()
{
    post(MSG_LOG_CLEAR, 0, nullptr);
}

void LogWriter::closeFile()
{
    if (file != nullptr)
    {
        std::fclose(file);
        file = nullptr;
    }
}

void LogWriter::post(int code, int param1, void* payload)
{
    if (editor != nullptr)
        editor->postMessage(new CCustomMessage(code, param1, 0, 0, payload));
}
