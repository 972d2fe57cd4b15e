// The user presets' XML: "Global", "FlashList", "WriteSetting" and "ReadSetting".
#include "PresetTestNodes.h"

#include <functional>
#include <limits>

using presettest::filledPresetNode;
using presettest::parse;
using presettest::samePresetNode;
using presettest::setText;

namespace
{
// One loadNode case on a parent parsed from xml. The what field labels the trace.
struct LocalLoadCase
{
    const char* what;
    const char* xml;
    // Turns the filled starting node into the expected one; nothing for "unchanged".
    std::function<void(_PRESET_NODE&)> change;
};

// Numbers follow atoi. For example, " +12kB" gives 12, "- 1" gives 0, "0x100" gives 0 and "007"
// gives 7. A Global attribute such as BeepWhenDone="7" is true, and an empty one is false.
const LocalLoadCase localLoadCases[] = {
    { "no children leave every field", "<P/>", nullptr },
    { "tags in other letter case, other kinds' tags and text are skipped",
      "<P>text<global MCUName=\"X\"/><GLOBAL FlashPage=\"1\"/><flashlist FlashName0=\"A\"/>"
      "<Writesetting Length=\"1\"/><WorkMode Mode=\"0\"/></P>",
      nullptr },
    { "Global with every attribute",
      "<P><Global MCUName=\"QVD828\" FlashPage=\"79\" UseWordAddress=\"0\" BeepWhenDone=\"7\""
      " ReadAndCheckAfterWrite=\"\"/></P>",
      [](_PRESET_NODE& n) {
          setText(n.mcuName, "QVD828");
          n.flashPage = 79;
          n.useWordAddress = false;
          n.beepWhenDone = true;
          n.readAndCheckAfterWrite = false;
      } },
    { "Global without attributes gives the defaults", "<P><Global mcuname=\"X\"/></P>",
      [](_PRESET_NODE& n) {
          // The Global child is there but has none of its attributes under their exact names, so
          // each Global field is reset to empty, 0 or false rather than kept.
          setText(n.mcuName, "");
          n.flashPage = 0;
          n.useWordAddress = n.beepWhenDone = n.readAndCheckAfterWrite = false;
      } },
    { "the second WriteSetting decides, a missing Length giving 0",
      "<P><WriteSetting Name=\"a.bin\" Length=\"256\" FileOffset=\"1\" FlashOffset=\"2\"/>"
      "<WriteSetting Name=\"b.bin\" FileOffset=\"3\" FlashOffset=\"4\"/></P>",
      [](_PRESET_NODE& n) {
          // Only the second WriteSetting counts. Its missing Length becomes 0, and nothing of
          // "a.bin" or 256 remains.
          setText(n.writeFile, "b.bin");
          n.writeLength = 0;
          n.writeFileOffset = 3;
          n.writeFlashOffset = 4;
      } },
    { "numbers read the atoi way",
      "<P><ReadSetting FlashOffset=\"-16\" Length=\"0x100\"/>"
      "<WriteSetting Name=\"w\" Length=\" +12kB\" FileOffset=\"- 1\" FlashOffset=\"007\"/></P>",
      [](_PRESET_NODE& n) {
          // A ReadSetting without Name empties readFile. Length "0x100" stops at the x, giving 0.
          setText(n.readFile, "");
          n.readFlashOffset = -16;
          n.readLength = 0;
          setText(n.writeFile, "w");
          n.writeLength = 12;
          n.writeFileOffset = 0;
          n.writeFlashOffset = 7;
      } },
    { "FlashList takes the attributes' document order",
      "<P><FlashList FlashName1=\"B\" FlashName0=\"A\" Other=\"C\"/></P>",
      [](_PRESET_NODE& n) { n.flashList = { "B", "A" }; } },
    { "FlashList counts every name with the case-sensitive prefix",
      "<P><FlashList FlashName=\"A\" FlashNameX=\"B\" flashname2=\"C\" XFlashName3=\"D\" FlashName07=\"E\"/></P>",
      [](_PRESET_NODE& n) { n.flashList = { "A", "B", "E" }; } },
    { "an empty FlashList empties the list", "<P><FlashList/></P>",
      [](_PRESET_NODE& n) { n.flashList.clear(); } },
    { "the last FlashList decides the whole list",
      "<P><FlashList FlashName0=\"A\" FlashName1=\"B\"/><FlashList FlashName0=\"C\"/></P>",
      [](_PRESET_NODE& n) { n.flashList = { "C" }; } },
    { "ReadSetting", "<P><ReadSetting Name=\"C:\\out\\read.bin\" FlashOffset=\"131072\" Length=\"4096\"/></P>",
      [](_PRESET_NODE& n) {
          setText(n.readFile, "C:\\out\\read.bin");
          n.readFlashOffset = 131072;
          n.readLength = 4096;
      } },
};
}

