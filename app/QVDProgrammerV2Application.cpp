#include "app/QVDProgrammerV2Application.h"

#include "platform/Platform.h"
#include "platform/SingleInstance.h"
#include "ui/MainComponent.h"
#include "update/WorkFiles.h"

#include <iostream>

QVDProgrammerV2Application::QVDProgrammerV2Application(platform::SingleInstance* instanceToListenOn)
    : instance(instanceToListenOn)
{
}

QVDProgrammerV2Application::~QVDProgrammerV2Application()
{
    mainWindow.reset();
}

const juce::String QVDProgrammerV2Application::getApplicationName() { return "KORVEN Update Tool"; }

const juce::String QVDProgrammerV2Application::getApplicationVersion() { return "2.03"; }

// The framework's own lock is one file for the whole machine (on Linux /var/tmp/juceAppLock_<name>,
// which any account may hold): one user's copy would keep every other user's from starting. The
// tool's own claim (platform::SingleInstance, taken before the framework starts) keeps one copy
// per user, and hands a later launch's parameters over.
bool QVDProgrammerV2Application::moreThanOneInstanceAllowed() { return true; }

juce::String QVDProgrammerV2Application::windowTitle()
{
    return getApplicationName() + " (v" + getApplicationVersion() + ")";
}

void QVDProgrammerV2Application::initialise(const juce::String& commandLineParameters)
{
    // Without a display the first window would crash the process.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        std::cerr << "KORVEN Update Tool needs a graphical display (DISPLAY is not set or cannot be opened)."
                  << std::endl;
        setApplicationReturnValue(1);
        quit();
        return;
    }

    mainWindow = std::make_unique<MainWindow>(windowTitle());

    if (commandLineParameters.isNotEmpty())
        mainWindow->applyCommandLinePreset(commandLineParameters);

    if (instance != nullptr)
    {
        // A first copy that later launches cannot reach says so where its user looks.
        const auto problem = instance->getHandOffProblem();
        if (problem.isNotEmpty())
            mainWindow->mainComponent->logWriter.write((problem + "\n").toWideCharPointer());
        instance->startListening([](const juce::String& parameters) {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->anotherInstanceStarted(parameters);
        });
    }
}

void QVDProgrammerV2Application::shutdown()
{
    if (instance != nullptr)
        instance->stopListening();
    mainWindow.reset();
}

void QVDProgrammerV2Application::anotherInstanceStarted(const juce::String& commandLine)
{
    if (commandLine.isNotEmpty() && mainWindow != nullptr)
        mainWindow->applyCommandLinePreset(commandLine);
}

void QVDProgrammerV2Application::systemRequestedQuit()
{
    const bool updating = mainWindow != nullptr && mainWindow->mainComponent->updateInProgress;
    // A device left in the middle of its update may have no firmware at all. Where the system
    // asks before it ends the session (Windows), the tool refuses while an update runs: the
    // framework answers that it is not quitting, and the user sees why (setUpdateInProgress).
    if (updating && platform::sessionEndCanBeRefused())
        return;

    // The message loop ends after this message: parameters a later launch handed over now would
    // never be applied, while that launch was told they were. It finds nobody to hand them to
    // instead, and says so or starts on its own once this copy has gone.
    if (instance != nullptr)
        instance->stopListening();
    // An interrupted update's repair may need what it left.
    if (! updating)
        deleteTempWorkFiles();
    endMessageLoop();
}

void QVDProgrammerV2Application::endMessageLoop()
{
    quit();
}

void QVDProgrammerV2Application::suspended() {}
