// The flash operations: each checks and stores its arguments, reports its start and then hands
// over to the transfer machinery, which the device's replies and the timer drive to the end.
#include "devicelink/Communication.h"

#include "devicelink/CommunicationLock.h"
#include "devicelink/DeviceFrame.h"
#include "devicelink/DriverCatalogue.h"
#include "platform/Platform.h"

#include <cstring>

namespace
{
// The stride between pages: page n starts n * 0x20000 bytes up, so page 2 adds 0x40000 to every
// sector offset.
constexpr int64_t pageSize = 0x20000;

// Progress is posted in tenths of a percent; the cast cuts toward zero, so 12.34 becomes 123.
int percentTimesTen(float percent)
{
    return (int) (percent * 10.0f);
}
}

// Returns the byte just past the last sector: the table is built in rising offset order, so the
// last entry ends the flash. With sectors {0, 0x10000} and {0x10000, 0x10000} it gives 0x20000;
// without a table it gives 0.
int64_t Communication::flashEnd() const
{
    if (sectorTable == nullptr || sectorCount <= 0)
        return 0;
    const auto& last = sectorTable[sectorCount - 1];
    return (int64_t) last.offset + last.size;
}

bool Communication::pathTooLong(const juce::String& path)
{
    // Paths live in buffers of platform::maxPath characters with their terminator: a longer one
    // is refused, never cut.
    if (path.length() < platform::maxPath)
        return false;
    log("The file path is too long.\n");
    return true;
}

bool Communication::loadProgramData(const juce::String& file)
{
    // Cleared first, so a failed load leaves no earlier file's data behind for a later program
    // step.
    programData.reset();
    programDataSize = 0;
    if (pathTooLong(file))
        return false;
    platform::FileProblem problem;
    if (platform::readWholeFile(file.toWideCharPointer(), programData, programDataSize, problem))
        return true;
    noteFileProblem("The file to program cannot be read:", problem);
    log("Can't open file to program.\n");
    return false;
}

// The image is copied into driverImage because the transfer reads its blocks from there as replies
// arrive, long after this returns; the caller's buffer, like the one in sendFlashDriverFile, may
// be gone by then.
void Communication::sendFlashDriver(const uint8_t* image, int size, const char* label, float fromPercent, float toPercent)
{
    const LinkLock held(*this);
    sendingBlocks = false;

    // A null image or a size of zero or less gives an empty image, which reads as an empty sector
    // map and is refused below.
    const int imageSize = image != nullptr && size > 0 ? size : 0;
    driverImage = std::make_unique<uint8_t[]>((size_t) imageSize);
    if (imageSize > 0)
        std::memcpy(driverImage.get(), image, (size_t) imageSize);

    // The old table goes before the new map is checked: after a refused driver there is no table,
    // and reads and erases refuse to start.
    sectorTable.reset();
    sectorCount = 0;

    // The sector map: one {size in KiB, count} pair per run of equal sectors from offset 16 up
    // to the first pair whose count is 0, and never past the end of the image.
    // A map that is empty, has sectors of no size, or describes more than the 32-bit sector
    // offsets can address is no flash driver's: refusing it also keeps a stray file from
    // asking for a sector table of any size.
    const auto groups = readSectorMap(driverImage.get(), imageSize);
    // Counted in 64 bits so no sum can wrap and slip past the check. A group {64 KiB, 4} adds 4
    // sectors and 262144 bytes.
    int64_t total = 0;
    int64_t totalBytes = 0;
    bool sane = true;
    for (const auto& group : groups)
    {
        total += group.sectorCount;
        totalBytes += (int64_t) group.sectorSizeKB * 1024 * group.sectorCount;
        // Once false it stays false; the byte limit is checked on the running total, so the whole
        // map must fit in 32 bits.
        sane = sane && group.sectorSizeKB > 0 && totalBytes <= INT32_MAX;
    }
    if (total == 0 || ! sane)
    {
        log("Flash infomation is not correct.");
        driverImage.reset();
        endWithFailure(false);
        return;
    }

    // The count fits in 32 bits: every sector holds at least 1 KiB and all of them together at
    // most INT32_MAX bytes.
    sectorCount = (int32_t) total;
    sectorTable = std::make_unique<SectorEntry[]>((size_t) total);
    int64_t offset = 0;
    int index = 0;
    for (const auto& group : groups)
    {
        const int64_t sectorSize = (int64_t) group.sectorSizeKB * 1024;
        for (int i = 0; i < group.sectorCount; ++i)
        {
            // Sectors follow each other from offset 0 in map order: {4 KiB, 2} then {64 KiB, 1}
            // gives offsets 0, 0x1000 and 0x2000, with sizes 0x1000, 0x1000 and 0x10000.
            sectorTable[index++] = { (int32_t) offset, (int32_t) sectorSize };
            offset += sectorSize;
        }
    }

    // Set before the first frame goes out, so the device's status reply is taken as the driver's:
    // onDeviceStatus ends the job and leaves the timer running.
    operation = OP_SEND_DRIVER;
    operationRunning = true;
    postProgress(PROGRESS_WINDOW, percentTimesTen(fromPercent), percentTimesTen(toPercent));
    // With toFlash false, beginWrite sends the load-driver frame instead of an address, so the 0
    // here is not used.
    beginWrite(driverImage.get(), 0, imageSize, false);
    log("Sending flash driver for \"%s\"...\n", label != nullptr ? label : "");
    silentTicks = 0;
    startTimer(timerPeriods.transferMs);
}

