#pragma once
// The two stores of named records: the global settings and the user's presets of the raw read
// and write settings. Both live in memory for the run; the XML operations are their
// serialisation (one record as child elements of a parent element) for whoever wants to keep
// them somewhere.

#include <juce_core/juce_core.h>

#include "platform/Platform.h"

#include <cstdint>
#include <vector>

// The name reserved for an automatic save. Nothing stores an entry under it, the preset list
// leaves it out, and looking it up without success is not an error.
inline const juce::String autoSavePresetName { "******AutoSave******" };

// ---- Fixed wide buffers -------------------------------------------------------------------
// The preset records keep their MCU name and their paths in 260-character buffers like every
// path of the tool. A text that does not fit (260 characters or more) is refused, not cut: the
// buffer is left empty and the call returns false, so a caller that can report it does so.
namespace presets
{
using TextBuffer = wchar_t[platform::maxPath];

// The buffer's text up to its terminator, never reading past the buffer.
juce::String bufferText(const TextBuffer& buffer);

// Puts the text with its terminator into the buffer; false (buffer emptied) when it does not fit.
bool setBufferText(TextBuffer& buffer, const juce::String& text);

// Copies a terminated text between buffers; false (destination emptied) when the source holds no
// terminator within its 260 characters. Source and destination may be the same buffer.
bool copyBufferText(TextBuffer& destination, const TextBuffer& source);
}

// ---- Records ------------------------------------------------------------------------------
// Global settings. Nothing in the tool reads them.
struct _GLOBAL_NODE_
{
    bool workMode = false;
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    juce::String driverPath;
};

// One user preset of the advanced panel's read and write settings.
struct _PRESET_NODE
{
    // Carried along by copies but held by no control and no XML element.
    presets::TextBuffer spareText = {};
    presets::TextBuffer mcuName = {};
    juce::StringArray flashList;
    int32_t flashPage = 0;
    presets::TextBuffer writeFile = {};
    int32_t writeFileOffset = 0;
    int32_t writeLength = 0;
    int32_t writeFlashOffset = 0;
    presets::TextBuffer readFile = {};
    int32_t readFlashOffset = 0;
    int32_t readLength = 0;
    bool useWordAddress = false;
    bool beepWhenDone = false;
    bool readAndCheckAfterWrite = false;
};

// One named record of a store: the name exactly as it was first stored, and the record.
template <typename NODE>
struct PresetEntry
{
    juce::String name;
    NODE node;
};

// ---- Stores -------------------------------------------------------------------------------
// A store of named records of one kind. Names are unique ignoring letter case, because entries
// are only added through storeNode. The record operations (loadNode, saveNode, copyNode) work on
// their arguments only, never on the store.
template <typename NODE>
class QVDPreset
{
public:
    virtual ~QVDPreset() = default;

    // Reads the parent's child elements into node. Fields whose element is absent keep their
    // value; missing attributes give their defaults. Reports nothing.
    virtual void loadNode(const juce::XmlElement& parent, NODE& node) const = 0;

    // Appends the node's elements after the parent's existing children. The name is not written.
    virtual void saveNode(juce::XmlElement& parent, const NODE& node) const = 0;

    // Copies every field of source into destination.
    virtual void copyNode(NODE& destination, const NODE& source) const = 0;

    // The first entry whose name equals the given one ignoring letter case, or null. The pointer
    // stays valid until the next storeNode or removeEntry.
    PresetEntry<NODE>* findEntry(const juce::String& name)
    {
        for (auto& entry : entries)
            if (entry.name.equalsIgnoreCase(name))
                return &entry;

        return nullptr;
    }

    // Replaces the node of the entry that findEntry finds (its name and place stay as they are),
    // or appends a new entry under the name exactly as given. Every name is accepted.
    void storeNode(const juce::String& name, const NODE& node)
    {
        if (auto* existing = findEntry(name))
        {
            copyNode(existing->node, node);
            return;
        }

        // Built whole before it goes in: node may be one of this store's own entries, which the
        // vector's growth would move away.
        PresetEntry<NODE> entry;
        entry.name = name;
        copyNode(entry.node, node);
        entries.push_back(std::move(entry));
    }

    // Erases the entry that findEntry finds, if any; the others keep their order.
    void removeEntry(const juce::String& name)
    {
        if (auto* existing = findEntry(name))
            entries.erase(entries.begin() + (existing - entries.data()));
    }

    // The entries' names in store order.
    juce::StringArray getNames() const
    {
        juce::StringArray names;
        for (const auto& entry : entries)
            names.add(entry.name);
        return names;
    }

    // In insertion order; a replaced entry keeps its place.
    std::vector<PresetEntry<NODE>> entries;
};

// Global settings: "WorkMode", "WinSize" and "DriverPath".
class GlobalPreset : public QVDPreset<_GLOBAL_NODE_>
{
public:
    GlobalPreset() = default;

    void loadNode(const juce::XmlElement& parent, _GLOBAL_NODE_& node) const override;
    void saveNode(juce::XmlElement& parent, const _GLOBAL_NODE_& node) const override;
    void copyNode(_GLOBAL_NODE_& destination, const _GLOBAL_NODE_& source) const override;
};

// User presets: "Global", "FlashList", "WriteSetting" and "ReadSetting".
class CLocalPreset : public QVDPreset<_PRESET_NODE>
{
public:
    CLocalPreset() = default;

    void loadNode(const juce::XmlElement& parent, _PRESET_NODE& node) const override;
    void saveNode(juce::XmlElement& parent, const _PRESET_NODE& node) const override;
    void copyNode(_PRESET_NODE& destination, const _PRESET_NODE& source) const override;
};
