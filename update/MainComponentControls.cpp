// The operation controls switched off and on around an operation, with the end tones.
#include "ui/MainComponent.h"

#include "update/DeviceIdentity.h"

bool MainComponent::sequenceRunning() const
{
    return detectingFlash || idReadState != 0 || updateInProgress;
}

void MainComponent::switchExecute(bool on)
{
    // The checksum thread gives "Execute" back itself when it ends, and the sequence that runs
    // does when it ends; a rejected file keeps it off. A click during a sequence would start the
    // UPDATE's jobs in the middle of that sequence's.
    if (isThreadRunning() || sequenceRunning())
        ibExecute->setEnabled(false);
    else if (romAccepted)
        ibExecute->setEnabled(on);
}

void MainComponent::setControlsEnabled(bool on, int outcome)
{
    switchExecute(on);

    for (auto* control : std::initializer_list<juce::Component*> { btnRead.get(), cbMcu.get(), dbConnectStatus.get(),
                                                                   tbUserMode.get(), cbPreset.get(), btnAdd.get(),
                                                                   btnDelete.get() })
        control->setEnabled(on);

    if (on && tbBeep->getToggleState())
    {
        if (outcome == 1)
            beepSuccess(true);
        else
            beepFailure(true);
    }
}

void MainComponent::beepFailure(bool beep)
{
    if (! beep)
        return;
    platform::beep(1000, 150);
    platform::sleepMs(100);
    platform::beep(1000, 150);
}

void MainComponent::beepSuccess(bool beep)
{
    if (beep)
        platform::beep(2000, 200);
}
