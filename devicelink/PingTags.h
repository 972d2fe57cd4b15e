#pragma once
// The byte that a discovery ping carries and the programmer's reply echoes. It names an output by
// its identifier for the link's whole life, never by the output's place in a listing: a reply
// that comes after its pass, when a port plugged in meanwhile has moved the others down the
// listing, still names the output whose ping it answers. While the listing stays as it was, an
// output's tag is its place in it.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

class PingTags
{
public:
    // The byte travels in seven bits. Its highest value goes with the pings by index, before any
    // output is held: their replies pair with nothing, whenever they come.
    static constexpr int unpaired = 0x7F;

    // The tag of each identifier of one listing, in its order; -1 where none is left. A new
    // identifier takes a tag never given, else the one whose output has gone unlisted longest.
    std::vector<int> assign(const juce::StringArray& listing)
    {
        ++listings;
        std::vector<int> tags;
        for (const auto& identifier : listing)
            tags.push_back(tagFor(identifier));
        return tags;
    }

private:
    int tagFor(const juce::String& identifier)
    {
        int tag = identifiers.indexOf(identifier);
        if (tag < 0 && identifiers.size() < unpaired)
        {
            tag = identifiers.size();
            identifiers.add(identifier);
            lastListed.push_back(0);
        }
        else if (tag < 0)
        {
            for (int t = 0; t < identifiers.size(); ++t)
                if (lastListed[(size_t) t] < listings && (tag < 0 || lastListed[(size_t) t] < lastListed[(size_t) tag]))
                    tag = t;
            if (tag < 0)
                return -1;
            identifiers.set(tag, identifier);
        }
        lastListed[(size_t) tag] = listings;
        return tag;
    }

    juce::StringArray identifiers;  // by tag
    std::vector<uint64_t> lastListed; // the listing that last held each tag's output
    uint64_t listings = 0;
};
