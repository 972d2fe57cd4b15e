// Writes the seed corpora of the file fuzzers: firmware files (as FirmwareFuzzInput.h describes
// them) that pass and fail each rule, end inside what the tool reads, and reach the identity
// bytes of a 10 MiB file; and preset XML of both stores, with the text forms the loaders meet.
// Run through the `fuzz_corpus` target.
#include "FirmwareFuzzInput.h"

#include <cstdio>
#include <string>

using namespace firmwarefuzz;
using fuzzsupport::writeBytes;

namespace
{
// The chosen-file bytes that convert to these (the transform is its own inverse).
Bytes raw(Bytes converted)
{
    // Maps each byte through referenceTransform. The argument is taken by value, so the caller's
    // bytes stay as they were.
    for (auto& b : converted)
        b = referenceTransform(b);
    return converted;
}

// Holds the characters without the terminating zero.
Bytes text(const char* s)
{
    return Bytes(s, s + std::char_traits<char>::length(s));
}

// A product-name descriptor: its bytes one per little-endian word, in the high byte. length 0
// takes the text's own; type the second header word.
Bytes descriptor(const std::string& name, int length = 0, uint16_t type = 0x0300)
{
    // The default length counts 2 bytes per character plus 2, so "QVD Programmer" (14 characters)
    // gives 30, while the bytes written are 4 + 4·14 = 60. The byte cast drops anything above 255.
    const int l = length != 0 ? length : 2 + 2 * (int) name.size();
    Bytes out = { 0x00, (uint8_t) l, (uint8_t) type, (uint8_t) (type >> 8) };
    for (const char c : name)
        out.insert(out.end(), { 0x00, (uint8_t) c, 0x00, 0x00 });
    return out;
}

constexpr uint8_t fromInput = BlockFromInput, matching = BlockMatching, erased = BlockErased, oneOff = BlockOneOff;

// Shifts a and b into their fields and ORs in extra, which is how rulesToldUnit and thirdBase are
// set.
uint8_t flags(uint8_t a, uint8_t b, uint8_t extra = 0)
{
    return (uint8_t) ((a << blockAShift) | (b << blockBShift) | extra);
}

const Bytes identityA = text("QVD828-V2.03");
const Bytes version = text("V2.03 220315");

// A firmware as the device takes it, converted form in the file's chunks: version with byte 0
// 0x02, the signature "BD", the identity bytes and the product name.
Writer firmware(uint8_t flagByte, uint8_t sizeAnchor, int16_t sizeDelta, const Bytes& blockA = {},
                const Bytes& blockB = {})
{
    // The version is copied, so the shared constant keeps its own first byte.
    Bytes head = version;
    head[0] = 0x02;
    Writer w(flagByte, sizeAnchor, sizeDelta);
    w.blocks(blockA, blockB)
        .chunk(AtStart, 0, raw(head))
        .chunk(AtSignature, 0, raw({ 0x42, 0x44 }))
        .chunk(AtIdentityA, 0, raw(identityA))
        .chunk(AtFileDescriptor, 0, raw(descriptor("QVD Programmer")));
    return w;
}
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <firmware corpus directory> <preset XML corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string firmwareDir = argv[1];
    const std::string xmlDir = argv[2];
    bool ok = true;
    // Both lambdas call writeBytes before `&& ok`, so each file is tried even after a failure.
    auto write = [&](const char* name, const Writer& w) { ok = writeBytes(firmwareDir + "/" + name, w.bytes()) && ok; };
    auto xml = [&](const char* name, const char* document) { ok = writeBytes(xmlDir + "/" + name, text(document)) && ok; };

    // ---- Firmware files ----
    write("empty", Writer(flags(fromInput, fromInput), AtStart, 0).blocks({}, {}));
    // The 12 bytes are exactly identityA's length.
    write("version-file-12-bytes", Writer(flags(fromInput, fromInput), AtStart, 12).blocks(identityA, {}).chunk(AtStart, 0, identityA));
    // 4 + 4·5 = 24 is the size of descriptor("QVD-2"): a 4-byte header plus four bytes for each of
    // its five characters.
    write("version-file-with-descriptor-at-fee", Writer(flags(fromInput, fromInput), AtIdDescriptor, 4 + 4 * 5)
                                                     .blocks({}, {})
                                                     .chunk(AtStart, 0, identityA)
                                                     .chunk(AtIdDescriptor, 0, descriptor("QVD-2")));

