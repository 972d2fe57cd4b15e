#include "update/RomFile.h"

#include "platform/Platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
struct TransformStep
{
    int sourceBit;
    int destinationBit;
    bool inverted;
};

constexpr TransformStep transformSteps[8] = {
    { 7, 1, true }, { 6, 0, false }, { 5, 2, true }, { 4, 3, false },
    { 3, 4, false }, { 2, 5, true }, { 1, 7, true }, { 0, 6, false },
};

const std::array<uint8_t, 256>& transformTable()
{
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t {};
        for (int value = 0; value < 256; ++value)
            t[(size_t) value] = transformRomByte((uint8_t) value);
        return t;
    }();
    return table;
}

struct FileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};

// A work file opened under the work files' rules, with its length.
class WorkFileReader
{
public:
    explicit WorkFileReader(const juce::File& file)
    {
        FILE* opened = nullptr;
        if (platform::wfopen_s(&opened, file.getFullPathName().toWideCharPointer(), L"rb") == 0)
        {
            handle.reset(opened);
            length = platform::fileLength(opened);
        }
    }

    bool openedOk() const { return handle != nullptr && length >= 0; }
    int64_t getTotalLength() const { return length; }

    // Reads up to `count` bytes at `offset`; the number of bytes the file supplied.
    int readAt(int64_t offset, uint8_t* dest, int count)
    {
        if (! openedOk() || offset < 0 || offset >= length || offset > LONG_MAX
            || std::fseek(handle.get(), (long) offset, SEEK_SET) != 0)
            return 0;
        return (int) std::fread(dest, 1, (size_t) count, handle.get());
    }

private:
    std::unique_ptr<FILE, FileCloser> handle;
    int64_t length = -1;
};

constexpr int64_t romSizeUnit = 0x40000;
constexpr int64_t signatureOffset = 0xFFF8;
}

uint8_t transformRomByte(uint8_t in)
{
    uint8_t out = 0;
    for (const auto& step : transformSteps)
    {
        int bit = (in >> step.sourceBit) & 1;
        if (step.inverted)
            bit ^= 1;
        if (bit != 0)
            out = (uint8_t) (out | (1 << step.destinationBit));
    }
    return out;
}

void transformRomBytes(uint8_t* data, size_t count)
{
    // Eight bytes at a time: the transform only moves bits within a byte and inverts a fixed
    // set of them, so a whole word takes the same shifts and masks (out bits 0-1 from in bits
    // 6-7, 2 from 5, 3 from 4, 4 from 3, 5 from 2, 6-7 from 0-1, then 0xA6 inverted). The
    // table, built from the steps, takes the rest and is what the tests hold the words to.
    constexpr uint64_t ones = 0x0101010101010101ull;
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        uint64_t x;
        std::memcpy(&x, data + i, 8);
        const uint64_t y = (((x >> 6) & (0x03 * ones)) | ((x >> 3) & (0x04 * ones)) | ((x >> 1) & (0x08 * ones))
                            | ((x << 1) & (0x10 * ones)) | ((x << 3) & (0x20 * ones)) | ((x << 6) & (0xC0 * ones)))
                           ^ (0xA6 * ones);
        std::memcpy(data + i, &y, 8);
    }
    const auto& table = transformTable();
    for (; i < count; ++i)
        data[i] = table[data[i]];
}

