#pragma once
// Answers every file chooser opened through platform::chooseFile while it lives, and keeps the
// requests for the test to check. The real chooser is back once it goes.
//
//     testsupport::ScopedFileChooserAnswer chooser(tempDir.getFile("update.bin"));
//     field.browseButton->triggerClick();   // or whatever opens the chooser
//     ASSERT_EQ(1u, chooser.requests.size());
//     EXPECT_EQ("*.bin;*.rom", chooser.requests[0].patterns);
//
// A default juce::File (ScopedFileChooserAnswer::cancelling()) cancels every chooser.

#include "platform/FileChooser.h"

#include <vector>

namespace testsupport
{
class ScopedFileChooserAnswer
{
public:
    explicit ScopedFileChooserAnswer(const juce::File& fileToChoose);
    ~ScopedFileChooserAnswer();

    static ScopedFileChooserAnswer cancelling() { return ScopedFileChooserAnswer(juce::File()); }

    juce::File answer;
    std::vector<platform::FileChooserRequest> requests;

private:
    JUCE_DECLARE_NON_COPYABLE(ScopedFileChooserAnswer)
};
}
