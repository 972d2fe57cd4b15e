// The operation controls switched off and on around an operation, with the end tones.
#include "ui/MainComponent.h"

#include "update/DeviceIdentity.h"

void MainComponent::setControlsEnabled(bool on, int outcome)
{
    // The checksum thread gives "Execute" back itself when it ends; a rejected file keeps it off.
    if (isThreadRunning())
        ibExecute->setEnabled(false);
    else if (romAccepted)
        ibExecute->setEnabled(on);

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
