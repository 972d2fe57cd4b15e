// libFuzzer target: firmware files of any size and content through the rules the tool applies to
// a chosen file: the conversion into the work file, the identity check against device blocks
// (erased or not), the update-file rules and the firmware identity record with both bases the
// tool uses. The input describes a sparse file (FirmwareFuzzInput.h), written to a RAM-backed
// directory when there is one, so files of 10 MiB cost no more input than small ones.
//
// Besides the sanitizers, every result is compared with a reference computed from the input's
// description of the file: the work file is the byte transform of the file (from its bit-by-bit
// definition) with the same size; the identity verdict, the rules' verdict and the whole record
// are what the rules say for those bytes, and the record's text stays terminated.
#include "FirmwareFuzzInput.h"

#include "update/FirmwareId.h"
#include "update/RomFile.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace firmwarefuzz;

namespace
{
struct Chunk
{
    int64_t offset;
    Bytes data;
};

// The file the input describes: zeros with chunks over them, later chunks on top.
struct SparseFile
{
    int64_t size = 0;
    std::vector<Chunk> chunks;

    // The byte at an offset inside the file, transformed for the work file when asked.
    uint8_t at(int64_t offset, bool converted) const
    {
        uint8_t value = 0;
        for (auto c = chunks.rbegin(); c != chunks.rend(); ++c)
            if (offset >= c->offset && offset < c->offset + (int64_t) c->data.size())
            {
                value = c->data[(size_t) (offset - c->offset)];
                break;
            }
        return converted ? referenceTransform(value) : value;
    }

    // The bytes [from, from + count) of the work file.
    void convertedRange(int64_t from, uint8_t* out, size_t count) const
    {
        std::memset(out, referenceTransform(0), count);
        for (const auto& c : chunks)
        {
            const int64_t begin = std::max(from, c.offset);
            const int64_t end = std::min(from + (int64_t) count, c.offset + (int64_t) c.data.size());
            for (int64_t i = begin; i < end; ++i)
                out[i - from] = referenceTransform(c.data[(size_t) (i - c.offset)]);
        }
    }
};

// ---- References, from the rules as written ------------------------------------------------

IdentityVerdict referenceIdentity(const SparseFile& file, const uint8_t (&a)[deviceIdLength],
                                  const uint8_t (&b)[deviceIdLength])
{
    const auto erased = [](const uint8_t (&block)[deviceIdLength]) {
        return std::all_of(std::begin(block), std::end(block), [](uint8_t v) { return v == 0xFF; });
    };
    IdentityVerdict verdict;
    verdict.fileSize = file.size;
    bool matched = true;
    if (file.size < identityOffsetA + deviceIdLength)
        matched = false;
    else if (erased(a))
        verdict.erasedBlockSkipped = true;
    else
        for (int i = 0; i < deviceIdLength; ++i)
            matched = matched && file.at(identityOffsetA + i, true) == a[i];

    if (file.size >= identityOffsetB)
    {
        if (file.size < identityOffsetB + identityLengthB)
            matched = false;
        else if (erased(b))
            verdict.erasedBlockSkipped = true;
        else
            matched = matched && file.at(identityOffsetB, true) == b[0] && file.at(identityOffsetB + 1, true) == b[1];
    }
    verdict.passed = matched;
    return verdict;
}

UpdateFileRule referenceRules(const SparseFile& file, bool converted, int64_t toldSize)
{
    if (toldSize < 0x40000)
        return UpdateFileRule::tooSmall;
    if (toldSize % 0x40000 != 0)
        return UpdateFileRule::notMultiple;
    const auto has = [&](int64_t offset, uint8_t value) { return offset < file.size && file.at(offset, converted) == value; };
    return has(0, 0x02) && has(0xFFF8, 0x42) && has(0xFFF9, 0x44) ? UpdateFileRule::accepted
                                                                  : UpdateFileRule::signatureWrong;
}

void referenceRecord(const SparseFile& file, bool converted, int base, char16_t (&text)[FirmwareIdRecord::size])
{
    std::fill(std::begin(text), std::end(text), (char16_t) 0);
    for (int64_t i = 0; i < FirmwareIdRecord::versionLength && i < file.size; ++i)
        text[i] = file.at(i, converted);

    const auto word = [&](int64_t offset, uint16_t& w) {
        if (offset < 0 || offset + 2 > file.size)
            return false;
        w = (uint16_t) (file.at(offset, converted) | (file.at(offset + 1, converted) << 8));
        return true;
    };
    const int64_t position = (int64_t) base + 0x192;
    uint16_t header = 0, type = 0;
    if (position < 0 || ! word(position, header) || ! word(position + 2, type))
        return;
    const int length = header >> 8;
    if (length < 4 || length % 2 != 0 || type != 0x0300)
        return;
    for (int k = 0; k < (length - 2) / 2; ++k)
    {
        uint16_t first = 0, second = 0;
        if (! word(position + 4 + 4 * k, first) || ! word(position + 6 + 4 * k, second))
            return;
        text[FirmwareIdRecord::productNameStart + k] = (char16_t) ((first >> 8) | second);
    }
}

// ---- The files ---------------------------------------------------------------------------

struct Environment
{
    Environment()
    {
        // RAM-backed when the machine has it: every run writes the file and its converted copy.
        const juce::File shm("/dev/shm");
        const auto parent = shm.isDirectory() && shm.hasWriteAccess()
                                ? shm
                                : juce::File::getSpecialLocation(juce::File::tempDirectory);
        // A run that crashed left its files behind (megabytes of RAM in /dev/shm): those of
        // processes that are gone are removed.
        for (const auto& stale : parent.findChildFiles(juce::File::findDirectories, false, "qvd-firmware-fuzz-*"))
        {
            const int pid = stale.getFileName().fromLastOccurrenceOf("-", false, false).getIntValue();
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
                stale.deleteRecursively();
        }
        directory = parent.getChildFile("qvd-firmware-fuzz-" + juce::String(getpid()));
        directory.createDirectory();
        chosen = directory.getChildFile("chosen.bin");
        work = directory.getChildFile("tmpwrite.bin");

        // The transform's table against its definition, and its being its own inverse.
        for (int v = 0; v < 256; ++v)
        {
            FUZZ_CHECK(transformRomByte((uint8_t) v) == referenceTransform((uint8_t) v));
            FUZZ_CHECK(transformRomByte(transformRomByte((uint8_t) v)) == v);
        }
    }

