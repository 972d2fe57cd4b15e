/*
 * Tests LogWriter's two outputs: messages posted to an editor view, and text appended to an
 * optional log file. SetUp attaches a recording listener as the editor. Each test then drives the
 * writer, and delivered() runs the posted queue and returns what the listener recorded, while
 * fileText() reads back what the writer put in the scratch file. The tests cover call order and
 * values, the path with no editor, closing the file, the length cut of formatted text, and two
 * threads writing at once.
 */
#include "devicelink/LogWriter.h"

#include "support/RecordingListener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using testsupport::recorded;
using testsupport::RecordedMessage;
using testsupport::recordedText;

namespace
{
class LogWriterTest : public ::testing::Test
{
protected:
    // Every test starts with the recording listener as editor, so posted messages land in
    // view.messages; a test that wants the file-only path sets the editor to null itself.
    void SetUp() override { log.setEditor(&view); }

    // Opens a scratch log file; the writer closes it.
    void openFile()
    {
        // Each case of the cut test calls this again after closing the previous file, so every
        // case reads a file holding only its own output.
        log.file = std::tmpfile();
        ASSERT_NE(log.file, nullptr);
    }

    std::string fileText()
    {
        // Flushing first makes the writer's buffered text visible to fread; seeking to the end
        // afterwards leaves the position where later writes append instead of overwriting what was
        // read.
        std::fflush(log.file);
        std::rewind(log.file);
        std::string text;
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), log.file)) > 0)
            text.append(chunk, n);
        std::fseek(log.file, 0, SEEK_END);
        return text;
    }

    std::vector<RecordedMessage> delivered()
    {
        // The test fails if deliverPosted reports false, but the recorded messages are returned
        // either way.
        EXPECT_TRUE(testsupport::deliverPosted());
        return view.messages;
    }

    testsupport::RecordingListener view;
    LogWriter log;
};

TEST_F(LogWriterTest, PostsEveryCallInOrderWithItsValues)
{
    // The expected list below mirrors these calls one to one and in the same order, including the
    // empty write and the clear.
    log.setBold(true);
    log.setColour(0xFF008000u);
    log.print("Flash test %s, %d sectors, id %x\n", "passed", 12, 0x1f);
    log.setBold(false);
    log.setColour(0xFF000000u);
    log.setFontSize(16);
    // %02d of 7 gives "07" and %03d of 5 gives "005", so the posted line is "time 07:005\n".
    log.printWide(L"%ls %02d:%03d\n", L"time", 7, 5);
    log.write(L"");
    log.clear();
    EXPECT_TRUE(view.messages.empty()) << "posting only queues; the view applies later";

    const std::vector<RecordedMessage> expected{
        recorded(MSG_LOG_SET_BOLD, 1),
        recorded(MSG_LOG_SET_COLOUR, static_cast<int>(0xFF008000u)),
        recordedText(MSG_LOG_APPEND_TEXT, L"Flash test passed, 12 sectors, id 1f\n"),
        recorded(MSG_LOG_SET_BOLD, 0),
        recorded(MSG_LOG_SET_COLOUR, static_cast<int>(0xFF000000u)),
        recorded(MSG_LOG_SET_FONT_SIZE, 16),
        recordedText(MSG_LOG_APPEND_TEXT, L"time 07:005\n"),
        // An empty text still travels: a payload holding only the terminator.
        recordedText(MSG_LOG_APPEND_TEXT, L""),
        recorded(MSG_LOG_CLEAR),
    };
    EXPECT_EQ(delivered(), expected);
}

TEST_F(LogWriterTest, WithoutEditorWritesTheFileAndPostsNothing)
{
    // With no editor, the style calls and clear leave no trace, and text goes only to the file.
    log.setEditor(nullptr);
    openFile();

    log.print("%d%% done\n", 50);
    log.printWide(L"%ls\n", L"wide");
    // write takes its text literally: "100%" and "%d %s %n" reach the file unchanged, whereas
    // print's "%%" above became a single "%".
    log.write(L"100% sure %d %s %n\n");
    log.setBold(true);
    log.setColour(0xFFFF0000u);
    log.setFontSize(20);
    log.clear();

    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(fileText(), "50% done\nwide\n100% sure %d %s %n\n");
}

TEST_F(LogWriterTest, ClosedFileIsNoLongerWritten)
{
    openFile();
    // closeFile sets file to null; the second call on a null file must do nothing, and print
    // afterwards still posts to the view.
    log.closeFile();
    EXPECT_EQ(log.file, nullptr);
    log.closeFile();
    log.print("after close\n");
    EXPECT_EQ(delivered(), std::vector<RecordedMessage>{recordedText(MSG_LOG_APPEND_TEXT, L"after close\n")});
}

