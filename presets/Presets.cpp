/*
 * Converts between fixed-size wide-character text buffers and juce::String, and writes and reads
 * two kinds of preset node as child elements of an XML parent. The buffer helpers keep every
 * buffer terminated within maxPath and empty it when a text does not fit. GlobalPreset and
 * CLocalPreset each provide loadNode, saveNode and copyNode: saving appends one child per group of
 * fields, and loading matches children by exact tag. On load, a group whose child is missing keeps
 * its old values, except the window rectangle, which falls back to defaults.
 */
#include "presets/Presets.h"

#include <cstring>
#include <cwchar>

namespace presets
{
namespace
{
// Characters before the terminator, or maxPath when the buffer holds none.
size_t boundedLength(const wchar_t* text)
{
    size_t length = 0;
    // "abc" followed by 0 gives 3. A buffer with no 0 in its first maxPath characters gives
    // maxPath, which putText then refuses.
    while (length < (size_t) platform::maxPath && text[length] != 0)
        ++length;
    return length;
}

// Puts a text of the given length and its terminator into the buffer, or empties the buffer when
// they do not fit. The source may be the buffer itself.
bool putText(TextBuffer& buffer, const wchar_t* source, size_t length)
{
    // The terminator needs a place too: a text of maxPath - 1 characters fits, but one of maxPath
    // characters does not.
    if (length >= (size_t) platform::maxPath)
    {
        buffer[0] = 0;
        return false;
    }

    // memmove allows the overlap a self-copy causes. The extra character copies the terminator,
    // which sits at source[length] for both callers.
    std::memmove(buffer, source, (length + 1) * sizeof(wchar_t));
    return true;
}
}

juce::String bufferText(const TextBuffer& buffer)
{
    return juce::String(buffer, boundedLength(buffer));
}

bool setBufferText(TextBuffer& buffer, const juce::String& text)
{
    const wchar_t* source = text.toWideCharPointer();
    // wcslen stops at the first 0, so a string holding a zero character is cut there.
    return putText(buffer, source, std::wcslen(source));
}

bool copyBufferText(TextBuffer& destination, const TextBuffer& source)
{
    // An unterminated source measures maxPath and so empties the destination.
    return putText(destination, source, boundedLength(source));
}
}

namespace
{
// Switches are written as "1" or "0" and read as on for any number but 0.
int switchValue(bool on) { return on ? 1 : 0; }

bool readSwitch(const juce::XmlElement& element, const char* attribute)
{
    // A missing attribute reads as 0, which is off. Any other number, such as "2", is on.
    return element.getIntAttribute(attribute, 0) != 0;
}

// An over-long text leaves the field empty; the XML operations report nothing.
void readText(const juce::XmlElement& element, const char* attribute, presets::TextBuffer& field)
{
    presets::setBufferText(field, element.getStringAttribute(attribute));
}
}

// ---- GlobalPreset -------------------------------------------------------------------------

namespace
{
// The window rectangle of a missing attribute, and of a parent without any "WinSize" child.
constexpr int32_t defaultLeft = 100;
constexpr int32_t defaultTop = 100;
constexpr int32_t defaultWidth = 500;
constexpr int32_t defaultHeight = 600;
}

void GlobalPreset::loadNode(const juce::XmlElement& parent, _GLOBAL_NODE_& node) const
{
    bool windowRead = false;

    // Tags and attribute names match exactly; XmlElement::hasTagName would ignore case.
    for (const auto* child : parent.getChildIterator())
    {
        const auto& tag = child->getTagName();

        if (tag == "WorkMode")
        {
            // If a tag appears more than once, the last child of that tag wins.
            node.workMode = readSwitch(*child, "Mode");
        }
        else if (tag == "WinSize")
        {
            // Each missing attribute takes its own default, so a WinSize holding only "left" keeps
            // that value and defaults the other three.
            node.left = child->getIntAttribute("left", defaultLeft);
            node.top = child->getIntAttribute("top", defaultTop);
            node.width = child->getIntAttribute("width", defaultWidth);
            node.height = child->getIntAttribute("height", defaultHeight);
            windowRead = true;
        }
        else if (tag == "DriverPath")
        {
            // A missing attribute gives an empty path.
            node.driverPath = child->getStringAttribute("path");
        }
    }

    if (! windowRead)
    {
        node.left = defaultLeft;
        node.top = defaultTop;
        node.width = defaultWidth;
        node.height = defaultHeight;
    }
}

void GlobalPreset::saveNode(juce::XmlElement& parent, const _GLOBAL_NODE_& node) const
{
    // The children are appended, so a parent that already has these tags ends up with duplicates,
    // and loading keeps the later ones.
    parent.createNewChildElement("WorkMode")->setAttribute("Mode", switchValue(node.workMode));

    auto* window = parent.createNewChildElement("WinSize");
    window->setAttribute("left", node.left);
    window->setAttribute("top", node.top);
    window->setAttribute("width", node.width);
    window->setAttribute("height", node.height);

    parent.createNewChildElement("DriverPath")->setAttribute("path", node.driverPath);
}

