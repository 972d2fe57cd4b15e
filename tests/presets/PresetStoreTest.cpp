// The stores: names found ignoring letter case but kept as first stored, insertion order, copies.
#include "PresetTestNodes.h"

using presettest::filledPresetNode;
using presettest::samePresetNode;
using presettest::setText;

namespace
{
class PresetStoreTest : public ::testing::Test
{
protected:
    // A node told apart from the others by its page and MCU name.
    static _PRESET_NODE nodeFor(int page)
    {
        auto node = filledPresetNode();
        node.flashPage = page;
        setText(node.mcuName, "MCU" + juce::String(page));
        return node;
    }

    // Each name gets pages 1, 2, 3 and so on in the order given, so a node's page tells which name
    // it was stored with.
    void storeAll(std::initializer_list<const char*> names)
    {
        int page = 0;
        for (const auto* name : names)
            store.storeNode(name, nodeFor(++page));
    }

    CLocalPreset store;
};
}

TEST_F(PresetStoreTest, KeepsEveryNameAsGivenInInsertionOrder)
{
    store.storeNode("b", nodeFor(1));
    store.storeNode("C", nodeFor(2));
    store.storeNode("a", nodeFor(3));
    store.storeNode("", nodeFor(4));
    // autoSavePresetName is stored like any other name. Its text is "******AutoSave******".
    store.storeNode(autoSavePresetName, nodeFor(5));

    // getNames gives names in insertion order and keeps the exact letters, not sorted and not
    // case-folded.
    EXPECT_EQ(store.getNames(), juce::StringArray({ "b", "C", "a", "", "******AutoSave******" }));
    ASSERT_NE(store.findEntry(""), nullptr);
    EXPECT_EQ(store.findEntry("")->node.flashPage, 4);
}

TEST_F(PresetStoreTest, FindIgnoresLetterCaseAndGivesTheStoredName)
{
    storeAll({ "first", "TEST", "last" });

    for (const auto* asked : { "TEST", "test", "Test", "tEsT" })
    {
        SCOPED_TRACE(asked);
        auto* entry = store.findEntry(asked);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->name, "TEST");
        EXPECT_EQ(entry->node.flashPage, 2);
    }

    // Lookup neither trims nor matches prefixes. The empty name is not found when no entry holds
    // it.
    for (const auto* asked : { "TES", "TEST ", " TEST", "" })
    {
        SCOPED_TRACE(asked);
        EXPECT_EQ(store.findEntry(asked), nullptr);
    }
}

TEST_F(PresetStoreTest, StoringUnderAKnownNameReplacesTheNodeInPlace)
{
    storeAll({ "first", "TEST", "last" });
    auto replacement = nodeFor(42);
    setText(replacement.spareText, "carried along");
    replacement.flashList = { "A", "B" };

    // "Test" finds "TEST" ignoring case. The stored name stays "TEST", and the whole node is
    // replaced, spareText and list included.
    store.storeNode("Test", replacement);

    EXPECT_EQ(store.getNames(), juce::StringArray({ "first", "TEST", "last" }));
    EXPECT_TRUE(samePresetNode(store.entries[1].node, replacement));
    EXPECT_EQ(store.entries[0].node.flashPage, 1);
    EXPECT_EQ(store.entries[2].node.flashPage, 3);
}

TEST_F(PresetStoreTest, StoresACopyOfTheNode)
{
    auto node = nodeFor(7);
    store.storeNode("p", node);

    // These changes come after storing, so the stored node must not follow them.
    node.flashPage = 8;
    node.flashList.add("later");
    setText(node.writeFile, "changed.bin");

    EXPECT_TRUE(samePresetNode(store.findEntry("p")->node, nodeFor(7)));
}

TEST_F(PresetStoreTest, StoresOneOfItsOwnNodes)
{
    storeAll({ "first", "second" });
    store.entries.shrink_to_fit(); // the next new entry moves every entry

    // The node passed in lives inside entries. Adding "copy" may move the entries, yet the stored
    // copy must still equal nodeFor(1).
    store.storeNode("copy", store.entries[0].node);
    // Here the node replaced is the very node passed in, and it must stay unchanged.
    store.storeNode("SECOND", store.findEntry("second")->node);

    EXPECT_EQ(store.getNames(), juce::StringArray({ "first", "second", "copy" }));
    EXPECT_TRUE(samePresetNode(store.entries[2].node, nodeFor(1)));
    EXPECT_TRUE(samePresetNode(store.entries[1].node, nodeFor(2)));
}

TEST_F(PresetStoreTest, RemoveEntryErasesTheEntryFoundIgnoringCase)
{
    const juce::StringArray stored { "first", "Middle", "last" };
    const struct
    {
        const char* removed;
        juce::StringArray left;
    } cases[] = {
        { "MIDDLE", { "first", "last" } },
        { "first", { "Middle", "last" } },
        { "middle ", stored }, // no such entry: nothing changes
        { "", stored },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.removed);
        // The store is emptied before each case, so every case starts from the same three entries.
        store.entries.clear();
        storeAll({ "first", "Middle", "last" });

        store.removeEntry(c.removed);

        // "middle " with a trailing space and "" match nothing, and nothing changes.
        EXPECT_EQ(store.getNames(), c.left);
        // The entries left keep their own nodes.
        for (const auto& entry : store.entries)
            EXPECT_EQ(entry.node.flashPage, stored.indexOf(entry.name) + 1) << entry.name;
    }
}