// Each call reaches the view and the open file as formatted, cut to its first 1023 characters.
TEST_F(LogWriterTest, FormattedTextIsCutAt1023Characters)
{
    // 5000-character sources let substr pick lengths on either side of 1023.
    const std::string narrowLong(5000, 'a');
    const std::wstring wideLong(5000, L'b');
    const std::string narrowHead1020(1020, 'x');
    const std::wstring wideHead1020(1020, L'y');

    struct Case
    {
        const char* name;
        std::function<void(LogWriter&)> call;
        std::wstring expected;
    };
    // Worked case: 1020 x's followed by 123456 formats to 1026 characters, and keeping 1023 leaves
    // only "123". Widths of 1500 and 200000 pad 7 with spaces on the left, so the first 1023
    // characters are all spaces. Bytes 0xE9 and 0xB0 are expected as U+00E9 and U+00B0, one code
    // point per byte.
    const Case cases[] = {
        {"narrow, 1022 characters", [&](LogWriter& w) { w.print("%s", narrowLong.substr(0, 1022).c_str()); },
         std::wstring(1022, L'a')},
        {"narrow, exactly 1023", [&](LogWriter& w) { w.print("%s", narrowLong.substr(0, 1023).c_str()); },
         std::wstring(1023, L'a')},
        {"narrow, 1024", [&](LogWriter& w) { w.print("%s", narrowLong.substr(0, 1024).c_str()); },
         std::wstring(1023, L'a')},
        {"narrow, 5000", [&](LogWriter& w) { w.print("%s", narrowLong.c_str()); }, std::wstring(1023, L'a')},
        {"narrow, number across the cut",
         [&](LogWriter& w) { w.print((narrowHead1020 + "%d").c_str(), 123456); },
         std::wstring(1020, L'x') + L"123"},
        {"wide, exactly 1023", [&](LogWriter& w) { w.printWide(L"%ls", wideLong.substr(0, 1023).c_str()); },
         std::wstring(1023, L'b')},
        {"wide, 1024", [&](LogWriter& w) { w.printWide(L"%ls", wideLong.substr(0, 1024).c_str()); },
         std::wstring(1023, L'b')},
        {"wide, 5000", [&](LogWriter& w) { w.printWide(L"%ls", wideLong.c_str()); }, std::wstring(1023, L'b')},
        {"wide, number across the cut",
         [&](LogWriter& w) { w.printWide((wideHead1020 + L"%d").c_str(), 123456); },
         std::wstring(1020, L'y') + L"123"},
        {"wide, field width past the cut", [](LogWriter& w) { w.printWide(L"%1500d", 7); },
         std::wstring(1023, L' ')},
        {"wide, far beyond any retry buffer", [](LogWriter& w) { w.printWide(L"%200000d", 7); },
         std::wstring(1023, L' ')},
        {"narrow bytes above 0x7F", [](LogWriter& w) { w.print("caf\xe9 %s", "\xb0"); }, L"caf\u00e9 \u00b0"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty record and a fresh file, closed at the end of the loop
        // body.
        view.messages.clear();
        openFile();

        c.call(log);

        EXPECT_EQ(delivered(), std::vector<RecordedMessage>{recordedText(MSG_LOG_APPEND_TEXT, c.expected)});
        // The file holds the same text as the view, in the byte form juce::String::toStdString
        // gives it, which is UTF-8.
        EXPECT_EQ(fileText(), juce::String(c.expected.c_str()).toStdString());
        log.closeFile();
    }
}

// The device reply path writes on the MIDI input thread while the message thread writes too:
// nothing is lost, each thread's lines keep their order, and the view gets them on the
// message thread.
TEST_F(LogWriterTest, WritersOnTwoThreadsKeepTheirOrder)
{
    constexpr int lines = 300;
    // The extra thread uses print while this thread uses printWide, so the narrow and wide paths
    // interleave.
    std::thread midiThread([this] {
        for (int i = 0; i < lines; ++i)
            log.print("midi %d\n", i);
    });
    for (int i = 0; i < lines; ++i)
        log.printWide(L"main %d\n", i);
    midiThread.join();

    int nextMidi = 0;
    int nextMain = 0;
    // The two threads' lines may interleave in any pattern, so each message must be the next one
    // of either sequence; a lost, duplicated or reordered line matches neither and fails, and both
    // counters reaching 300 shows every line arrived.
    for (const auto& m : delivered())
    {
        ASSERT_TRUE(m.onMessageThread);
        ASSERT_EQ(m.code, MSG_LOG_APPEND_TEXT);
        if (m.text == L"midi " + std::to_wstring(nextMidi) + L"\n")
            ++nextMidi;
        else if (m.text == L"main " + std::to_wstring(nextMain) + L"\n")
            ++nextMain;
        else
            FAIL() << "out of order: " << juce::String(m.text.c_str());
    }
    EXPECT_EQ(nextMidi, lines);
    EXPECT_EQ(nextMain, lines);
}
}