void Communication::sendFlashDriverFile(const wchar_t* path, const char* label)
{
    const LinkLock held(*this);
    sendingBlocks = false;

    // A null path skips this check and fails at the read below, with no file problem noted.
    if (path != nullptr && pathTooLong(juce::String(path)))
    {
        endWithFailure(false);
        return;
    }

    std::unique_ptr<uint8_t[]> data;
    int size = 0;
    platform::FileProblem problem;
    if (path == nullptr || ! platform::readWholeFile(path, data, size, problem))
    {
        if (path != nullptr)
            noteFileProblem("The flash driver file cannot be read:", problem);
        log("Can't open flash driver file.\n");
        endWithFailure(false);
        return;
    }
    // The driver send is the whole job here, so its progress window is the full 0 to 100 percent.
    sendFlashDriver(data.get(), size, label, 0.0f, 100.0f);
}

// Starts no timer of its own and keeps no state beyond the operation; the device's status reply
// decides the verdict in onDeviceStatus.
void Communication::testFlash(int flashId, const char* label)
{
    const LinkLock held(*this);
    sendingBlocks = false;
    operation = OP_TEST_FLASH;
    operationRunning = true;
    // The reply completes the line with "OK." or "Fail.".
    log("Testing flash \"%s\"...", label != nullptr ? label : "");
    sendFrame(DeviceFrame::buildTestFlash(frameBuffer, flashId));
    silentTicks = 0;
}

void Communication::eraseForProgram(juce::String file, int page_, int flashOffset_, int length_, int fileOffset_,
                                    float fromPercent, float toPercent)
{
    const LinkLock held(*this);
    sendingBlocks = false;
    page = page_;

    int64_t offset = flashOffset_;
    int64_t requested = length_;
    int64_t available = 0;
    if (file.isEmpty())
    {
        log("Please select a file to write first\n");
        endWithFailure(true);
        return;
    }
    if (file == "***")
    {
        // The data already in memory, always counted in bytes.
        available = (int64_t) length_ - fileOffset_;
    }
    else
    {
        if (! loadProgramData(file))
        {
            endWithFailure(true);
            return;
        }
        // Files are addressed in words when useWordAddress is set: a word offset of 0x800 becomes
        // byte 0x1000, and the length is doubled the same way.
        const int64_t unit = useWordAddress ? 2 : 1;
        offset *= unit;
        requested *= unit;
        available = (int64_t) programDataSize - (int64_t) fileOffset_ * unit;
    }

    const int64_t pageBase = (int64_t) page * pageSize;
    const int64_t base = offset + pageBase;

    // The start must match a sector offset as given, before the page base is added; any other
    // offset is refused.
    int first = -1;
    for (int i = 0; i < sectorCount; ++i)
    {
        if (sectorTable[i].offset == offset)
        {
            first = i;
            break;
        }
    }
    if (first < 0)
    {
        log("Flash offset must at the start of one sector!\n");
        endWithFailure(true);
        return;
    }
    firstSector = first;

    bool adjusted = false;
    int64_t wanted = requested;
    // A length of 0, or one past the data, means as much as there is. With 0x1800 bytes available
    // and a length of 0, wanted becomes 0x1800.
    if (requested == 0 || requested > available)
    {
        wanted = available;
        adjusted = true;
    }

    // The erase covers whole sectors: the range ends at the next sector start, or at the flash end.
    int64_t end = base + wanted;
    int found = -1;
    // Finds the first sector that starts at or past the end. With 0x1000-byte sectors from 0, base
    // 0 and wanted 0x1800, index 2 at 0x2000 is found: the end moves up to 0x2000 and endSector is
    // 2.
    for (int i = 0; i < sectorCount; ++i)
    {
        if (sectorTable[i].offset + pageBase >= end)
        {
            found = i;
            break;
        }
    }
    if (found >= 0)
    {
        end = sectorTable[found].offset + pageBase;
        endSector = found;
    }
    else
    {
        // No sector starts that far up: the erase runs through the last sector, which endSector =
        // sectorCount marks.
        const int64_t lastByte = pageBase + flashEnd();
        if (end > lastByte)
        {
            log("Program length is larger than the flash size.\n");
            end = lastByte;
        }
        endSector = sectorCount;
    }

    int64_t covered = end - base;
    if (covered != wanted)
        adjusted = true;
    // The erase is rounded up to whole sectors, but only the data is programmed: in the example
    // above, covered is 0x2000, so programLength is cut back to 0x1800 and the new length is
    // logged.
    if (covered > available)
    {
        covered = available;
        adjusted = true;
    }
    programLength = (int32_t) covered;
    if (adjusted)
        log("Program length is set to %xh bytes.\n", (unsigned) programLength);

    operationStartTick = platform::getTickCount();
    operation = OP_ERASE;
    operationRunning = true;

    // Happens when nothing is left to program, for example a file offset at or past the end of the
    // data: the end then falls on the first sector itself and no sector is left to erase.
    if (endSector <= firstSector)
    {
        log("Something wrong in program...\n");
        endWithFailure(true);
        return;
    }

    nextSector = firstSector;
    log("Erasing ...\n");
    post(MSG_OPERATION_STATE, 0);
    phaseStartTick = platform::getTickCount();
    postProgress(PROGRESS_WINDOW, percentTimesTen(fromPercent), percentTimesTen(toPercent));
    // Sends the first erase; each status 0 reply goes through onDeviceStatus, which calls
    // eraseNextSector again until it returns false.
    eraseNextSector();
    startTimer(timerPeriods.transferMs);
}

