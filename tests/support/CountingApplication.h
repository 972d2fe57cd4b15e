#pragma once
// The tool's application object with its quit request counted instead of carried out: the real
// one would end the test process's message loop for good. A test that wants what the tool does on
// the request lets it run, all but the end of the message loop, which is counted too.

#include "app/QVDProgrammerV2Application.h"

namespace testsupport
{
class CountingApplication : public QVDProgrammerV2Application
{
public:
    using QVDProgrammerV2Application::QVDProgrammerV2Application;

    void systemRequestedQuit() override
    {
        ++quitRequests;
        if (carriesOutQuitRequests)
            QVDProgrammerV2Application::systemRequestedQuit();
    }

    int quitRequests = 0;
    bool carriesOutQuitRequests = false;
    int messageLoopsEnded = 0;

protected:
    void endMessageLoop() override { ++messageLoopsEnded; }
};
}
