// Transfers in both directions, the device's replies, the silent-tick time-out and the ends of
// the operations.
#include "devicelink/Communication.h"

#include "devicelink/CommunicationLock.h"
#include "devicelink/DeviceFrame.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

void Communication::postProgress(int phase, int done, int total)
{
    post(MSG_PROGRESS, phase, done, total);
}

void Communication::logElapsed(const char* label, uint32_t ms)
{
    if (logWriter == nullptr)
        return;
    const uint32_t seconds = ms / 1000;
    logWriter->print("%s%02u:%02u:%02u.%03u\n", label, seconds / 3600, (seconds % 3600) / 60, seconds % 60, ms % 1000);
}

void Communication::logVerdict(uint32_t colour, const char* text)
{
    if (logWriter == nullptr)
        return;
    // Bold and coloured, then back to the regular black text.
    logWriter->setBold(true);
    logWriter->setColour(colour);
    logWriter->print("%s", text);
    logWriter->setBold(false);
    logWriter->setColour(0xFF000000);
}

void Communication::loadBlock()
{
    const int available = sendData != nullptr ? transferLength - transferPosition : 0;
    const int count = std::clamp(available, 0, DeviceFrame::blockSize);
    if (count > 0)
        std::memcpy(blockBuffer, sendData + transferPosition, (size_t) count);
    // The device always programs a whole block: what lies beyond the data must leave the flash
    // as erased, never repeat the previous block.
    std::memset(blockBuffer + count, 0xFF, (size_t) (DeviceFrame::blockSize - count));
}

void Communication::sendBlock()
{
    const LinkLock held(*this);
    sendFrame(DeviceFrame::buildData(frameBuffer, blockBuffer));
    silentTicks = 0;
}

void Communication::beginWrite(const uint8_t* data, int byteAddress, int byteCount, bool toFlash)
{
    const LinkLock held(*this);
    if (chosenOutput == nullptr)
    {
        noOutputBoxPending = true;
        return;
    }

    transferPosition = 0;
    postProgress(PROGRESS_WRITE, 0, 1);
    sendData = data;
    transferLength = byteCount;

    if (toFlash)
        sendFrame(DeviceFrame::buildSetAddress(frameBuffer, (uint32_t) (byteAddress + transferPosition), false));
    else
        sendFrame(DeviceFrame::buildLoadDriver(frameBuffer));

    loadBlock();
    sendingBlocks = true;
    sendBlock();
}

void Communication::requestRead(int byteAddress)
{
    const LinkLock held(*this);
    sendFrame(DeviceFrame::buildSetAddress(frameBuffer, (uint32_t) byteAddress, true));
    unpackPosition = 0;
}

void Communication::onStatusReply(int status)
{
    silentTicks = 0;
    // A doubled or late reply, or the tool's own frame coming back through a MIDI loop, must not
    // complete an operation that is already over: the job queue would start two jobs at once.
    if (! operationRunning)
        return;
    if (status != 0)
    {
        // Blocks that were never sent cannot be completed: whatever else the status means, the
        // download is incomplete.
        if (status != 2 && status != 3 && blocksRemain())
        {
            log("The device stopped the transfer (status %d).\n", status);
            endWithFailure(true);
            return;
        }
        onDeviceStatus(status);
        return;
    }
    if (! sendingBlocks)
    {
        onDeviceStatus(0);
        return;
    }

    // The block sent last is acknowledged.
    transferPosition += DeviceFrame::blockSize;
    postProgress(PROGRESS_WRITE, transferPosition, transferLength);
    if (transferPosition < transferLength)
    {
        loadBlock();
        sendBlock();
        return;
    }

    sendingBlocks = false;
    postProgress(PROGRESS_DONE, 0, 0);
    onDeviceStatus(0);
}

void Communication::onReadPacket(const uint8_t* sysexData, int sysexSize)
{
    const LinkLock held(*this);
    silentTicks = 0; // every packet counts as traffic, however short
    // Waiting for quiet: this may be the late answer to a request already given up on.
    if (awaitingQuiet)
        return;

    // Outside a running read there is no block to fill and no file to write: a stray or late
    // packet must not complete anything.
    if (operation != OP_READ || readFile == nullptr)
        return;
    // Counted over the whole message, F0 to F7: ten bytes carry at least one data byte.
    if (sysexData == nullptr || sysexSize + 2 < DeviceFrame::minimumReadPacketSize)
        return;

    const bool lastPacket = sysexData[5] == 0x01;
    unpackPosition = DeviceFrame::unpack(sysexData + 6, sysexSize - 6, blockBuffer, unpackPosition, readBlockSize());

    if (unpackPosition == readBlockSize())
    {
        onReadBlockComplete();
        if (retryLineOpen)
        {
            log("\n");
            retryLineOpen = false;
        }
        readRetries = 0;
    }
    else if (! lastPacket)
    {
        sendFrame(DeviceFrame::buildAck(frameBuffer));
    }
}