// Erases one sector per call at page * pageSize + its offset. Progress counts the sectors already
// sent, so the first of four posts 0 of 4. Past endSector it posts done and returns false, which
// ends the erase.
bool Communication::eraseNextSector()
{
    const LinkLock held(*this);
    if (nextSector >= endSector || nextSector < 0 || nextSector >= sectorCount)
    {
        postProgress(PROGRESS_DONE, 0, 0);
        return false;
    }
    postProgress(PROGRESS_ERASE, nextSector - firstSector, endSector - firstSector);
    const int64_t address = (int64_t) page * pageSize + sectorTable[nextSector].offset;
    sendFrame(DeviceFrame::buildEraseSector(frameBuffer, (uint32_t) address));
    ++nextSector;
    silentTicks = 0;
    return true;
}

void Communication::programFile(juce::String file, int page_, int fileOffset_, int flashOffset_, int length_,
                                float fromPercent, float toPercent)
{
    const LinkLock held(*this);
    sendingBlocks = false;

    if (! loadProgramData(file))
    {
        endWithFailure(true);
        return;
    }

    post(MSG_OPERATION_STATE, 0);
    // Started before the range checks: endWithFailure stops it again if they fail.
    startTimer(timerPeriods.transferMs);

    page = page_;
    const int64_t unit = useWordAddress ? 2 : 1;
    const int64_t start = fileOffset_ * unit;
    fileOffset = (int32_t) start;
    flashOffset = (int32_t) (flashOffset_ * unit);
    length = (int32_t) (length_ * unit);

    // Nothing to program, and nothing to read past the file's end.
    if (start < 0 || start >= programDataSize)
    {
        log("File offset is beyond the end of the file.\n");
        endWithFailure(true);
        return;
    }

    // Everything from the offset to the end of the data, cut to a non-zero length. With 0x3000
    // bytes, a start of 0x1000 and a length of 0, it is 0x2000 bytes.
    programLength = programDataSize - fileOffset;
    if (length != 0 && length < programLength)
        programLength = length;

    // The byte address where programming starts. beginWrite sends it, then the first block; each
    // acknowledgement in onStatusReply sends the next block.
    baseAddress = (int32_t) (flashOffset + (int64_t) page * pageSize);
    operation = OP_PROGRAM;
    operationRunning = true;
    phaseStartTick = platform::getTickCount();
    postProgress(PROGRESS_WINDOW, percentTimesTen(fromPercent), percentTimesTen(toPercent));
    beginWrite(programData.get() + fileOffset, baseAddress, programLength, true);
}

