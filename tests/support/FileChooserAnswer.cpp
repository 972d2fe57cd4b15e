/*
 * Installs a file chooser handler for the object's lifetime that records each request and returns
 * `answer`, and removes it on destruction.
 */
#include "support/FileChooserAnswer.h"

namespace testsupport
{
ScopedFileChooserAnswer::ScopedFileChooserAnswer(const juce::File& fileToChoose) : answer(fileToChoose)
{
    platform::setFileChooserHandler([this](const platform::FileChooserRequest& request) {
        requests.push_back(request);
        return answer;
    });
}

ScopedFileChooserAnswer::~ScopedFileChooserAnswer() { platform::setFileChooserHandler(nullptr); }
}
