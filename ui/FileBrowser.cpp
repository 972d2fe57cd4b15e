/*
 * Implements the file field. A label shows the path, a browse button sits at the right edge, a
 * hint is painted while the label is empty, and the component is a drop target. Both a browse
 * choice and a drop end in setFile, which stores currentFile, shows it and, when asked, posts a
 * CCustomMessage with messageCode to the listener. The drag callbacks set dragging, and paint
 * reads it to fill the highlight. Extensions are compared with their leading dot, since that is
 * how extensionOf returns them and how the browse patterns are built.
 */
#include "ui/FileBrowser.h"

#include "devicelink/CustomMessage.h"
#include "platform/FileChooser.h"

namespace
{
constexpr int openFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
constexpr int saveFlags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                        | juce::FileBrowserComponent::warnAboutOverwriting;
// The build stops here if the combined juce flag values ever differ from the ones the field is
// known to use.
static_assert(openFlags == 5 && saveFlags == 134, "the chooser flags the field is known to use");

// The paths are the tool's own (backslash) form: only '\' separates folders, so a dot in a
// folder name does not make an extension, while a forward slash is an ordinary character.
juce::String extensionOf(const juce::String& path)
{
    // For "C:\fw.bin" the dot (5) is after the last separator (2), giving ".bin". For
    // "C:\a.b\file" the dot (4) is before the separator (6), giving nothing. A path with no dot
    // also gives nothing.
    const int dot = path.lastIndexOfChar('.');
    const int separator = path.lastIndexOfChar('\\');
    if (dot < 0 || dot < separator)
        return {};
    return path.substring(dot);
}

// juce::File asserts on a path that is not absolute; it resolves it against the working folder
// all the same, so do that without the assertion.
juce::File startingPoint(const juce::String& path)
{
    // An empty path stays an empty juce::File, so the chooser gets no starting folder.
    if (path.isEmpty() || juce::File::isAbsolutePath(path))
        return juce::File(path);
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}
}

// The highlight starts fully transparent, so a drag shows nothing until setHighlightColour is
// called.
fileBrowser::fileBrowser(bool openMode_, juce::MessageListener* listener_, int messageCode_)
    : openMode(openMode_),
      listener(listener_),
      messageCode(messageCode_),
      highlightColour(0x00000000),
      hintText(juce::String::fromUTF8("拖曳文件到此处，或点击\"浏览\"按钮选择")),
      hintColour(0xFF808080)
{
    pathLabel = std::make_unique<juce::Label>("new label", juce::String());
    addAndMakeVisible(*pathLabel);
    pathLabel->setFont(juce::Font(15.0f, juce::Font::plain).withTypefaceStyle("Regular"));
    pathLabel->setJustificationType(juce::Justification::centredLeft);
    pathLabel->setEditable(false, false, false);
    pathLabel->setColour(juce::TextEditor::textColourId, juce::Colour(0xFF000000));
    pathLabel->setColour(juce::TextEditor::backgroundColourId, juce::Colour(0x00000000));

    browseButton = std::make_unique<juce::TextButton>("new button");
    addAndMakeVisible(*browseButton);
    browseButton->setButtonText(juce::String::fromUTF8("浏览..."));
    browseButton->addListener(this);

    // The default size is 320 by 24, which resized splits into the label, a 4-pixel gap and the
    // 64-pixel button.
    setSize(320, 24);
}

fileBrowser::~fileBrowser()
{
    pathLabel.reset();
    browseButton.reset();
}

// currentFile is set before the post because the receiver reads the path from it. Pass notify
// false to show a path without telling the listener.
void fileBrowser::setFile(const juce::String& path, bool notify)
{
    currentFile = path;
    pathLabel->setText(path, juce::dontSendNotification);
    if (notify)
        postChosen();
}

void fileBrowser::setHintText(const juce::String& text, int fontHeight, juce::Colour colour)
{
    hintText = text;
    hintFontHeight = fontHeight;
    hintColour = colour;
}