// Takes byte offsets and no word scaling. The blocks are read from data as the device acknowledges
// them, so the buffer must live until the job ends.
void Communication::programFromMemory(const uint8_t* data, int page_, int flashOffset_, int length_,
                                      float fromPercent, float toPercent)
{
    const LinkLock held(*this);
    sendingBlocks = false;
    startTimer(timerPeriods.transferMs);
    page = page_;
    flashOffset = flashOffset_;
    fileOffset = 0;
    length = length_;
    programLength = length_;
    baseAddress = (int32_t) (flashOffset + (int64_t) page * pageSize);
    operation = OP_PROGRAM;
    operationRunning = true;
    phaseStartTick = platform::getTickCount();
    postProgress(PROGRESS_WINDOW, percentTimesTen(fromPercent), percentTimesTen(toPercent));
    beginWrite(data, baseAddress, length_, true);
}

void Communication::readToFile(juce::String file, int page_, int flashOffset_, int length_, float fromPercent,
                               float toPercent)
{
    const LinkLock held(*this);
    sendingBlocks = false;
    operationStartTick = platform::getTickCount();
    // A file left open by an earlier read is closed before anything else, so it is never written
    // into by this one.
    if (readFile != nullptr)
    {
        std::fclose(readFile);
        readFile = nullptr;
    }

    if (file.isEmpty())
    {
        log("Please select a file to save the data.\n");
        endWithFailure(false);
        return;
    }
    if (pathTooLong(file))
    {
        endWithFailure(true);
        return;
    }
    // Without a driver there is no sector table, so no flash end to read up to.
    if (sectorCount <= 0)
    {
        log("Please send a flash driver first.\n");
        endWithFailure(true);
        return;
    }

    FILE* created = nullptr;
    // A non-zero result and a null handle both count as failure.
    if (platform::wfopen_s(&created, file.toWideCharPointer(), L"wb") != 0 || created == nullptr)
    {
        noteFileProblem("The file for the data read from the device cannot be created:", platform::lastFileProblem());
        readFile = nullptr;
        log("Can't create file to save.\n");
        endWithFailure(false, JOB_FAIL_CREATE_FILE);
        return;
    }
    readFile = created;
    readFilePath = file;
    operation = OP_READ;
    post(MSG_OPERATION_STATE, 0);

    const int64_t unit = useWordAddress ? 2 : 1;
    page = page_;
    flashOffset = (int32_t) (flashOffset_ * unit);
    length = (int32_t) (length_ * unit);
    postProgress(PROGRESS_WINDOW, percentTimesTen(fromPercent), percentTimesTen(toPercent));
    startRead(false);
}

// Reads again over the page, offset and length stored by readToFile, and announces the start
// itself.
void Communication::restartRead()
{
    const LinkLock held(*this);
    sendingBlocks = false;
    if (sectorCount <= 0)
    {
        log("Please send a flash driver first.\n");
        endWithFailure(true);
        return;
    }
    startRead(true);
}

void Communication::startRead(bool announceStart)
{
    const int64_t end = flashEnd();
    int64_t total = length;
    // The range is cut at the flash end. With the flash ending at 0x40000, an offset of 0x3F000
    // and a length of 0x2000, only 0x1000 bytes are read; a length of 0 reads to the end.
    if (length == 0 || (int64_t) flashOffset + length > end)
        total = end - flashOffset;
    // A range that starts at or past the flash end holds nothing: an empty file must not pass
    // for a good read.
    if (total <= 0)
    {
        log("Nothing to read: the range is empty or lies beyond the end of the flash.\n");
        endWithFailure(true);
        return;
    }
    transferLength = (int32_t) total;
    transferPosition = 0;
    postProgress(PROGRESS_READ, 0, 1);
    if (announceStart)
        post(MSG_OPERATION_STATE, 0, 0);
    baseAddress = (int32_t) (flashOffset + (int64_t) page * pageSize);
    operation = OP_READ;
    operationRunning = true;
    log("Reading...\n");
    // Each read starts with fresh retry counts and no open retry line or quiet wait left over from
    // the one before.
    readRetries = 0;
    checksumRetries = 0;
    retryLineOpen = false;
    awaitingQuiet = false;
    startTimer(timerPeriods.readMs);
    // An earlier read timed out: its late answer must not become this read's first block.
    if (quietBeforeNextRead)
    {
        quietBeforeNextRead = false;
        beginQuietWait();
        return;
    }
    // Asks for the first block; onReadBlockComplete asks for every block after it.
    requestRead(readBlockAddress());
}