RomConversion convertRomFile(const juce::File& chosen, const juce::File& workFile)
{
    RomConversion result;
    auto failWith = [&result](RomConversion::Failure failure, const platform::FileProblem& problem) {
        if (result.failure == RomConversion::Failure::none)
        {
            result.failure = failure;
            result.problem = problem;
        }
    };

    const auto chosenPath = chosen.getFullPathName();
    FILE* chosenFile = nullptr;
    std::unique_ptr<FILE, FileCloser> in;
    if (platform::openChosenFile(&chosenFile, chosenPath.toWideCharPointer()) == 0)
    {
        in.reset(chosenFile);
        result.size = platform::fileLength(chosenFile);
        result.opened = result.size >= 0;
        if (! result.opened)
            failWith(RomConversion::Failure::chosenFile, platform::fileProblem(chosenPath, errno));
    }
    else
    {
        failWith(RomConversion::Failure::chosenFile, platform::lastFileProblem());
    }

    // Created anew and cut to nothing, never appended to: a work file that stays from an earlier
    // choice must not pass its old bytes off as this file's.
    FILE* out = nullptr;
    const auto workPath = workFile.getFullPathName();
    if (platform::wfopen_s(&out, workPath.toWideCharPointer(), L"wb") != 0 || out == nullptr)
    {
        failWith(RomConversion::Failure::workFile, platform::lastFileProblem());
        return result;
    }
    result.workFileWritten = true;
    std::setvbuf(out, nullptr, _IOFBF, 16384);

    // One pass in pieces: the whole converted file is on disk before anyone reads it, without
    // holding the whole file in memory.
    bool failed = ! result.opened;
    constexpr int chunk = 1 << 20;
    auto buffer = std::make_unique<uint8_t[]>(chunk);
    while (! failed && result.written < result.size)
    {
        const size_t wanted = (size_t) std::min<int64_t>(chunk, result.size - result.written);
        const size_t got = std::fread(buffer.get(), 1, wanted, in.get());
        if (got < wanted)
        {
            failed = true;
            failWith(RomConversion::Failure::chosenFile,
                     std::ferror(in.get()) != 0 ? platform::fileProblem(chosenPath, errno)
                                                 : platform::FileProblem { chosenPath, "it became shorter while it was read", false });
        }
        transformRomBytes(buffer.get(), got);
        if (std::fwrite(buffer.get(), 1, got, out) != got)
        {
            failed = true;
            failWith(RomConversion::Failure::workFile, platform::fileProblem(workPath, errno));
        }
        else
        {
            result.written += (int64_t) got;
        }
    }
    // A full disk may take the last bytes into the buffer and refuse them only here.
    errno = 0;
    if (std::fclose(out) != 0)
    {
        failed = true;
        failWith(RomConversion::Failure::workFile, platform::fileProblem(workPath, errno != 0 ? errno : EIO));
    }

    // Every byte read, transformed and written, and the file on disk as long as the chosen one.
    result.complete = ! failed && result.written == result.size && workFile.getSize() == result.size;
    return result;
}

bool isErasedBlock(const uint8_t (&block)[deviceIdLength])
{
    return std::all_of(std::begin(block), std::end(block), [](uint8_t b) { return b == 0xFF; });
}

IdentityVerdict checkIdentity(const juce::File& workFile, const uint8_t (&blockA)[deviceIdLength],
                              const uint8_t (&blockB)[deviceIdLength])
{
    IdentityVerdict verdict;
    WorkFileReader in(workFile);
    if (! in.openedOk())
        return verdict;
    verdict.fileSize = in.getTotalLength();

    bool matched = true;
    uint8_t bytes[deviceIdLength] = {};
    if (in.readAt(identityOffsetA, bytes, deviceIdLength) < deviceIdLength)
        matched = false;
    else if (isErasedBlock(blockA))
        verdict.erasedBlockSkipped = true;
    else if (! std::equal(std::begin(bytes), std::end(bytes), std::begin(blockA)))
        matched = false;

    if (verdict.fileSize >= identityOffsetB)
    {
        if (in.readAt(identityOffsetB, bytes, identityLengthB) < identityLengthB)
            matched = false;
        else if (isErasedBlock(blockB))
            verdict.erasedBlockSkipped = true;
        else if (bytes[0] != blockB[0] || bytes[1] != blockB[1])
            matched = false;
    }

    verdict.passed = matched;
    return verdict;
}

UpdateFileRule checkUpdateFileRules(const juce::File& updateFile, int64_t size)
{
    if (size < romSizeUnit)
        return UpdateFileRule::tooSmall;
    if (size % romSizeUnit != 0)
        return UpdateFileRule::notMultiple;

    WorkFileReader in(updateFile);
    if (in.openedOk())
    {
        uint8_t first = 0;
        uint8_t signature[2] = {};
        if (in.readAt(0, &first, 1) == 1 && in.readAt(signatureOffset, signature, 2) == 2 && first == 0x02
            && signature[0] == 0x42 && signature[1] == 0x44)
            return UpdateFileRule::accepted;
    }
    return UpdateFileRule::signatureWrong;
}
