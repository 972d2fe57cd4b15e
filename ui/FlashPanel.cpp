/*
 * Implements three panel pieces that do no layout of their own beyond fixed insets. FlashView
 * makes one toggle per name at construction and posts each click to its listener. FlashSelector
 * draws a titled group over its whole area with its content inside. infoView insets its child and
 * closes its file when it goes.
 */
#include "ui/FlashPanel.h"

#include "devicelink/CustomMessage.h"

FlashView::FlashView(const juce::StringArray& flashNames, juce::MessageListener* listener_)
    : listener(listener_)
{
    for (int i = 0; i < flashNames.size(); ++i)
    {
        auto button = std::make_unique<juce::ToggleButton>(flashNames[i]);
        addAndMakeVisible(*button);
        button->addListener(this);
        // The view does no layout of its own: the rows are placed once, here.
        button->setBounds(0, i * rowHeight, rowWidth, rowHeight);
        buttons.push_back(std::move(button));
    }
    // The height follows the row count: 3 names give 72 pixels, and no names give a zero-height
    // view.
    setSize(rowWidth, static_cast<int>(buttons.size()) * rowHeight);
}

FlashView::~FlashView()
{
    for (auto& button : buttons)
        button.reset();
    buttons.clear();
}

void FlashView::buttonClicked(juce::Button* button)
{
    // With no listener a click only changes the toggle.
    if (listener == nullptr)
        return;

    // The toggle state has already changed when the click is reported.
    listener->postMessage(new CCustomMessage(MSG_FLASH_TOGGLED, button->getToggleState() ? 1 : 0, 0, 0,
                                             new juce::String(button->getButtonText())));
}

void FlashView::resized() {}

void FlashView::paint(juce::Graphics&) {}

// The content may be null, and then the panel shows only the frame.
FlashSelector::FlashSelector(const juce::String& title, std::unique_ptr<juce::Component> content_)
    : firstChild(std::make_unique<juce::Component>("new component")),
      group(std::make_unique<juce::GroupComponent>("new group", title)),
      content(std::move(content_))
{
    addChildComponent(*firstChild);
    addAndMakeVisible(*group);
    if (content != nullptr)
        addAndMakeVisible(*content);
}

FlashSelector::~FlashSelector()
{
    firstChild.reset();
    group.reset();
    content.reset();
}

void FlashSelector::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    group->setBounds(0, 0, w, h);
    // Inside the frame, below its title.
    if (content != nullptr)
        content->setBounds(8, 16, w - 16, h - 24);
}

void FlashSelector::paint(juce::Graphics&) {}

infoView::infoView(std::unique_ptr<juce::Component> child_, FILE* file_)
    : file(file_), child(std::move(child_))
{
    if (child != nullptr)
        addAndMakeVisible(*child);
}

infoView::~infoView()
{
    child.reset();
    // The child goes before the file is closed, so it never outlives the file.
    if (file != nullptr)
        std::fclose(file);
}

void infoView::resized()
{
    if (child != nullptr)
        child->setBounds(8, 8, getWidth() - 16, getHeight() - 16);
}

void infoView::paint(juce::Graphics&) {}