    write("256k-accepted", firmware(flags(matching, fromInput), AtSizeUnit, 0));
    write("256k-identity-one-byte-off", firmware(flags(oneOff, fromInput), AtSizeUnit, 0, { 5, 0x10 }));
    write("256k-identity-erased", firmware(flags(erased, fromInput), AtSizeUnit, 0));
    write("256k-identity-from-input", firmware(flags(fromInput, fromInput), AtSizeUnit, 0, identityA));
    // The file is one byte short of the size anchor.
    write("256k-minus-one-too-small", firmware(flags(matching, fromInput), AtSizeUnit, -1));
    // 0x7FFF past the anchor, a size that cannot be a whole number of units.
    write("not-a-multiple", firmware(flags(matching, fromInput), AtSizeUnit, 0x7FFF));
    // 11 bytes is one short of identityA's 12.
    write("ends-inside-identity-a", firmware(flags(matching, fromInput), AtIdentityA, 11));
    // 3 bytes is inside the 4-byte descriptor header.
    write("ends-inside-descriptor-header", firmware(flags(matching, fromInput), AtFileDescriptor, 3));
    // 17 bytes is the header, three whole characters and one byte of the fourth.
    write("ends-inside-descriptor-text", firmware(flags(matching, fromInput), AtFileDescriptor, 4 + 4 * 3 + 1));
    // 19 bytes reaches the fourth character's first word and one byte of its second.
    write("ends-inside-second-word-of-a-character", firmware(flags(matching, fromInput), AtFileDescriptor, 4 + 4 * 3 + 3));
    // Only one byte of the 2-byte signature is present.
    write("told-unit-ends-inside-signature", Writer(flags(fromInput, fromInput, rulesToldUnit), AtSignature, 1)
                                                 .blocks({}, {})
                                                 .chunk(AtStart, 0, raw({ 0x02 }))
                                                 .chunk(AtSignature, 0, raw({ 0x42, 0x44 })));

    write("10mib-both-blocks-match", firmware(flags(matching, matching), AtTenMiB, 0).chunk(AtIdentityB, 0, raw(text("B7"))));
    write("10mib-block-b-one-off", firmware(flags(matching, oneOff), AtTenMiB, 0, {}, { 1, 4 }).chunk(AtIdentityB, 0, raw(text("B7"))));
    write("10mib-block-b-erased", firmware(flags(matching, erased), AtTenMiB, 0));
    // These four seeds end just before the identity B position, at it, and one and two bytes past
    // it. The chunk gives exactly the bytes that fit.
    write("ends-at-9e0000", firmware(flags(matching, matching), AtIdentityB, 0));
    write("ends-at-9e0001", firmware(flags(matching, matching), AtIdentityB, 1).chunk(AtIdentityB, 0, raw(text("B"))));
    write("ends-at-9e0002", firmware(flags(matching, matching), AtIdentityB, 2).chunk(AtIdentityB, 0, raw(text("B7"))));
    write("ends-just-before-9e0000", firmware(flags(matching, fromInput), AtIdentityB, -1));

    // Descriptors the record refuses, and a second byte with a low byte of its own.
    write("descriptor-odd-length", firmware(flags(matching, fromInput), AtSizeUnit, 0).chunk(AtFileDescriptor, 0, raw(descriptor("ODD", 7))));
    // The length 2 covers the header alone, with no characters.
    write("descriptor-length-2", firmware(flags(matching, fromInput), AtSizeUnit, 0).chunk(AtFileDescriptor, 0, raw(descriptor("", 2))));
    // Here the type is 0x0301 in place of the default 0x0300.
    write("descriptor-type-0301", firmware(flags(matching, fromInput), AtSizeUnit, 0).chunk(AtFileDescriptor, 0, raw(descriptor("T", 0, 0x0301))));
    {
        // 126 characters give 2 + 2·126 = 254, the largest even length that fits in one byte.
        auto longest = descriptor(std::string(126, 'n'), 254);
        // The 4 header bytes plus the 2 bytes of the first word place this byte at index 6.
        longest[6] = 0x7F; // the first character's second word, low byte
        write("descriptor-longest-with-low-byte", firmware(flags(matching, fromInput), AtSizeUnit, 0).chunk(AtFileDescriptor, 0, raw(longest)));
    }
    // The third base is -0x192 − 1, which is −403. The "neg" descriptor at the start takes 4 + 4·3
    // = 16 bytes.
    write("third-base-negative", Writer(flags(fromInput, fromInput, thirdBase), AtIdDescriptor, 64)
                                     .blocks({}, {}, -0x192 - 1)
                                     .chunk(AtStart, 0, descriptor("neg")));
    write("third-base-largest", Writer(flags(fromInput, fromInput, thirdBase), AtIdDescriptor, 64)
                                    .blocks({}, {}, 0x7FFFFFFF)
                                    .chunk(AtStart, 0, identityA));