TEST(LocalPresetXml, LoadNodeReadsChildrenWithTheirDefaults)
{
    const CLocalPreset store;

    for (const auto& c : localLoadCases)
    {
        SCOPED_TRACE(c.what);
        auto parent = parse(c.xml);
        ASSERT_NE(parent, nullptr);

        // Both expected and node start from filledPresetNode, so change only needs to spell out
        // the fields that loadNode alters.
        auto expected = filledPresetNode();
        if (c.change)
            c.change(expected);

        auto node = filledPresetNode();
        store.loadNode(*parent, node);
        EXPECT_TRUE(samePresetNode(node, expected));
    }
}

TEST(LocalPresetXml, SaveNodeAppendsItsElementsInOrder)
{
    const CLocalPreset store;
    juce::XmlElement parent("Preset");
    parent.createNewChildElement("Keep");

    _PRESET_NODE node;
    // spareText is set, but the expected text below has no attribute for it: saveNode does not
    // write it.
    setText(node.spareText, "never written");
    setText(node.mcuName, "QVD828");
    // Eleven names show that the numbering goes past one digit, to FlashName10, in list order.
    node.flashList = { "F0", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10" };
    node.flashPage = -1;
    setText(node.writeFile, "in & out.bin");
    node.writeFileOffset = 1;
    // Negative numbers and int32 minimum are written as they are, with no range check.
    node.writeLength = -2;
    node.writeFlashOffset = 3;
    setText(node.readFile, "r.bin");
    node.readFlashOffset = std::numeric_limits<int32_t>::min();
    node.readLength = 5;
    node.useWordAddress = true;
    node.beepWhenDone = false;
    node.readAndCheckAfterWrite = true;

    store.saveNode(parent, node);

    EXPECT_EQ(parent.toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()),
              "<Preset><Keep/>"
              "<Global MCUName=\"QVD828\" FlashPage=\"-1\" UseWordAddress=\"1\" BeepWhenDone=\"0\""
              " ReadAndCheckAfterWrite=\"1\"/>"
              "<FlashList FlashName0=\"F0\" FlashName1=\"F1\" FlashName2=\"F2\" FlashName3=\"F3\" FlashName4=\"F4\""
              " FlashName5=\"F5\" FlashName6=\"F6\" FlashName7=\"F7\" FlashName8=\"F8\" FlashName9=\"F9\""
              " FlashName10=\"F10\"/>"
              "<WriteSetting Name=\"in &amp; out.bin\" Length=\"-2\" FileOffset=\"1\" FlashOffset=\"3\"/>"
              "<ReadSetting Name=\"r.bin\" FlashOffset=\"-2147483648\" Length=\"5\"/></Preset>");
}

TEST(LocalPresetXml, SaveNodeWritesEveryElementForAnEmptyNode)
{
    const CLocalPreset store;
    juce::XmlElement parent("Preset");

    store.saveNode(parent, _PRESET_NODE {});

    // An empty node still yields all four elements. An empty list is written as a bare
    // <FlashList/>.
    EXPECT_EQ(parent.toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()),
              "<Preset><Global MCUName=\"\" FlashPage=\"0\" UseWordAddress=\"0\" BeepWhenDone=\"0\""
              " ReadAndCheckAfterWrite=\"0\"/><FlashList/>"
              "<WriteSetting Name=\"\" Length=\"0\" FileOffset=\"0\" FlashOffset=\"0\"/>"
              "<ReadSetting Name=\"\" FlashOffset=\"0\" Length=\"0\"/></Preset>");
}

