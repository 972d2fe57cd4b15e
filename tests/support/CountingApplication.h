#pragma once
// The tool's application object with its quit request counted instead of carried out: the real
// one would end the test process's message loop for good.

#include "app/QVDProgrammerV2Application.h"

namespace testsupport
{
class CountingApplication : public QVDProgrammerV2Application
{
public:
    using QVDProgrammerV2Application::QVDProgrammerV2Application;
    void systemRequestedQuit() override { ++quitRequests; }
    int quitRequests = 0;
};
}
