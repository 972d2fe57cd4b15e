#include "app/ToolStart.h"

#include "app/QVDProgrammerV2Application.h"
#include "platform/SingleInstance.h"

#include <iostream>

namespace app
{
namespace
{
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
    platform::SingleInstance instance(instanceName);
    switch (instance.claim(parameters))
    {
        case platform::SingleInstance::Claim::handedOver:
            return 0;
        case platform::SingleInstance::Claim::noAnswer:
            std::cerr << "KORVEN Update Tool is already running but does not answer." << std::endl;
            return 1;
        case platform::SingleInstance::Claim::primary:
        case platform::SingleInstance::Claim::unavailable:
            break;
    }

    runningInstance = &instance;
    beforeApplication = std::move(onMessageThreadFirst);
    juce::JUCEApplicationBase::createInstance = &createApplication;
    const int result = frameworkMain();
    beforeApplication = nullptr;
    runningInstance = nullptr;
    return result;
}
}
