#include "ui/AlertDialog.h"

#include "ui/LabelRecipe.h"
#include "ui/Pictures.h"

namespace
{
// The notice's label: a notice of several lines is drawn as noticeLines breaks it; a one-line
// notice as any label draws it.
class NoticeLabel : public juce::Label
{
public:
    using juce::Label::Label;

    void paint(juce::Graphics& g) override
    {
        const auto area = getBorderSize().subtractedFrom(getLocalBounds());
        const auto face = getFont();
        if ((float) area.getHeight() < 2.0f * face.getHeight())
        {
            juce::Label::paint(g);
            return;
        }
        g.fillAll(findColour(backgroundColourId));
        const auto lines = alertDialog_Update::noticeLines(getText(), face, (float) area.getWidth());
        g.setColour(findColour(textColourId).withMultipliedAlpha(isEnabled() ? 1.0f : 0.5f));
        g.setFont(face);
        g.drawFittedText(lines.joinIntoString("\n"), area, getJustificationType(), lines.size(), 1.0f);
    }
};

bool breaksAfter(juce::juce_wchar c)
{
    return c == ' ' || c == '/' || c == '\\';
}
}

juce::StringArray alertDialog_Update::noticeLines(const juce::String& message, const juce::Font& font, float width,
                                                  bool* namesBroken)
{
    if (namesBroken != nullptr)
        *namesBroken = false;
    // Drawn text breaks a line whose last glyph reaches the width: a line must stay short of it.
    const float room = width - 0.01f;
    auto fits = [&font, room](const juce::String& text) { return font.getStringWidthFloat(text.trimEnd()) <= room; };

    juce::StringArray lines;
    for (const auto& paragraph : juce::StringArray::fromLines(message))
    {
        // Pieces that each end where a line may break: after a blank or a separator.
        juce::StringArray pieces;
        juce::String piece;
        for (auto c = paragraph.getCharPointer(); ! c.isEmpty(); ++c)
        {
            piece += juce::String::charToString(*c);
            if (breaksAfter(*c))
            {
                pieces.add(piece);
                piece.clear();
            }
        }
        if (piece.isNotEmpty() || pieces.isEmpty())
            pieces.add(piece);

        juce::String line;
        for (auto rest : pieces)
        {
            if (fits(line + rest))
            {
                line += rest;
                continue;
            }
            if (line.trimEnd().isNotEmpty())
                lines.add(line.trimEnd());
            line.clear();
            // A name wider than a whole line: as much as fits, then the rest.
            while (! fits(rest))
            {
                if (namesBroken != nullptr)
                    *namesBroken = true;
                int keep = 1;
                while (keep < rest.length() && fits(rest.substring(0, keep + 1)))
                    ++keep;
                lines.add(rest.substring(0, keep));
                rest = rest.substring(keep);
            }
            line = rest;
        }
        lines.add(line.trimEnd());
    }
    return lines;
}

alertDialog_Update::alertDialog_Update()
{
    questionLabel = std::make_unique<juce::Label>("new label", "Update your device?");
    addAndMakeVisible(*questionLabel);
    labelRecipe(*questionLabel, 18.0f, juce::Colours::black, { 88, 24, 296, 104 }, juce::Justification::topLeft);

    auto makeButton = [this](std::unique_ptr<ImageButtonWithText>& slot, const juce::String& text,
                             juce::Rectangle<int> bounds) {
        slot = std::make_unique<ImageButtonWithText>("new button");
        addAndMakeVisible(*slot);
        slot->setButtonText(text);
        slot->addListener(this);
        pictures::setButtonImages(*slot);
        slot->setBounds(bounds);
    };
    makeButton(yesButton, "YES", { 80, 144, 100, 44 });
    makeButton(noButton, "NO", { 224, 144, 100, 44 });
    makeButton(okButton, "OK", { 152, 144, 100, 44 });

    infoLabel = std::make_unique<NoticeLabel>("new label", juce::String());
    addAndMakeVisible(*infoLabel);
    labelRecipe(*infoLabel, 18.0f, juce::Colours::black, noticeLine);

    backgroundImage = pictures::dialogBackground();

    // The question layout, although no mode has been set yet; every owner sets one first.
    okButton->setVisible(false);
    yesButton->setVisible(true);
    noButton->setVisible(true);
    setSize(400, 200);
}

alertDialog_Update::~alertDialog_Update()
{
    questionLabel.reset();
    yesButton.reset();
    noButton.reset();
    okButton.reset();
    infoLabel.reset();
    backgroundImage = juce::Image();
}

void alertDialog_Update::setMode(uint8_t newMode)
{
    mode = newMode;

    const bool question = mode == MODE_QUESTION;
    if (! question && mode != MODE_INFORMATION)
        return;

    okButton->setVisible(! question);
    yesButton->setVisible(question);
    noButton->setVisible(question);
    questionLabel->setVisible(question);
    infoLabel->setVisible(! question);
}

void alertDialog_Update::setMessage(const juce::String& message)
{
    if (mode == MODE_QUESTION)
        questionLabel->setText(message, juce::dontSendNotification);
    else if (mode == MODE_INFORMATION)
    {
        infoLabel->setText(message, juce::dontSendNotification);
        layOutNotice(message);
    }
}

void alertDialog_Update::layOutNotice(const juce::String& message)
{
    // One line, as the notices have always been shown, when it fits there even squeezed as a
    // label squeezes text (to 70 %).
    const juce::Font lineFont(18.0f, juce::Font::plain);
    if (! message.containsAnyOf("\r\n") && lineFont.getStringWidthFloat(message) * 0.7f <= 300.0f)
    {
        labelRecipe(*infoLabel, 18.0f, juce::Colours::black, noticeLine);
        return;
    }

    // A longer notice, or one that names a file and a cause one per line, takes the room above
    // the button, in the largest face that shows it whole. A path longer than a line breaks at
    // its separators.
    const auto border = infoLabel->getBorderSize();
    const float width = (float) (noticeArea.getWidth() - border.getLeftAndRight());
    const float room = (float) (noticeArea.getHeight() - border.getTopAndBottom());
    // The largest face in which no name has to break, or else the largest that shows it whole.
    float height = 0.0f;
    for (float candidate = 18.0f; candidate >= 9.0f; candidate -= 1.0f)
    {
        const auto font = juce::Font(candidate, juce::Font::plain).withTypefaceStyle("Regular");
        bool namesBroken = false;
        if ((float) noticeLines(message, font, width, &namesBroken).size() * font.getHeight() > room)
            continue;
        if (height == 0.0f)
            height = candidate;
        if (! namesBroken)
        {
            height = candidate;
            break;
        }
    }
    if (height == 0.0f)
        height = 9.0f;
    labelRecipe(*infoLabel, height, juce::Colours::black, noticeArea, juce::Justification::topLeft);
}

void alertDialog_Update::closeDialog(int result)
{
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState(result);
}

void alertDialog_Update::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xFF323E44));
    g.setColour(juce::Colours::black);
    g.drawImage(backgroundImage, 0, 0, 400, 200, 0, 0, backgroundImage.getWidth(), backgroundImage.getHeight());
}

void alertDialog_Update::resized() {}

void alertDialog_Update::buttonClicked(juce::Button* button)
{
    if (button == yesButton.get() || button == okButton.get())
        closeDialog(1);
    else if (button == noButton.get())
        closeDialog(0);
}