    ~Environment() { directory.deleteRecursively(); }

    juce::File directory, chosen, work;
};

Environment* environment = nullptr;

void writeSparse(const juce::File& path, const SparseFile& file)
{
    const int fd = ::open(path.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::ftruncate(fd, (off_t) file.size) == 0);
    for (const auto& c : file.chunks)
        FUZZ_CHECK(::pwrite(fd, c.data.data(), c.data.size(), (off_t) c.offset) == (ssize_t) c.data.size());
    FUZZ_CHECK(::close(fd) == 0);
}

void checkWorkFile(const juce::File& work, const SparseFile& file)
{
    FUZZ_CHECK(work.getSize() == file.size);
    juce::FileInputStream in(work);
    FUZZ_CHECK(in.openedOk());
    constexpr size_t piece = 1 << 20;
    // Kept between runs: fresh megabytes on every run would cost more than the check.
    static const auto got = std::make_unique<uint8_t[]>(piece);
    static const auto expected = std::make_unique<uint8_t[]>(piece);
    for (int64_t at = 0; at < file.size; at += (int64_t) piece)
    {
        const auto count = (size_t) std::min<int64_t>((int64_t) piece, file.size - at);
        FUZZ_CHECK(in.read(got.get(), (int) count) == (int) count);
        file.convertedRange(at, expected.get(), count);
        FUZZ_CHECK(std::memcmp(got.get(), expected.get(), count) == 0);
    }
}

void checkRecord(const juce::File& path, const SparseFile& file, bool converted, int base)
{
    const auto record = readFirmwareId(path.getFullPathName().toWideCharPointer(), base);
    FUZZ_CHECK(record != nullptr);
    char16_t expected[FirmwareIdRecord::size];
    referenceRecord(file, converted, base, expected);
    FUZZ_CHECK(std::equal(std::begin(expected), std::end(expected), std::begin(record->text)));

    // Whatever the file holds: the version and the name end on a zero inside the record.
    for (int i = FirmwareIdRecord::versionLength; i < FirmwareIdRecord::productNameStart; ++i)
        FUZZ_CHECK(record->text[i] == 0);
    FUZZ_CHECK(record->text[FirmwareIdRecord::size - 1] == 0);
    FUZZ_CHECK(record->textAt(0).length() <= FirmwareIdRecord::versionLength);
    FUZZ_CHECK(record->textAt(FirmwareIdRecord::productNameStart).length() <= FirmwareIdRecord::maxProductNameLength);
}

void pickBlock(BlockSource source, const Bytes& input, const SparseFile& file, int64_t offset,
               uint8_t (&block)[deviceIdLength])
{
    for (int i = 0; i < deviceIdLength; ++i)
    {
        const int64_t at = offset + i;
        const uint8_t fromFile = at < file.size ? file.at(at, true) : 0;
        switch (source)
        {
            case BlockFromInput: block[i] = input[(size_t) i]; break;
            case BlockErased: block[i] = 0xFF; break;
            default: block[i] = fromFile; break;
        }
    }
    if (source == BlockOneOff)
        block[input[0] % deviceIdLength] ^= (uint8_t) (input[1] | 1);
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    environment = new Environment();
    std::atexit([] { delete environment; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const uint8_t flags = in.byte();
    const uint8_t sizeAnchor = in.byte();
    SparseFile file;
    file.size = std::clamp<int64_t>(place(sizeAnchor, in.s16()), 0, largestFile);
    auto blockAInput = in.bytes(deviceIdLength);
    auto blockBInput = in.bytes(deviceIdLength);
    blockAInput.resize(deviceIdLength);
    blockBInput.resize(deviceIdLength);
    const int32_t extraBase = in.s32();
    while (! in.atEnd())
    {
        const uint8_t anchor = in.byte();
        const int64_t offset = place(anchor, in.s16());
        auto bytes = in.bytes(in.u16());
        // Cut to the file: a chunk never makes the file longer than its size.
        if (offset >= file.size || offset + (int64_t) bytes.size() <= 0)
            continue;
        const int64_t from = std::max<int64_t>(offset, 0);
        const int64_t to = std::min<int64_t>(offset + (int64_t) bytes.size(), file.size);
        file.chunks.push_back({ from, Bytes(bytes.begin() + (from - offset), bytes.begin() + (to - offset)) });
    }

    // The table transform of the raw input bytes, any count.
    {
        Bytes copy(data, data + size);
        transformRomBytes(copy.data(), copy.size());
        for (size_t i = 0; i < size; ++i)
            FUZZ_CHECK(copy[i] == referenceTransform(data[i]));
    }

    auto& env = *environment;
    writeSparse(env.chosen, file);

    const auto conversion = convertRomFile(env.chosen, env.work);
    FUZZ_CHECK(conversion.opened && conversion.workFileWritten && conversion.complete);
    FUZZ_CHECK(conversion.size == file.size && conversion.written == file.size);
    checkWorkFile(env.work, file);

    uint8_t blockA[deviceIdLength], blockB[deviceIdLength];
    pickBlock((BlockSource) ((flags >> blockAShift) & 3), blockAInput, file, identityOffsetA, blockA);
    pickBlock((BlockSource) ((flags >> blockBShift) & 3), blockBInput, file, identityOffsetB, blockB);
    const auto verdict = checkIdentity(env.work, blockA, blockB);
    const auto expected = referenceIdentity(file, blockA, blockB);
    FUZZ_CHECK(verdict.passed == expected.passed);
    FUZZ_CHECK(verdict.erasedBlockSkipped == expected.erasedBlockSkipped);
    FUZZ_CHECK(verdict.fileSize == expected.fileSize);

    // The tool applies the rules and reads the record on the work file; the chosen file is read
    // the same way for the device's identity record, so both go through both bases.
    const int64_t toldSize = (flags & rulesToldUnit) != 0 ? std::max<int64_t>(0x40000, (file.size + 0x3FFFF) / 0x40000 * 0x40000)
                                                           : file.size;
    for (const bool converted : { false, true })
    {
        const auto& path = converted ? env.work : env.chosen;
        FUZZ_CHECK(checkUpdateFileRules(path, toldSize) == referenceRules(file, converted, toldSize));
        checkRecord(path, file, converted, 0x1FFEE);
        checkRecord(path, file, converted, 0xFEE);
        if ((flags & thirdBase) != 0)
            checkRecord(path, file, converted, extraBase);
    }
    return 0;
}
