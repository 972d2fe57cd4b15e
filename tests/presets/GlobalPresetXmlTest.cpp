// The global settings' XML: "WorkMode", "WinSize" and "DriverPath".
#include "PresetTestNodes.h"

#include <limits>

using presettest::parse;
using presettest::sameGlobalNode;

namespace
{
// One loadNode case. The xml is parsed into the parent element, and after loading, the node must
// equal expected. The what field is only the trace label.
struct GlobalLoadCase
{
    const char* what;
    const char* xml;
    // Cases differ in this flag so that a WorkMode child can be seen turning the mode on or off,
    // and its absence can be seen keeping it.
    bool startWorkMode;
    // Fields are in the order workMode, left, top, width, height, driverPath. For example, in "the
    // last WinSize decides" the second WinSize has only top="9", which gives left 100, top 9,
    // width 500 and height 600: attributes missing from the WinSize that counts fall back to their
    // defaults.
    _GLOBAL_NODE_ expected;
};

// Every case starts from workMode = startWorkMode, window 1, 2, 3, 4 and driverPath "old".
const GlobalLoadCase globalLoadCases[] = {
    { "no children: window defaults, the rest kept", "<P/>", true, { true, 100, 100, 500, 600, "old" } },
    { "only text and foreign children", "<P>text<Other left=\"5\"/><Group><WinSize left=\"5\"/></Group></P>", false,
      { false, 100, 100, 500, 600, "old" } },
    { "WinSize with left alone", "<P><WinSize left=\"5\"/></P>", true, { true, 5, 100, 500, 600, "old" } },
    { "WinSize read the atoi way",
      "<P><WinSize left=\"-20\" top=\" 42px\" width=\"+7\" height=\"abc\"/></P>", true,
      { true, -20, 42, 7, 0, "old" } },
    { "WinSize tag in other letter case is skipped", "<P><winsize left=\"5\"/><WINSIZE top=\"6\"/></P>", true,
      { true, 100, 100, 500, 600, "old" } },
    { "attribute names match case-sensitively", "<P><WinSize Left=\"5\" LEFT=\"6\" Top=\"7\"/></P>", true,
      { true, 100, 100, 500, 600, "old" } },
    { "the first of two same-named attributes counts", "<P><WinSize left=\"5\" left=\"6\"/></P>", true,
      { true, 5, 100, 500, 600, "old" } },
    { "the last WinSize decides every window field",
      "<P><WinSize left=\"5\" top=\"6\" width=\"7\" height=\"8\"/><WinSize top=\"9\"/></P>", true,
      { true, 100, 9, 500, 600, "old" } },
    { "Mode 2 is on", "<P><WorkMode Mode=\"2\"/></P>", false, { true, 100, 100, 500, 600, "old" } },
    { "Mode -3 is on", "<P><WorkMode Mode=\" -3\"/></P>", false, { true, 100, 100, 500, 600, "old" } },
    { "empty Mode is off", "<P><WorkMode Mode=\"\"/></P>", true, { false, 100, 100, 500, 600, "old" } },
    { "Mode without leading digits is off", "<P><WorkMode Mode=\"x1\"/></P>", true,
      { false, 100, 100, 500, 600, "old" } },
    { "missing Mode is off", "<P><WorkMode mode=\"1\"/></P>", true, { false, 100, 100, 500, 600, "old" } },
    { "the last WorkMode decides", "<P><WorkMode Mode=\"1\"/><WorkMode Mode=\"0\"/></P>", true,
      { false, 100, 100, 500, 600, "old" } },
    { "DriverPath", "<P><DriverPath path=\"C:\\drivers\\qvd\"/></P>", true,
      { true, 100, 100, 500, 600, "C:\\drivers\\qvd" } },
    { "DriverPath without path empties it", "<P><DriverPath Path=\"x\"/></P>", true,
      { true, 100, 100, 500, 600, "" } },
};
}

TEST(GlobalPresetXml, LoadNodeReadsChildrenWithTheirDefaults)
{
    const GlobalPreset store;

    for (const auto& c : globalLoadCases)
    {
        SCOPED_TRACE(c.what);
        auto parent = parse(c.xml);
        ASSERT_NE(parent, nullptr);

        // The window starts at 1, 2, 3, 4, apart from the defaults 100, 100, 500, 600. So "<P/>"
        // shows the window being reset even without a WinSize, while workMode and "old" stay.
        _GLOBAL_NODE_ node { c.startWorkMode, 1, 2, 3, 4, "old" };
        // loadNode is called on a const store, so loading changes only the node passed in.
        store.loadNode(*parent, node);
        EXPECT_TRUE(sameGlobalNode(node, c.expected));
    }
}

TEST(GlobalPresetXml, SaveNodeAppendsItsElementsInOrder)
{
    const GlobalPreset store;
    juce::XmlElement parent("Settings");
    parent.createNewChildElement("Keep")->setAttribute("a", "1");

    // The elements are appended after the existing Keep child, so saveNode adds to the parent and
    // does not replace it. True is written as Mode="1".
    store.saveNode(parent, { true, -1920, -5, 800, 0, "C:\\Program Files\\QVD & co" });

    // A single line without a header makes the whole text comparable at once, with & escaped as
    // &amp; by the writer.
    EXPECT_EQ(parent.toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()),
              "<Settings><Keep a=\"1\"/><WorkMode Mode=\"1\"/>"
              "<WinSize left=\"-1920\" top=\"-5\" width=\"800\" height=\"0\"/>"
              "<DriverPath path=\"C:\\Program Files\\QVD &amp; co\"/></Settings>");
}

TEST(GlobalPresetXml, SaveThenLoadGivesBackEveryField)
{
    const GlobalPreset store;
    // These values hit the extremes: int32 minimum and maximum, an empty path, every XML special
    // character, and a non-ASCII letter given as UTF-8.
    const _GLOBAL_NODE_ nodes[] = {
        { true, -1920, -1, 1024, 768, juce::String::fromUTF8("C:\\drivers\\<\"quoted\" & 'single'>\xc3\x9c") },
        { false, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0, 1, "" },
    };

    for (const auto& original : nodes)
    {
        juce::XmlElement saved("Settings");
        store.saveNode(saved, original);

        // Through the text form as well, as a file would hold it.
        auto reparsed = juce::parseXML(saved.toString());
        ASSERT_NE(reparsed, nullptr);

        // Zeroed, so every field that matches must have come from the XML.
        _GLOBAL_NODE_ loaded {};
        store.loadNode(*reparsed, loaded);
        EXPECT_TRUE(sameGlobalNode(loaded, original));
    }
}

TEST(GlobalPresetXml, CopyNodeCopiesEveryField)
{
    const GlobalPreset store;
    const _GLOBAL_NODE_ source { true, -1, 2, 3, 4, "path" };
    _GLOBAL_NODE_ destination {};

    // Every field goes to the destination, workMode and driverPath included.
    store.copyNode(destination, source);
    EXPECT_TRUE(sameGlobalNode(destination, source));
}
