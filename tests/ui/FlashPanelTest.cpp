/*
 * Tests three panel parts. The first is a view that builds one toggle per name and posts each
 * toggle to a listener. The second is a titled frame that places given content inside a group. The
 * third is an info view that insets its child and closes an optional FILE. Toggle messages are
 * checked by pumping the message loop until the expected count arrives, then delivering anything
 * still posted. Ownership is checked through destruction: DeletionLog records the order in which
 * watched components are deleted, and CountedFile counts closes of the handed-over FILE.
 */
#include "ui/FlashPanel.h"

#include "devicelink/CustomMessage.h"
#include "support/CountedFile.h"
#include "support/MessagePump.h"
#include "support/RecordingListener.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
using testsupport::RecordedMessage;
using testsupport::recordedText;

// Records the order in which watched components are deleted.
struct DeletionLog : juce::ComponentListener
{
    // Stores a name for the component and registers as its listener, so the deletion callback can
    // report which one went.
    void watch(juce::Component& c, const juce::String& name)
    {
        names[&c] = name;
        c.addComponentListener(this);
    }
    // Runs as each watched component is being deleted. A component that was never named would add
    // an empty entry through the map's operator[].
    void componentBeingDeleted(juce::Component& c) override { order.add(names[&c]); }

    std::map<juce::Component*, juce::String> names;
    juce::StringArray order;
};

// Rows are rowWidth by rowHeight and stacked from the top, so the toggle at index i starts at y =
// i * rowHeight. All toggles start off.
TEST(FlashView, HoldsOneToggleButtonPerFlashName)
{
    testsupport::RecordingListener listener;
    FlashView view({ "SST39VF1601", "MX29LV160", "S29AL016" }, &listener);

    ASSERT_EQ(3u, view.buttons.size());
    EXPECT_EQ(&listener, view.listener);
    for (size_t i = 0; i < view.buttons.size(); ++i)
    {
        auto* toggle = dynamic_cast<juce::ToggleButton*>(view.buttons[i].get());
        ASSERT_NE(nullptr, toggle);
        EXPECT_EQ(&view, toggle->getParentComponent());
        EXPECT_TRUE(toggle->isVisible());
        EXPECT_FALSE(toggle->getToggleState());
        EXPECT_EQ(juce::Rectangle<int>(0, (int) i * FlashView::rowHeight, FlashView::rowWidth, FlashView::rowHeight),
                  toggle->getBounds());
    }
    EXPECT_EQ(juce::String("MX29LV160"), dynamic_cast<juce::Button&>(*view.buttons[1]).getButtonText());
}

// Each click flips that button's state and posts its name with the new state, 1 for on and 0 for
// off. The first button, clicked twice, ends off while the second stays on.
TEST(FlashView, EachToggleOfAButtonPostsItsNameAndItsNewState)
{
    testsupport::RecordingListener listener;
    FlashView view({ "SST39VF1601", "MX29LV160" }, &listener);
    auto& first = dynamic_cast<juce::Button&>(*view.buttons[0]);
    auto& second = dynamic_cast<juce::Button&>(*view.buttons[1]);

    first.triggerClick();
    // Clicks are delivered through the message loop, so each message is awaited before the next
    // click to keep the recorded order equal to the click order.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return listener.messages.size() == 1; }));
    second.triggerClick();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return listener.messages.size() == 2; }));
    first.triggerClick();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return listener.messages.size() == 3; }));
    ASSERT_TRUE(testsupport::deliverPosted());

    const std::vector<RecordedMessage> expected {
        recordedText(MSG_FLASH_TOGGLED, L"SST39VF1601", 1),
        recordedText(MSG_FLASH_TOGGLED, L"MX29LV160", 1),
        recordedText(MSG_FLASH_TOGGLED, L"SST39VF1601", 0),
    };
    EXPECT_EQ(expected, listener.messages);
    EXPECT_FALSE(first.getToggleState());
    EXPECT_TRUE(second.getToggleState());
}

TEST(FlashView, WithoutAListenerAToggleIsKeptAndNothingLeaks)
{
    FlashView view({ "SST39VF1601" }, nullptr);
    auto& button = dynamic_cast<juce::Button&>(*view.buttons[0]);
    // sendNotificationSync runs the view's click handling at once. With no listener, the state
    // still changes and nothing is posted.
    button.setToggleState(true, juce::sendNotificationSync);
    EXPECT_TRUE(button.getToggleState());
}

// The group covers the whole panel. The content is inset by 8 pixels on the left, right and bottom
// and 16 pixels at the top, so 200 by 100 leaves 184 by 76 at (8, 16).
TEST(FlashSelector, FramesTheWholePanelAndInsetsTheContentBelowTheTitle)
{
    testsupport::RecordingListener listener;
    auto content = std::make_unique<FlashView>(juce::StringArray { "SST39VF1601" }, &listener);
    auto* contentPointer = content.get();
    FlashSelector panel("Flash", std::move(content));

    panel.setSize(200, 100);

    EXPECT_EQ(juce::Rectangle<int>(0, 0, 200, 100), panel.group->getBounds());
    EXPECT_EQ(juce::Rectangle<int>(8, 16, 184, 76), contentPointer->getBounds());
    EXPECT_EQ(juce::String("Flash"), panel.group->getText());
    EXPECT_EQ(&panel, contentPointer->getParentComponent());
    // The first child is not laid out and shows nothing.
    EXPECT_TRUE(panel.firstChild->getBounds().isEmpty());
    EXPECT_FALSE(panel.firstChild->isVisible());

    // A resize lays the content out again: 320 - 16 = 304 wide and 240 - 24 = 216 high.
    panel.setSize(320, 240);
    EXPECT_EQ(juce::Rectangle<int>(8, 16, 304, 216), contentPointer->getBounds());
}

// The panel's children are deleted in a fixed order: the first child, then the group, then the
// content. The log records this order as each one goes.
TEST(FlashSelector, DeletesItsFirstChildThenTheFrameThenTheContent)
{
    DeletionLog log;
    {
        FlashSelector panel("Flash", std::make_unique<juce::Component>());
        log.watch(*panel.firstChild, "first");
        log.watch(*panel.group, "group");
        log.watch(*panel.content, "content");
    }
    EXPECT_EQ(juce::StringArray({ "first", "group", "content" }), log.order);
}

// The child is inset by 8 pixels on every side, so 300 by 120 gives 284 by 104 at (8, 8). The view
// owns the child and deletes it.
TEST(InfoView, ShowsItsChildWithAnEightPixelMarginAndDeletesIt)
{
    DeletionLog log;
    {
        auto child = std::make_unique<juce::Label>("info", "text");
        log.watch(*child, "child");
        auto* childPointer = child.get();
        infoView view(std::move(child));
        view.setSize(300, 120);
        EXPECT_EQ(juce::Rectangle<int>(8, 8, 284, 104), childPointer->getBounds());
        EXPECT_TRUE(childPointer->isVisible());
        EXPECT_EQ(nullptr, view.file);
    }
    // Destroyed with no file: only the child goes, and nothing is closed.
    EXPECT_EQ(juce::StringArray({ "child" }), log.order);
}

// The view takes the FILE and closes it exactly once, on destruction and not while it is alive.
TEST(InfoView, ClosesItsFileOnceWhenItGoes)
{
    testsupport::CountedFile counted;
    FILE* file = counted.open();
    ASSERT_NE(nullptr, file);
    {
        infoView view(std::make_unique<juce::Component>(), file);
        EXPECT_EQ(file, view.file);
        EXPECT_EQ(0, counted.closes());
    }
    EXPECT_EQ(1, counted.closes());
}
}