    // ---- Preset XML ----
    xml("global-full", R"(<?xml version="1.0" encoding="UTF-8"?>
<Global><WorkMode Mode="1"/><WinSize left="10" top="20" width="640" height="480"/><DriverPath path="/tmp/driver.bin"/></Global>)");
    // Elements without attributes, so the loaders must fall back to their defaults.
    xml("global-defaults", R"(<Global><WorkMode/><DriverPath/></Global>)");
    // FlashName2 to FlashName6 are left out and an unrelated attribute sits among the names.
    xml("local-full", R"(<?xml version="1.0" encoding="UTF-8"?>
<Preset>
  <Global MCUName="QVD828" FlashPage="79" UseWordAddress="1" BeepWhenDone="0" ReadAndCheckAfterWrite="1"/>
  <FlashList FlashName0="S29GL256_S" FlashName1="MX29LV640" Other="x" FlashName7="AM29F040"/>
  <WriteSetting Name="/tmp/write.bin" Length="4096" FileOffset="0" FlashOffset="131060"/>
  <ReadSetting Name="/tmp/read.bin" FlashOffset="10354688" Length="12"/>
</Preset>)");
    // Several records in one store, with negative numbers, a hexadecimal length, and element and
    // attribute names in lower case.
    xml("store-of-records", R"(<Presets>
  <Preset><Global MCUName="A" FlashPage="-1"/><FlashList/><WriteSetting Name="a" Length="1"/></Preset>
  <Preset><WinSize left="-5" top="0"/><WorkMode Mode="-3"/><ReadSetting Name="b" Length="0x10"/></Preset>
  <Preset><global MCUName="case"/><winsize left="1"/><FlashList flashname0="lower"/></Preset>
</Presets>)");
    // The values test number forms: a leading space and trailing letters, switch values other than
    // 0 and 1, the int32 limits, and a sign and leading zeros.
    xml("numbers-and-switches", R"(<P><Global FlashPage=" 12abc" UseWordAddress="2" BeepWhenDone="-1" ReadAndCheckAfterWrite="x"/><WinSize left="2147483647" top="-2147483647" width="+7" height="007"/></P>)");
    // The text mixes the predefined entities, decimal and hexadecimal references, raw non-ASCII
    // UTF-8 bytes in a path, a CR LF reference pair and an empty value.
    xml("escapes-and-unicode", "<P><Global MCUName=\"&amp;&lt;&gt;&quot;&apos; &#10;&#9;&#x20AC;\"/>"
                              "<DriverPath path=\"C:\\Program Files\\\xC3\x9C\xC3\xAF\xE2\x82\xAC\xF0\x9F\x8E\xB9\"/>"
                              "<FlashList FlashName0=\"line&#13;&#10;break\" FlashName1=\"\"/></P>");
    {
        // The texts are 300, 259 and 260 characters long. Their length means they are built at run
        // time and written without the xml lambda, under the same ok accumulation.
        std::string longName = "<P><WriteSetting Name=\"" + std::string(300, 'w') + "\"/><ReadSetting Name=\""
                               + std::string(259, 'r') + "\"/><Global MCUName=\"" + std::string(260, 'm') + "\"/></P>";
        ok = writeBytes(xmlDir + "/over-long-texts", text(longName.c_str())) && ok;
    }
    // The CDATA holds markup that must not be read as an element, and &e; is an entity no parser
    // knows.
    xml("comments-cdata-unknown-entity", R"(<?xml version="1.0"?>
<!-- a comment -->
<P><![CDATA[<Global MCUName="not an element"/>]]><Global MCUName="&e;"/><!-- --><DriverPath path="p"/></P>)");
    // Each element appears twice, first with values and then without or with others, so what a
    // loader takes from repeats shows.
    xml("repeated-elements", R"(<P><Global MCUName="first"/><Global MCUName="second" FlashPage="3"/><FlashList FlashName0="a"/><FlashList/><WinSize/><WinSize left="9"/></P>)");

    if (! ok)
        std::fprintf(stderr, "could not write the corpora into %s and %s\n", firmwareDir.c_str(), xmlDir.c_str());
    return ok ? 0 : 1;
}
