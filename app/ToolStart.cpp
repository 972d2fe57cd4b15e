/*
 * Decides whether this launch becomes the running copy. It claims the per-user instance and ends
 * at once when its parameters went to another copy, or could not be handed over. Otherwise it runs
 * the framework with a factory that builds the application around the claim.
 */
#include "app/ToolStart.h"

#include "app/QVDProgrammerV2Application.h"
#include "platform/Platform.h"
#include "platform/SingleInstance.h"

namespace app
{
namespace
{
// The framework calls createApplication without arguments, so these carry the claim and the hook
// to it; they are set only while frameworkMain runs.
platform::SingleInstance* runningInstance = nullptr;
std::function<void()> beforeApplication;

juce::JUCEApplicationBase* createApplication()
{
    if (beforeApplication)
        beforeApplication();
    return new QVDProgrammerV2Application(runningInstance);
}
}

int handOverOrRun(const juce::String& parameters, const std::function<int()>& frameworkMain,
                  std::function<void()> onMessageThreadFirst)
{
    // Lives on this frame for the whole framework run, so runningInstance points at it until
    // frameworkMain returns and the pointer is cleared.
    platform::SingleInstance instance(instanceName);
    switch (instance.claim(parameters))
    {
        case platform::SingleInstance::Claim::handedOver:
            return 0;
        case platform::SingleInstance::Claim::noAnswer:
            platform::tellUserWithoutWindow("KORVEN Update Tool is already running but does not answer.");
            return 1;
        case platform::SingleInstance::Claim::tooLong:
            platform::tellUserWithoutWindow(
                "KORVEN Update Tool is already running, but the parameters are too long to hand over to it ("
                + juce::String((juce::int64) parameters.getNumBytesAsUTF8()) + " bytes; at most "
                + juce::String((juce::int64) platform::SingleInstance::maxParameterBytes) + ").");
            return 1;
        case platform::SingleInstance::Claim::outOfReach:
            platform::tellUserWithoutWindow("KORVEN Update Tool is already running with higher rights (as administrator), "
                                            "so this launch cannot hand its preset over to it.");
            return 1;
        case platform::SingleInstance::Claim::notTheUsers:
            platform::tellUserWithoutWindow("KORVEN Update Tool is already running, but what answers for it does not "
                                            "run as this user: the preset was not handed over.");
            return 1;
        case platform::SingleInstance::Claim::primary:
        // With no claim to be had, this launch runs as a first copy all the same.
        case platform::SingleInstance::Claim::unavailable:
            break;
    }

    runningInstance = &instance;
    beforeApplication = std::move(onMessageThreadFirst);
    // Must be set before frameworkMain, which calls it to build the application object.
    juce::JUCEApplicationBase::createInstance = &createApplication;
    const int result = frameworkMain();
    beforeApplication = nullptr;
    runningInstance = nullptr;
    return result;
}
}