TEST(LocalPresetXml, SaveThenLoadGivesBackEveryFieldButSpareText)
{
    const CLocalPreset store;

    auto full = filledPresetNode();
    setText(full.mcuName, juce::String::fromUTF8("QVD828 \xc3\x9c <&\"'>"));
    // The list has an empty name and a duplicate. Both come back in place, because loading takes
    // the FlashName attributes in document order.
    full.flashList = { "F0", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "", "same", "same" };
    full.flashPage = -1;
    // maxPath - 1 characters is the longest text a buffer takes, as
    // TextsTooLongForTheirBufferLeaveItEmpty shows.
    setText(full.writeFile, juce::String::repeatedString("w", platform::maxPath - 1));
    full.writeFileOffset = std::numeric_limits<int32_t>::min();
    full.writeLength = std::numeric_limits<int32_t>::max();
    full.readFlashOffset = -131072;

    // mixed has an empty list and a mix of true and false switches, so a round trip cannot pass by
    // every switch sharing one value.
    auto mixed = filledPresetNode();
    mixed.flashList.clear();
    mixed.useWordAddress = false;
    mixed.readAndCheckAfterWrite = false;

    for (const auto* original : { &full, &mixed })
    {
        juce::XmlElement saved("Preset");
        store.saveNode(saved, *original);

        // Through the text form as well, as a file would hold it.
        auto reparsed = juce::parseXML(saved.toString());
        ASSERT_NE(reparsed, nullptr);

        // Default-constructed, so spareText stays empty because the saved XML carries none.
        _PRESET_NODE loaded;
        store.loadNode(*reparsed, loaded);
        EXPECT_TRUE(samePresetNode(loaded, *original, false));
        EXPECT_EQ(presets::bufferText(loaded.spareText), "");
    }
}

TEST(LocalPresetXml, CopyNodeCopiesEveryFieldSpareTextIncluded)
{
    const CLocalPreset store;
    const auto source = filledPresetNode();
    _PRESET_NODE destination;

    // copyNode copies spareText too, unlike a save and load.
    store.copyNode(destination, source);
    EXPECT_TRUE(samePresetNode(destination, source));

    // Copying a node onto itself keeps it.
    store.copyNode(destination, destination);
    EXPECT_TRUE(samePresetNode(destination, source));

    // Shorter texts end where the source's end, an empty list empties, false switches clear.
    const _PRESET_NODE empty;
    // Copying a default node must also clear fields, not only fill them.
    store.copyNode(destination, empty);
    EXPECT_TRUE(samePresetNode(destination, empty));
}

// Texts that do not fit a 260-character buffer are refused, never cut and never written past it.
TEST(LocalPresetXml, TextsTooLongForTheirBufferLeaveItEmpty)
{
    const CLocalPreset store;
    const struct
    {
        int length;
        // fits is whether both loadNode and setBufferText accept text of this length. maxPath - 1
        // characters plus the terminator fill the buffer; maxPath characters do not fit.
        bool fits;
    } cases[] = { { platform::maxPath - 1, true }, { platform::maxPath, false }, { 4000, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        const auto text = juce::String::repeatedString("x", c.length);
        juce::XmlElement parent("Preset");
        parent.createNewChildElement("Global")->setAttribute("MCUName", text);
        parent.createNewChildElement("WriteSetting")->setAttribute("Name", text);
        parent.createNewChildElement("ReadSetting")->setAttribute("Name", text);

        // The node starts filled, so a refused text shows as an empty field rather than the old
        // value.
        auto node = filledPresetNode();
        store.loadNode(parent, node);

        const auto expected = c.fits ? text : juce::String();
        EXPECT_EQ(presets::bufferText(node.mcuName), expected);
        EXPECT_EQ(presets::bufferText(node.writeFile), expected);
        EXPECT_EQ(presets::bufferText(node.readFile), expected);
        // Only the three named texts are touched; spareText keeps "spare".
        EXPECT_EQ(presets::bufferText(node.spareText), "spare");

        presets::TextBuffer buffer;
        // setBufferText reports whether the text was taken. A refused text leaves the buffer
        // empty, not cut short.
        EXPECT_EQ(presets::setBufferText(buffer, text), c.fits);
        EXPECT_EQ(presets::bufferText(buffer), expected);
    }
}

TEST(LocalPresetXml, BuffersWithoutTerminatorAreNeverReadPast)
{
    // Buffers alone on the heap, so that AddressSanitizer sees a read past the end.
    struct Buffer
    {
        presets::TextBuffer text;
    };
    // The Buffer struct makes the heap block exactly one TextBuffer, so reading one element past
    // it is outside the allocation.
    auto unterminated = std::make_unique<Buffer>();
    // Every element is set, so there is no terminator anywhere.
    std::fill(std::begin(unterminated->text), std::end(unterminated->text), L'x');

    // bufferText stops at the buffer's end, giving exactly maxPath characters.
    EXPECT_EQ(presets::bufferText(unterminated->text).length(), platform::maxPath);

    auto destination = std::make_unique<Buffer>();
    setText(destination->text, "d");
    // An unterminated source is refused with false, and the destination's earlier "d" is cleared.
    EXPECT_FALSE(presets::copyBufferText(destination->text, unterminated->text));
    EXPECT_EQ(presets::bufferText(destination->text), "");
}
