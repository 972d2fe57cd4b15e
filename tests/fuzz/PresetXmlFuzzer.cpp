// libFuzzer target: arbitrary text parsed as XML and given to the loaders of both preset stores,
// the document's root and each of its child elements as the parent of one record. What a loader
// took is saved, parsed and loaded again: the second load gives the same record, into a record
// whose every field held something else first (so a field the save left out shows), and saving
// that record writes the same text again.
#include "FuzzSupport.h"
#include "presets/Presets.h"

#include <juce_core/juce_core.h>

namespace
{
bool sameGlobal(const _GLOBAL_NODE_& a, const _GLOBAL_NODE_& b)
{
    return a.workMode == b.workMode && a.left == b.left && a.top == b.top && a.width == b.width
           && a.height == b.height && a.driverPath == b.driverPath;
}

// Every field that the XML carries (the spare text is carried by copies only).
bool samePreset(const _PRESET_NODE& a, const _PRESET_NODE& b)
{
    using presets::bufferText;
    return bufferText(a.mcuName) == bufferText(b.mcuName) && a.flashList == b.flashList
           && a.flashPage == b.flashPage && bufferText(a.writeFile) == bufferText(b.writeFile)
           && a.writeFileOffset == b.writeFileOffset && a.writeLength == b.writeLength
           && a.writeFlashOffset == b.writeFlashOffset && bufferText(a.readFile) == bufferText(b.readFile)
           && a.readFlashOffset == b.readFlashOffset && a.readLength == b.readLength
           && a.useWordAddress == b.useWordAddress && a.beepWhenDone == b.beepWhenDone
           && a.readAndCheckAfterWrite == b.readAndCheckAfterWrite;
}

// A record unlike anything a load of saved XML gives back.
_GLOBAL_NODE_ otherGlobal(const _GLOBAL_NODE_& node)
{
    _GLOBAL_NODE_ other;
    other.workMode = ! node.workMode;
    other.left = node.left ^ 1;
    other.top = node.top ^ 1;
    other.width = node.width ^ 1;
    other.height = node.height ^ 1;
    other.driverPath = node.driverPath + "x";
    return other;
}

_PRESET_NODE otherPreset(const _PRESET_NODE& node)
{
    _PRESET_NODE other;
    presets::setBufferText(other.mcuName, presets::bufferText(node.mcuName).isEmpty() ? "x" : "");
    other.flashList = node.flashList;
    other.flashList.add("x");
    other.flashPage = node.flashPage ^ 1;
    presets::setBufferText(other.writeFile, presets::bufferText(node.writeFile).isEmpty() ? "x" : "");
    other.writeFileOffset = node.writeFileOffset ^ 1;
    other.writeLength = node.writeLength ^ 1;
    other.writeFlashOffset = node.writeFlashOffset ^ 1;
    presets::setBufferText(other.readFile, presets::bufferText(node.readFile).isEmpty() ? "x" : "");
    other.readFlashOffset = node.readFlashOffset ^ 1;
    other.readLength = node.readLength ^ 1;
    other.useWordAddress = ! node.useWordAddress;
    other.beepWhenDone = ! node.beepWhenDone;
    other.readAndCheckAfterWrite = ! node.readAndCheckAfterWrite;
    return other;
}

// Text that JUCE 7.0.5's XmlDocument itself cannot take is left out, so that the runs test the
// loaders. The stores never write any of it; whoever loads preset XML from a file needs the same
// guards (or a parser of its own):
// - A hexadecimal character reference steps one character too far after its digits. When the
//   text ends there ("&#x", "&#x41"), that is past the terminator and it reads on through the
//   heap; a newline after the document keeps the step inside.
// - An unknown entity is kept as its name; one that starts with '<' ("&<P>&#x;") is parsed again
//   as elements from a string of its own, which ends right after such a reference.
// - A DOCTYPE: its entities expand without a bound (a few hundred bytes ask for gigabytes).
// - A processing instruction followed by text inside an element ("<P><??>o"): the parser skips
//   the instruction, rolls back to read the text, meets the instruction again, for ever. Only the
//   declaration at the very start is let through.
bool juceParserCanTake(const juce::String& text)
{
    return ! text.contains("&<") && ! text.containsIgnoreCase("<!DOCTYPE") && text.indexOf(1, "<?") < 0;
}

template <typename Store, typename Node, typename Same, typename Other>
void roundTrip(const Store& store, const juce::XmlElement& parent, Same same, Other other)
{
    Node loaded;
    store.loadNode(parent, loaded);

    Node copied;
    store.copyNode(copied, loaded);
    FUZZ_CHECK(same(copied, loaded));

    juce::XmlElement saved("Preset");
    store.saveNode(saved, loaded);
    const auto text = saved.toString();
    const auto parsed = juce::parseXML(text);
    FUZZ_CHECK(parsed != nullptr);

    Node again = other(loaded);
    store.loadNode(*parsed, again);
    FUZZ_CHECK(same(again, loaded));

    juce::XmlElement savedAgain("Preset");
    store.saveNode(savedAgain, again);
    FUZZ_CHECK(savedAgain.toString() == text);
}

void loadBoth(const juce::XmlElement& parent)
{
    const GlobalPreset global;
    roundTrip<GlobalPreset, _GLOBAL_NODE_>(global, parent, sameGlobal, otherGlobal);
    const CLocalPreset local;
    roundTrip<CLocalPreset, _PRESET_NODE>(local, parent, samePreset, otherPreset);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Decoded as JUCE decodes a file it loads as text (a byte-order mark chooses UTF-16, invalid
    // UTF-8 falls back to Windows-1252): a juce::String must never hold invalid UTF-8, which
    // String::fromUTF8 does not check in a release build.
    const auto text = juce::String::createStringFromData(data, (int) size);
    if (! juceParserCanTake(text))
        return 0;
    // The newline after the document is legal after the root element and keeps the parser's
    // extra step after a "&#x" (see above) inside the text.
    juce::XmlDocument document(text + "\n");
    const auto root = document.getDocumentElement();
    if (root == nullptr)
        return 0;

    loadBoth(*root);
    for (const auto* child : root->getChildIterator())
        loadBoth(*child);
    return 0;
}
