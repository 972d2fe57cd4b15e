// The byte a discovery ping carries: one output's name for the link's whole life, whatever place
// the listings give it.
#include "devicelink/PingTags.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
juce::StringArray outputs(int first, int count)
{
    juce::StringArray listing;
    for (int i = first; i < first + count; ++i)
        listing.add("out-" + juce::String(i));
    return listing;
}

TEST(PingTags, AnOutputKeepsItsTagWhereverTheListingPutsIt)
{
    PingTags tags;
    EXPECT_EQ(tags.assign({ "synth", "programmer" }), (std::vector<int> { 0, 1 })) << "first listed: its place";
    EXPECT_EQ(tags.assign({ "keyboard", "synth", "programmer" }), (std::vector<int> { 2, 0, 1 }));
    EXPECT_EQ(tags.assign({ "programmer" }), (std::vector<int> { 1 }));
    EXPECT_EQ(tags.assign({ "synth", "keyboard", "programmer" }), (std::vector<int> { 0, 2, 1 }));
}

// A ping's byte has seven bits and one value for the pings that hold no output: once every other
// value was given, a new output takes the tag of the one unlisted longest, never one of its own
// listing; a listing with more outputs than tags leaves the last without one.
TEST(PingTags, OnceAllAreGivenTheOneUnlistedLongestIsTakenAgain)
{
    PingTags tags;
    const auto first = tags.assign(outputs(0, 127));
    EXPECT_EQ(first.front(), 0);
    EXPECT_EQ(first.back(), 126);
    EXPECT_EQ(tags.assign(outputs(50, 77)).front(), 50); // out-0 to out-49 are no longer listed
    EXPECT_EQ(tags.assign(outputs(10, 40)).front(), 10); // out-50 to out-126 are not listed now

    // out-0 to out-9 went unlisted longest; then out-50 and on, listed after them.
    juce::StringArray listing = outputs(200, 11);
    listing.addArray(outputs(10, 40));
    const auto tagsNow = tags.assign(listing);
    EXPECT_EQ(std::vector<int>(tagsNow.begin(), tagsNow.begin() + 11),
              (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 50 }));
    EXPECT_EQ(tagsNow[11], 10) << "out-10 keeps its own";

    const auto crowded = tags.assign(outputs(300, 128));
    EXPECT_EQ(std::count(crowded.begin(), crowded.end(), -1), 1);
    EXPECT_EQ(crowded.back(), -1);
    EXPECT_EQ(std::count(crowded.begin(), crowded.end(), PingTags::unpaired), 0);
}
}