void fileBrowser::setFont(const juce::Font& font) { pathLabel->setFont(font); }

void fileBrowser::setInitialLocation(const juce::String& path) { initialLocation = path; }

void fileBrowser::setButtonText(const juce::String& text) { browseButton->setButtonText(text); }

void fileBrowser::setButtonWidth(int width)
{
    buttonWidth = width;
    // Applies the new width at once instead of waiting for the next resize.
    resized();
}

void fileBrowser::setExtensions(const juce::StringArray& allowed) { extensions = allowed; }

void fileBrowser::setTextColour(juce::Colour colour) { pathLabel->setColour(juce::Label::textColourId, colour); }

void fileBrowser::setHighlightColour(juce::Colour colour) { highlightColour = colour; }

void fileBrowser::postChosen()
{
    // The message names no file: the receiver reads currentFile, which is already set.
    if (listener != nullptr)
        listener->postMessage(new CCustomMessage(messageCode, 0, 0, 0, nullptr));
}

void fileBrowser::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();

    // Over the label and the gap: the label's background is transparent, so the fill shows.
    if (dragging)
    {
        g.setColour(highlightColour);
        g.fillRect(0, 0, w - buttonWidth, h);
    }

    // The hint is drawn only while the label shows no text. Once a file is set, only the highlight
    // can paint here.
    if (pathLabel->getText().isNotEmpty())
        return;

    g.setColour(hintColour);
    g.setFont(pathLabel->getFont().withHeight(static_cast<float>(hintFontHeight)).withStyle(juce::Font::italic));
    g.drawFittedText(hintText, 0, 0, w - buttonWidth - 4, h, juce::Justification(0), 1);
}

void fileBrowser::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // At 320 pixels wide with a 64-pixel button, the label spans 0 to 252 and the button spans 256
    // to 320.
    pathLabel->setBounds(0, 0, w - buttonWidth - 4, h);
    browseButton->setBounds(w - buttonWidth, 0, buttonWidth, h);
}

bool fileBrowser::isInterestedInFileDrag(const juce::StringArray& files)
{
    // Exactly one file is accepted. This is what lets filesDropped take files[0] without a check.
    if (files.size() != 1)
        return false;
    if (extensions.isEmpty())
        return true;

    // The comparison ignores case: "FW.Bin" gives ".BIN", which matches an allowed ".bin". A file
    // without an extension matches only an empty entry.
    const juce::String extension = extensionOf(files[0]).toUpperCase();
    for (const auto& allowed : extensions)
        if (allowed.toUpperCase() == extension)
            return true;
    return false;
}

void fileBrowser::fileDragEnter(const juce::StringArray&, int, int)
{
    dragging = true;
    repaint();
}

void fileBrowser::fileDragExit(const juce::StringArray&)
{
    dragging = false;
    repaint();
}

void fileBrowser::filesDropped(const juce::StringArray& files, int, int)
{
    // Clears the highlight before setFile posts, and the repaint also removes the hint.
    dragging = false;
    setFile(files[0], true);
    repaint();
}

void fileBrowser::buttonClicked(juce::Button* button)
{
    if (button != browseButton.get())
        return;

    // With no extensions set, any file is offered. With {".bin", ".hex"} the patterns become
    // "*.bin;*.hex".
    juce::String patterns = "*.*";
    if (! extensions.isEmpty())
    {
        juce::StringArray prefixed;
        for (const auto& extension : extensions)
            prefixed.add("*" + extension);
        patterns = prefixed.joinIntoString(";");
    }

    const juce::File chosen = platform::chooseFile(
        platform::FileChooserRequest { chooserTitle, startingPoint(initialLocation), patterns, openMode ? openFlags : saveFlags });
    // A default juce::File result means nothing was chosen, and the field is left as it was.
    if (chosen == juce::File())
        return;

    setFile(chosen.getFullPathName(), true);
    repaint();
}
