// The main component's construction and teardown.
#include "ui/MainComponent.h"

#include "update/DeviceIdentity.h"
#include "update/WorkFiles.h"

#include <algorithm>
#include <iterator>

namespace
{
// The executable's folder with its separator at the end; empty when the path names no folder.
void executableFolder(wchar_t (&folder)[platform::maxPath])
{
    folder[0] = 0;
    const auto path = platform::getExecutablePath();
    // The system call fills what fits the buffer, cut and terminated.
    const int length = juce::jmin(path.length(), platform::maxPath - 1);
    for (int i = 0; i < length; ++i)
        folder[i] = (wchar_t) path[i];
    folder[length] = 0;

    for (int i = length - 1; i >= 0; --i)
    {
        if (folder[i] == L'/' || folder[i] == L'\\')
        {
            folder[i + 1] = 0;
            return;
        }
    }
    folder[0] = 0;
}

constexpr const char* hexDigits = "0123456789ABCDEFabcdef";
}

MainComponent::MainComponent() : juce::Thread("Check sum thread")
{
    // A new main component is a new run of the tool: nothing is known of a device yet.
    resetDeviceIdentity();

    juce::Desktop::getInstance().setDefaultLookAndFeel(this);

    createWidgets();
    configureWidgets();

    setSize(width, height);

    // The advanced panel stays hidden for the whole run; the progress bar is hidden below.
    const juce::Component* const outsidePanel[] = {
        progressBar.get(), ibExecute.get(), ibFile.get(), lblStatus.get(), lblDevVersionValue.get(),
        lblFileVersionValue.get(), lblDevVer.get(), lblFileVer.get(), lblDevName.get(), lblRomFileName.get(),
        lblRomCheckResult.get(), lblRomCheck.get()
    };
    for (auto* child : getChildren())
        if (std::find(std::begin(outsidePanel), std::end(outsidePanel), child) == std::end(outsidePanel))
            child->setVisible(false);

    ibFile->setEnabled(false);
    tePresetName->setFont(yaHeiFont());

    tbWord->setToggleState(true, juce::dontSendNotification);
    tbByte->setToggleState(false, juce::dontSendNotification);

    logWriter.setEditor(logEditor.get());
    logWriter.setFontSize(16);

    progressBar->setVisible(false);
    progressBar->setColour(juce::ProgressBar::backgroundColourId, juce::Colour(0xFF05063D));

    for (auto* control : std::initializer_list<juce::Component*> { ibExecute.get(), btnRead.get(),
                                                                   dbConnectStatus.get(), tbUserMode.get() })
        control->setEnabled(false);

    const std::pair<juce::TextEditor*, const char*> hexEditors[] = {
        { teFileOffset.get(), "Set start address of the file" },
        { teWriteLength.get(), "Set size to program" },
        { teWriteFlashOffset.get(), "Set the offset of the flash" },
        { teNcsPage.get(), "Set start logic page of the flash" },
        { teReadFlashOffset.get(), "Set read start address of flash" },
        { teReadLength.get(), "Set read length(0 - To the end)" },
    };
    for (const auto& [editor, hint] : hexEditors)
    {
        editor->setInputRestrictions(0, hexDigits);
        if (editor != teNcsPage.get())
            editor->setSelectAllWhenFocused(true);
        editor->setTextToShowWhenEmpty(hint, juce::Colour(0xFFA0A0A0));
    }

    executableFolder(appDirectory);
    if (platform::wcscpy_s(helpFilePath, platform::maxPath, appDirectory) == 0)
        platform::wcscat_s(helpFilePath, platform::maxPath, L"Help.pdf");

    // What the platform layer does to the work directory on its own (a mode it sets right, a
    // setting it cannot use) is said in the log, from the first use on.
    platform::setNoticeHandler([this](const juce::String& text) { logWriter.write((text + "\n").toWideCharPointer()); });

    // Files left by an earlier run go before the scan can write new ones.
    deleteTempWorkFiles();
    logWriter.print("Test!\n");

    jobQueue.restartScan();
    // The update sequence passes byte offsets: the link starts in byte addressing, whatever the
    // hidden Word/Byte switches show.
    jobQueue.setUseWordAddress(false);
}

MainComponent::~MainComponent()
{
    // The checksum thread touches widgets: it stops first. Asked to exit, it leaves its chunk
    // loop and gives up waiting for the message-manager lock, which this thread holds.
    signalThreadShouldExit();
    stopThread(-1);

    // The link's MIDI input thread logs through the log writer into the log view: stop the link
    // and disconnect the view before any widget goes.
    jobQueue.communication.shutDown();
    platform::setNoticeHandler(nullptr);
    logWriter.setEditor(nullptr);

    // An update cut short by a quit request never reaches the end that allows the screen saver
    // and the end of the session.
    if (updateInProgress)
    {
        juce::Desktop::setScreenSaverEnabled(true);
        setUpdateInProgress(false);
    }

    releaseWidgets();
    for (auto& drawable : statusDrawables)
        drawable.reset();

    if (&juce::Desktop::getInstance().getDefaultLookAndFeel() == this)
        juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}
