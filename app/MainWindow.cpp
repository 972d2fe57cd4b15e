/*
 * Builds the fixed-size window around a new main component, whose pointer it keeps so that the
 * close button and command-line presets can reach it.
 */
#include "app/MainWindow.h"

#include "ui/MainComponent.h"

MainWindow::MainWindow(const juce::String& title)
    : juce::DocumentWindow(title, juce::Colour(0xFFD3D3D3),
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
{
    setUsingNativeTitleBar(false);

    mainComponent = new MainComponent();
    setContentOwned(mainComponent, true);

    // The content was set with resizing to fit it, so getWidth and getHeight already give its size
    // here; centring before that would use the window's bare size.
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
    setResizable(false, false);
}

MainWindow::~MainWindow()
{
    delete mainComponent;
    mainComponent = nullptr;
}

void MainWindow::closeButtonPressed()
{
    if (mainComponent->updateInProgress)
        return;

    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

void MainWindow::applyCommandLinePreset(juce::String name)
{
    mainComponent->applyPreset(name);
}