void Communication::onReadBlockComplete()
{
    const LinkLock held(*this);

    if (fullSpeedMode && ! DeviceFrame::trailerMatches(blockBuffer))
    {
        if (checksumRetries < maxRetries)
        {
            ++checksumRetries;
            log(".");
            requestRead(readBlockAddress());
            return;
        }
        log("Read data check sum error.\n");
        // The data never arrived intact: the same verdict as a failed compare, so the user is
        // told why the sequence stopped.
        endWithFailure(true, JOB_FAIL_COMPARE);
        return;
    }
    checksumRetries = 0;

    postProgress(PROGRESS_READ, transferPosition, transferLength);

    if (transferPosition + DeviceFrame::blockSize < transferLength)
    {
        if (! writeReadData(DeviceFrame::blockSize, false))
            return;
        transferPosition += DeviceFrame::blockSize;
        requestRead(readBlockAddress());
        return;
    }

    // The last block: only the bytes up to the requested length go into the file.
    const int count = std::clamp(transferLength - transferPosition, 0, DeviceFrame::blockSize);
    if (! writeReadData(count, true))
        return;
    postProgress(PROGRESS_DONE, 0, 0);
    const uint32_t now = platform::getTickCount();
    logElapsed("Read finished, read time:", now - (uint32_t) operationStartTick);
    log("Read OK.\n");
    stopTimer();
    endOperation();
    post(MSG_JOB_FINISHED, 0, 0);
}

bool Communication::writeReadData(int count, bool lastBlock)
{
    // The read file may be the backup that the update later writes back to the flash: a short
    // file (a full disk, say) must fail the read, never pass for a good one.
    errno = 0;
    bool written = readFile != nullptr && std::fwrite(blockBuffer, 1, (size_t) count, readFile) == (size_t) count;
    if (written && lastBlock)
    {
        // On the disk before the job reports: the next job may create the lock that trusts it.
        written = platform::flushToDisk(readFile, readFilePath.toWideCharPointer());
        written = std::fclose(readFile) == 0 && written;
        readFile = nullptr;
    }
    if (! written)
    {
        // A write into a pipe whose reader went away fails with EPIPE like any other.
        noteFileProblem("The data read from the device cannot be written to its file:",
                        platform::fileProblem(readFilePath, errno != 0 ? errno : EIO));
        log("Can't write the read data to the file.\n");
        endWithFailure(true, JOB_FAIL_CREATE_FILE);
    }
    return written;
}

void Communication::endOperation()
{
    operationRunning = false;
    sendingBlocks = false;
    awaitingQuiet = false;
}

void Communication::beginQuietWait()
{
    awaitingQuiet = true;
    quietWaitTicks = 0;
    silentTicks = 0;
    unpackPosition = 0;
}

void Communication::onQuietTick()
{
    // Only a read waits for quiet; anything else that finds the flag set is not waiting.
    if (operation != OP_READ || ! operationRunning)
    {
        awaitingQuiet = false;
        return;
    }
    ++quietWaitTicks;
    if (silentTicks < 50)
        ++silentTicks;
    if (silentTicks >= quietTicks)
    {
        // Whatever answered the request given up on has arrived and been dropped: the block
        // asked for again gets its own answer.
        awaitingQuiet = false;
        silentTicks = 0;
        requestRead(readBlockAddress());
        return;
    }
    if (quietWaitTicks >= quietWaitLimit)
    {
        // The device is there: it is not the silence of one that went away.
        log("The device does not stop sending.\n");
        endWithFailure(true, JOB_FAIL_KEEPS_SENDING);
    }
}

void Communication::endWithFailure(bool postOperationState, int reason)
{
    if (postOperationState)
        post(MSG_OPERATION_STATE, 1, 0);
    // The operation is over: nothing that arrives later may continue or complete it.
    stopTimer();
    operation = OP_IDLE;
    endOperation();
    if (readFile != nullptr)
    {
        std::fclose(readFile);
        readFile = nullptr;
    }
    post(MSG_JOB_FINISHED, 1, reason);
}

void Communication::onDeviceStatus(int status)
{
    const LinkLock held(*this);

    if (status == 2)
    {
        log("Timer out when operating the flash.\n");
        endWithFailure(true);
        return;
    }

    if (status == 3)
    {
        silentTicks = 0;
        if (operation == OP_READ && readRetries < maxRetries)
        {
            ++readRetries;
            if (retryLineOpen)
                log(",%d", readRetries);
            else
                log("Time out, retry...%d", readRetries);
            retryLineOpen = true;
            // The answer given up on may still come, after the time-out: the block is asked for
            // again once the line has been quiet, and the next read waits for the same quiet.
            quietBeforeNextRead = true;
            beginQuietWait();
            return;
        }
        log("The device has no response.\n");
        endWithFailure(operation == OP_READ, JOB_FAIL_NO_ANSWER);
        return;
    }

    const uint32_t now = platform::getTickCount();
    switch (operation)
    {
        case OP_SEND_DRIVER:
            // The timer runs on: it times the flash test that always follows.
            log("Send driver OK!\n");
            endOperation();
            post(MSG_JOB_FINISHED, 0, 0);
            break;

        case OP_TEST_FLASH:
            if (status == 0)
            {
                logVerdict(0xFF008000, "OK.\n");
                stopTimer();
                endOperation();
                post(MSG_JOB_FINISHED, 0, 0);
            }
            else
            {
                post(MSG_OPERATION_STATE, 1, 0);
                logVerdict(0xFFFF0000, "Fail.\n");
                stopTimer();
                endOperation();
                post(MSG_JOB_FINISHED, 1, 0);
            }
            break;

        case OP_ERASE:
            if (! eraseNextSector())
            {
                stopTimer();
                endOperation();
                post(MSG_JOB_FINISHED, 0, 0);
                logElapsed("Erase finished, time:", now - (uint32_t) phaseStartTick);
            }
            break;

        case OP_PROGRAM:
            logElapsed("Program finished, time:", now - (uint32_t) phaseStartTick);
            logElapsed("Total time:", now - (uint32_t) operationStartTick);
            log("Program OK.\n");
            stopTimer();
            endOperation();
            post(MSG_JOB_FINISHED, 0, 0);
            break;

        default:
            break; // a read ends in its last block, not here
    }
}
