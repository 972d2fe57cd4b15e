/*
 * Routes every file-chooser request either to a handler installed through setFileChooserHandler
 * or, when none is set, to a modal juce::FileChooser; both keep their state in one function-local
 * slot.
 */
#include "platform/FileChooser.h"

namespace platform
{
namespace
{
// Only the message thread shows choosers and installs handlers.
std::function<juce::File(const FileChooserRequest&)>& handlerSlot()
{
    static std::function<juce::File(const FileChooserRequest&)> handler;
    return handler;
}
}

juce::File chooseFile(const FileChooserRequest& request)
{
    // The handler is copied out of the slot before it runs, so a handler that installs a
    // replacement while answering still finishes as itself.
    if (auto handler = handlerSlot())
        return handler(request);

    juce::FileChooser chooser(request.title, request.initialLocation, request.patterns, true);
    // A cancelled dialog yields a default juce::File, the same answer a handler gives to cancel.
    if (! chooser.showDialog(request.flags, nullptr))
        return {};
    return chooser.getResult();
}

void setFileChooserHandler(std::function<juce::File(const FileChooserRequest&)> handler)
{
    handlerSlot() = std::move(handler);
}
}
