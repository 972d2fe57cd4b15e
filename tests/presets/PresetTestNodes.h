/*
 * Gives the preset tests their inputs and their checks. Case XML and buffer texts become elements
 * and node fields, and any refusal is reported as a test failure where it happens. A preset with
 * every field set apart serves as a starting point, so a load that resets a field or leaves it
 * alone can be seen. The comparisons return gtest assertion results that name each field that
 * differs and its expected value, not a bare false.
 */
#pragma once
// Records with every field set apart, and comparisons that name the fields that differ.

#include <gtest/gtest.h>

#include "presets/Presets.h"

#include <memory>

namespace presettest
{
inline std::unique_ptr<juce::XmlElement> parse(const char* xml)
{
    auto element = juce::parseXML(juce::String::fromUTF8(xml));
    // ADD_FAILURE is not fatal. Null is still returned, and the caller's ASSERT_NE then ends that
    // case.
    if (element == nullptr)
        ADD_FAILURE() << "not well-formed: " << xml;
    return element;
}

inline void setText(presets::TextBuffer& buffer, const juce::String& text)
{
    // ASSERT_TRUE in a void helper returns only from this helper, not from the calling test. The
    // failure is recorded, and the offending text is printed with it.
    ASSERT_TRUE(presets::setBufferText(buffer, text)) << text;
}

// A preset whose every field differs from the defaults and from what the XML cases write.
inline _PRESET_NODE filledPresetNode()
{
    _PRESET_NODE node;
    setText(node.spareText, "spare");
    setText(node.mcuName, "OldMcu");
    node.flashList = { "OldFlash" };
    node.flashPage = 11;
    setText(node.writeFile, "old-write.bin");
    node.writeFileOffset = 12;
    node.writeLength = 13;
    node.writeFlashOffset = 14;
    setText(node.readFile, "old-read.bin");
    node.readFlashOffset = 15;
    node.readLength = 16;
    node.useWordAddress = true;
    node.beepWhenDone = true;
    node.readAndCheckAfterWrite = true;
    return node;
}

// Set compareSpareText to false for save-then-load round trips, because the saved XML never
// carries spareText. Every other field is always compared. The result lists each difference,
// joined by "; ", for example: flashPage is 2, expected 3; readFile is "a", expected "".
inline ::testing::AssertionResult samePresetNode(const _PRESET_NODE& actual, const _PRESET_NODE& expected,
                                                 bool compareSpareText = true)
{
    juce::StringArray differences;
    auto text = [&](const char* field, const presets::TextBuffer& a, const presets::TextBuffer& e) {
        if (presets::bufferText(a) != presets::bufferText(e))
            differences.add(juce::String(field) + " is \"" + presets::bufferText(a) + "\", expected \""
                            + presets::bufferText(e) + "\"");
    };
    auto number = [&](const char* field, int a, int e) {
        if (a != e)
            differences.add(juce::String(field) + " is " + juce::String(a) + ", expected " + juce::String(e));
    };

    if (compareSpareText)
        text("spareText", actual.spareText, expected.spareText);
    text("mcuName", actual.mcuName, expected.mcuName);
    if (actual.flashList != expected.flashList)
        differences.add("flashList is [" + actual.flashList.joinIntoString("|") + "], expected ["
                        + expected.flashList.joinIntoString("|") + "]");
    number("flashPage", actual.flashPage, expected.flashPage);
    text("writeFile", actual.writeFile, expected.writeFile);
    number("writeFileOffset", actual.writeFileOffset, expected.writeFileOffset);
    number("writeLength", actual.writeLength, expected.writeLength);
    number("writeFlashOffset", actual.writeFlashOffset, expected.writeFlashOffset);
    text("readFile", actual.readFile, expected.readFile);
    number("readFlashOffset", actual.readFlashOffset, expected.readFlashOffset);
    number("readLength", actual.readLength, expected.readLength);
    // The bool switches go through the int lambda, so a mismatch prints as 0 or 1.
    number("useWordAddress", actual.useWordAddress, expected.useWordAddress);
    number("beepWhenDone", actual.beepWhenDone, expected.beepWhenDone);
    number("readAndCheckAfterWrite", actual.readAndCheckAfterWrite, expected.readAndCheckAfterWrite);

    if (differences.isEmpty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differences.joinIntoString("; ");
}

inline ::testing::AssertionResult sameGlobalNode(const _GLOBAL_NODE_& actual, const _GLOBAL_NODE_& expected)
{
    // Both nodes are compared by their formatted text, so equal text means every field is equal,
    // driverPath included. On failure the same text shows both sides.
    auto describe = [](const _GLOBAL_NODE_& n) {
        return juce::String::formatted("workMode %d, left %d, top %d, width %d, height %d, driverPath \"",
                                       (int) n.workMode, n.left, n.top, n.width, n.height)
               + n.driverPath + "\"";
    };
    if (describe(actual) == describe(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(actual) << "\n  expected " << describe(expected);
}
}