void GlobalPreset::copyNode(_GLOBAL_NODE_& destination, const _GLOBAL_NODE_& source) const
{
    destination.workMode = source.workMode;
    destination.left = source.left;
    destination.top = source.top;
    destination.width = source.width;
    destination.height = source.height;
    destination.driverPath = source.driverPath;
}

// ---- CLocalPreset -------------------------------------------------------------------------

namespace
{
const juce::String flashNamePrefix { "FlashName" };
}

void CLocalPreset::loadNode(const juce::XmlElement& parent, _PRESET_NODE& node) const
{
    for (const auto* child : parent.getChildIterator())
    {
        const auto& tag = child->getTagName();

        if (tag == "Global")
        {
            // A missing MCUName attribute reads as an empty text and empties the field.
            readText(*child, "MCUName", node.mcuName);
            // Missing numeric attributes read as 0.
            node.flashPage = child->getIntAttribute("FlashPage", 0);
            node.useWordAddress = readSwitch(*child, "UseWordAddress");
            node.beepWhenDone = readSwitch(*child, "BeepWhenDone");
            node.readAndCheckAfterWrite = readSwitch(*child, "ReadAndCheckAfterWrite");
        }
        else if (tag == "FlashList")
        {
            // The attributes' order is the list's order; the index after the prefix is not read.
            node.flashList.clear();
            for (int i = 0; i < child->getNumAttributes(); ++i)
                if (child->getAttributeName(i).startsWith(flashNamePrefix))
                    node.flashList.add(child->getAttributeValue(i));
        }
        else if (tag == "WriteSetting")
        {
            readText(*child, "Name", node.writeFile);
            node.writeLength = child->getIntAttribute("Length", 0);
            node.writeFileOffset = child->getIntAttribute("FileOffset", 0);
            node.writeFlashOffset = child->getIntAttribute("FlashOffset", 0);
        }
        else if (tag == "ReadSetting")
        {
            readText(*child, "Name", node.readFile);
            node.readFlashOffset = child->getIntAttribute("FlashOffset", 0);
            node.readLength = child->getIntAttribute("Length", 0);
        }
    }
}

void CLocalPreset::saveNode(juce::XmlElement& parent, const _PRESET_NODE& node) const
{
    auto* global = parent.createNewChildElement("Global");
    global->setAttribute("MCUName", presets::bufferText(node.mcuName));
    global->setAttribute("FlashPage", node.flashPage);
    global->setAttribute("UseWordAddress", switchValue(node.useWordAddress));
    global->setAttribute("BeepWhenDone", switchValue(node.beepWhenDone));
    global->setAttribute("ReadAndCheckAfterWrite", switchValue(node.readAndCheckAfterWrite));

    // Written even when the list is empty, so that loading it back empties the list.
    auto* flashes = parent.createNewChildElement("FlashList");
    for (int i = 0; i < node.flashList.size(); ++i)
        flashes->setAttribute(flashNamePrefix + juce::String(i), node.flashList[i]);

    auto* write = parent.createNewChildElement("WriteSetting");
    write->setAttribute("Name", presets::bufferText(node.writeFile));
    // Numbers are written in decimal, whatever form the controls show.
    write->setAttribute("Length", node.writeLength);
    write->setAttribute("FileOffset", node.writeFileOffset);
    write->setAttribute("FlashOffset", node.writeFlashOffset);

    auto* read = parent.createNewChildElement("ReadSetting");
    read->setAttribute("Name", presets::bufferText(node.readFile));
    read->setAttribute("FlashOffset", node.readFlashOffset);
    read->setAttribute("Length", node.readLength);
}

void CLocalPreset::copyNode(_PRESET_NODE& destination, const _PRESET_NODE& source) const
{
    // spareText is copied here, although neither saveNode nor loadNode writes or reads it.
    presets::copyBufferText(destination.spareText, source.spareText);
    // The texts go through copyBufferText, so an unterminated source field leaves the destination
    // empty.
    presets::copyBufferText(destination.mcuName, source.mcuName);
    presets::copyBufferText(destination.writeFile, source.writeFile);
    presets::copyBufferText(destination.readFile, source.readFile);

    destination.flashList = source.flashList;

    destination.flashPage = source.flashPage;
    destination.writeFileOffset = source.writeFileOffset;
    destination.writeLength = source.writeLength;
    destination.writeFlashOffset = source.writeFlashOffset;
    destination.readFlashOffset = source.readFlashOffset;
    destination.readLength = source.readLength;

    destination.useWordAddress = source.useWordAddress;
    destination.beepWhenDone = source.beepWhenDone;
    destination.readAndCheckAfterWrite = source.readAndCheckAfterWrite;
}
