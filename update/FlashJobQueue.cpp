/*
 * Holds a list of flash jobs and starts them one at a time. Each add method builds a plain
 * FlashJob value, copying each path whole into a fixed field or marking the job with pathTooLong.
 * runNext copies the job at nextIndex into currentJob and starts it. Device jobs go to the
 * Communication link, which reports when it is done. The four update jobs that only touch files
 * run to the end here and post MSG_JOB_FINISHED themselves. A failure on a file leaves a text in
 * fileProblem, which takeFileProblem hands out once, ahead of the link's own.
 */
#include "update/FlashJobQueue.h"

#include "update/FirmwareId.h"
#include "update/InterruptedUpdate.h"
#include "update/RegionBackup.h"
#include "update/WorkFiles.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace
{
// Where the firmware identity jobs look for the product-name descriptor.
constexpr int firmwareIdBase = 0xFEE;

// The fixed region that the erase-region job clears: the 128 KiB at 0x40000 of page 0.
constexpr int regionFlashOffset = 0x40000;
// Ends at 0x60000; checkLeftovers and putBackupInPlace also reject any file that does not hold
// exactly these 131072 bytes.
constexpr int regionLength = 0x20000;

// Copies a whole path into a job's field. A path that does not fit is not cut: the field
// stays empty and the caller marks the job. A null path is an empty one.
bool copyPath(wchar_t (&dest)[platform::maxPath], const wchar_t* source)
{
    // Cleared first, so a null source or a failed copy always leaves an empty, terminated field.
    dest[0] = 0;
    if (source == nullptr)
        return true;
    // wcscpy_s fails when the source and its terminator need more than maxPath characters, so true
    // means a whole copy.
    return platform::wcscpy_s(dest, platform::maxPath, source) == 0;
}

// Both paths of a job that names two files; either one that does not fit marks the job.
void copyPaths(FlashJob& job, const wchar_t* path, const wchar_t* secondPath)
{
    // Both copies run even when the first fails, so each field ends up either whole or empty.
    const bool pathFits = copyPath(job.path, path);
    const bool secondFits = copyPath(job.secondPath, secondPath);
    job.pathTooLong = ! (pathFits && secondFits);
}

void copyName(char (&dest)[FlashJob::nameSize], const char* source)
{
    // Zero-filled, then at most nameSize - 1 = 17 bytes are copied: a 20-character name keeps its
    // first 17 and the last byte stays a zero terminator.
    std::memset(dest, 0, sizeof(dest));
    if (source != nullptr)
        std::strncpy(dest, source, sizeof(dest) - 1);
}

// A field with no zero in its maxPath characters would let any later string read run past its end.
bool isTerminated(const wchar_t (&field)[platform::maxPath])
{
    for (wchar_t c : field)
        if (c == 0)
            return true;
    return false;
}

// Host-side jobs only; runNext uses this list to decide whether to stop the timer left running by
// a driver download.
bool touchesOnlyFiles(int type)
{
    switch (type)
    {
        case JOB_COMPARE_FILES:
        case JOB_READ_FIRMWARE_ID:
        case JOB_LOCK_FILE:
        case JOB_KEEP_IDENTITY:
        case JOB_CHECK_BACKUP:
        case JOB_CHECK_LEFTOVERS:
        case JOB_PUT_BACKUP_IN_PLACE:
            return true;
        default:
            return false;
    }
}

// Without a listener nothing is posted, so the owner never hears that the job finished.
void post(Communication& link, int code, int param1, int param2, void* payload = nullptr)
{
    if (link.listener != nullptr)
        link.listener->postMessage(new CCustomMessage(code, param1, param2, 0, payload));
}
}

// Every report of the link and of the queue's own jobs goes to this listener as a posted message.
FlashJobQueue::FlashJobQueue(LogWriter* logWriter, juce::MessageListener* listener)
{
    communication.setLogWriter(logWriter);
    communication.setListener(listener);
}

FlashJobQueue::~FlashJobQueue() = default;

// A job built by the caller may carry unterminated fields. An unterminated path empties both paths
// and marks the job, so the whole list is refused at runNext. The names are forced to end by their
// last byte, which cuts them to 17 characters.
void FlashJobQueue::addJob(const FlashJob& job)
{
    jobs.push_back(job);
    FlashJob& added = jobs.back();
    if (! isTerminated(added.path) || ! isTerminated(added.secondPath))
    {
        added.path[0] = 0;
        added.secondPath[0] = 0;
        added.pathTooLong = true;
    }
    added.label[FlashJob::nameSize - 1] = 0;
    added.mcuName[FlashJob::nameSize - 1] = 0;
    added.flashName[FlashJob::nameSize - 1] = 0;
}

void FlashJobQueue::addSendDriverJob(const uint8_t* image, int imageSize, const char* label, float fromPercent,
                                     float toPercent)
{
    FlashJob job;
    job.type = JOB_SEND_DRIVER;
    job.image = image;
    job.imageSize = imageSize;
    copyName(job.label, label);
    job.fromPercent = fromPercent;
    job.toPercent = toPercent;
    jobs.push_back(job);
}

void FlashJobQueue::addTestFlashJob(const char* mcuName, const char* flashName, const uint8_t* image, int imageSize)
{
    FlashJob job;
    job.type = JOB_TEST_FLASH;
    job.testId = 0;
    copyName(job.mcuName, mcuName);
    copyName(job.flashName, flashName);
    job.image = image;
    job.imageSize = imageSize;
    jobs.push_back(job);
}

// The values go straight into the fields of the same names; the path is converted to a string only
// when the job starts.
void FlashJobQueue::addEraseForFileJob(const wchar_t* path, int page, int fileOffset, int flashOffset, int length,
                                       float fromPercent, float toPercent)
{
    FlashJob job;
    job.type = JOB_ERASE_FOR_FILE;
    job.pathTooLong = ! copyPath(job.path, path);
    job.page = page;
    job.flashOffset = flashOffset;
    job.length = length;
    job.fileOffset = fileOffset;
    job.fromPercent = fromPercent;
    job.toPercent = toPercent;
    jobs.push_back(job);
}

void FlashJobQueue::addEraseRegionJob(float fromPercent, float toPercent)
{
    FlashJob job;
    // No path is stored: startCurrentJob passes "***" in place of a file name, with a file offset
    // of 0.
    job.type = JOB_ERASE_REGION;
    job.page = 0;
    job.flashOffset = regionFlashOffset;
    job.length = regionLength;
    job.fromPercent = fromPercent;
    job.toPercent = toPercent;
    jobs.push_back(job);
}

void FlashJobQueue::addProgramFileJob(const wchar_t* path, int page, int fileOffset, int flashOffset, int length,
                                      float fromPercent, float toPercent)
{
    FlashJob job;
    job.type = JOB_PROGRAM_FILE;
    job.pathTooLong = ! copyPath(job.path, path);
    job.page = page;
    job.fileOffset = fileOffset;
    job.flashOffset = flashOffset;
    job.length = length;
    job.fromPercent = fromPercent;
    job.toPercent = toPercent;
    jobs.push_back(job);
}

void FlashJobQueue::addProgramMemoryJob(const uint8_t* data, int flashOffset, int length, float fromPercent,
                                        float toPercent)
{
    FlashJob job;
    job.type = JOB_PROGRAM_MEMORY;
    // Only the pointer is stored, not the bytes, and the page is fixed at 0, as for the region
    // erase.
    job.data = data;
    job.page = 0;
    job.flashOffset = flashOffset;
    job.length = length;
    job.fromPercent = fromPercent;
    job.toPercent = toPercent;
    jobs.push_back(job);
}

void FlashJobQueue::addReadToFileJob(const wchar_t* path, int page, int flashOffset, int length, float fromPercent,
                                     float toPercent)
{
    FlashJob job;
    job.type = JOB_READ_TO_FILE;
    job.pathTooLong = ! copyPath(job.path, path);
    job.page = page;
    job.flashOffset = flashOffset;
    job.length = length;
    job.fromPercent = fromPercent;
    job.toPercent = toPercent;
    jobs.push_back(job);
}

void FlashJobQueue::addCompareJob(const wchar_t* path, int compareOffset, const wchar_t* secondPath, int compareLength)
{
    FlashJob job;
    job.type = JOB_COMPARE_FILES;
    copyPaths(job, path, secondPath);
    job.compareOffset = compareOffset;
    job.compareLength = compareLength;
    jobs.push_back(job);
}

void FlashJobQueue::addReadFirmwareIdJob(const wchar_t* path)
{
    FlashJob job;
    job.type = JOB_READ_FIRMWARE_ID;
    job.pathTooLong = ! copyPath(job.path, path);
    jobs.push_back(job);
}

void FlashJobQueue::addSaveIoJob()
{
    FlashJob job;
    job.type = JOB_SAVE_IO;
    // Runs as a flash test with id 0 under the fixed name "Save_IO_Sta" rather than any flashName.
    job.testId = 0;
    jobs.push_back(job);
}

void FlashJobQueue::addLockFileJob(const wchar_t* path, int lockMode)
{
    FlashJob job;
    job.type = JOB_LOCK_FILE;
    job.pathTooLong = ! copyPath(job.path, path);
    job.lockMode = lockMode;
    jobs.push_back(job);
}

void FlashJobQueue::addKeepIdentityJob(const wchar_t* path, const uint8_t (&blockA)[deviceIdLength],
                                       const uint8_t (&blockB)[deviceIdLength], uint8_t recordedBranch)
{
    FlashJob job;
    job.type = JOB_KEEP_IDENTITY;
    job.pathTooLong = ! copyPath(job.path, path);
    // identity holds block A in bytes 0-11 and block B in bytes 12-23; keepIdentity splits it back
    // the same way.
    std::memcpy(job.identity, blockA, sizeof(blockA));
    std::memcpy(job.identity + deviceIdLength, blockB, sizeof(blockB));
    job.recordedBranch = recordedBranch;
    jobs.push_back(job);
}

void FlashJobQueue::addCheckBackupJob(const wchar_t* path, const uint8_t* image, int imageSize)
{
    FlashJob job;
    job.type = JOB_CHECK_BACKUP;
    job.pathTooLong = ! copyPath(job.path, path);
    // The tool's image goes into data and length, the two fields that checkBackup hands to
    // holdsToolsOwnImage.
    job.data = image;
    job.length = imageSize;
    jobs.push_back(job);
}

void FlashJobQueue::addCheckLeftoversJob(const wchar_t* regionPath, const wchar_t* backupPath, const uint8_t* image,
                                         int imageSize)
{
    FlashJob job;
    job.type = JOB_CHECK_LEFTOVERS;
    copyPaths(job, regionPath, backupPath);
    job.data = image;
    job.length = imageSize;
    jobs.push_back(job);
}

void FlashJobQueue::addPutBackupInPlaceJob(const wchar_t* newBackupPath, const wchar_t* backupPath)
{
    FlashJob job;
    job.type = JOB_PUT_BACKUP_IN_PLACE;
    copyPaths(job, newBackupPath, backupPath);
    jobs.push_back(job);
}

int FlashJobQueue::runNext()
{
    // Exhausted: currentJob becomes JOB_NONE so getCurrentJob answers null, and nextIndex stays
    // put, so later calls keep returning 1.
    if (nextIndex >= (int) jobs.size())
    {
        currentJob.type = JOB_NONE;
        return 1;
    }

    // Checked on every call, from nextIndex on. A refused list leaves nextIndex unchanged and
    // returns 0, and its failure reaches the owner as a posted MSG_JOB_FINISHED.
    if (refuseLongPaths())
        return 0;

    // A driver download leaves the link's timer running for the flash test that follows it. A job
    // that only touches files ends that wait: were it to fail, the sequence would end and the
    // timer then report the device silent, over the job's own reason.
    const bool afterDriver = currentJob.type == JOB_SEND_DRIVER || currentJob.type == JOB_SEND_DRIVER_FILE;
    // The link works from this copy, so texts and pointers stay put while jobs are appended.
    currentJob = jobs[(size_t) nextIndex];
    // afterDriver was read before currentJob was overwritten, so it describes the job that ran
    // last, not the one about to start.
    if (afterDriver && touchesOnlyFiles(currentJob.type))
        communication.stopTimer();
    // The file-only jobs post their report from inside this call. Posted messages are handled
    // later, so nextIndex has already moved on when the owner reacts with runNext.
    startCurrentJob();
    ++nextIndex;
    return 0;
}

// A job list with a path that did not fit its field must not run at all: started, it could
// rewrite the flash and then fail to verify it. Nothing is started; the failure ends the list.
bool FlashJobQueue::refuseLongPaths()
{
    // Starts at nextIndex, so a marked job that has already run no longer blocks the rest.
    for (size_t i = (size_t) nextIndex; i < jobs.size(); ++i)
    {
        if (! jobs[i].pathTooLong)
            continue;

        // getCurrentJob answers null while the refusal is reported.
        currentJob.type = JOB_NONE;
        if (communication.logWriter != nullptr)
            communication.logWriter->print("A file path is too long (%d characters or more). Nothing was run.\n",
                                           platform::maxPath);
        // Reported like a failed job, with JOB_FAIL_NONE as the reason because no job of the list
        // ran.
        post(communication, MSG_OPERATION_STATE, 1, 0);
        post(communication, MSG_JOB_FINISHED, 1, JOB_FAIL_NONE);
        return true;
    }
    return false;
}

void FlashJobQueue::startCurrentJob()
{
    const FlashJob& job = currentJob;
    switch (job.type)
    {
        case JOB_SEND_DRIVER_FILE:
            communication.sendFlashDriverFile(job.path, job.label);
            break;
        case JOB_SEND_DRIVER:
            communication.sendFlashDriver(job.image, job.imageSize, job.label, job.fromPercent, job.toPercent);
            break;
        case JOB_TEST_FLASH:
            communication.testFlash(job.testId, job.flashName);
            break;
        case JOB_ERASE_FOR_FILE:
            // The link's file operations take a juce::String, so the fixed wide field is
            // converted. The driver-file, firmware-id and lock jobs pass the raw field.
            communication.eraseForProgram(platform::toString(job.path), job.page, job.flashOffset, job.length,
                                          job.fileOffset, job.fromPercent, job.toPercent);
            break;
        case JOB_ERASE_REGION:
            // "***" erases for the data already in memory instead of loading a file.
            communication.eraseForProgram("***", job.page, job.flashOffset, job.length, 0, job.fromPercent,
                                          job.toPercent);
            break;
        case JOB_PROGRAM_FILE:
            communication.programFile(platform::toString(job.path), job.page, job.fileOffset, job.flashOffset,
                                      job.length, job.fromPercent, job.toPercent);
            break;
        case JOB_PROGRAM_MEMORY:
            communication.programFromMemory(job.data, job.page, job.flashOffset, job.length, job.fromPercent,
                                            job.toPercent);
            break;
        case JOB_READ_TO_FILE:
            communication.readToFile(platform::toString(job.path), job.page, job.flashOffset, job.length,
                                     job.fromPercent, job.toPercent);
            break;
        case JOB_COMPARE_FILES:
            communication.compareFiles(platform::toString(job.path), job.compareOffset,
                                       platform::toString(job.secondPath), job.compareLength);
            break;
        case JOB_READ_FIRMWARE_ID:
            communication.postFirmwareId(job.path);
            break;
        case JOB_SAVE_IO:
            communication.testFlash(job.testId, "Save_IO_Sta");
            break;
        case JOB_LOCK_FILE:
            communication.lockFile(job.path, job.lockMode);
            break;
        case JOB_KEEP_IDENTITY:
            keepIdentity(job);
            break;
        case JOB_CHECK_BACKUP:
            checkBackup(job);
            break;
        case JOB_CHECK_LEFTOVERS:
            checkLeftovers(job);
            break;
        case JOB_PUT_BACKUP_IN_PLACE:
            putBackupInPlace(job);
            break;
        // JOB_NONE and unknown types start nothing and post no report.
        default:
            break;
    }
}

void FlashJobQueue::keepIdentity(const FlashJob& job)
{
    uint8_t blockA[deviceIdLength];
    uint8_t blockB[deviceIdLength];
    // Splits the 24 bytes back into the two 12-byte blocks that addKeepIdentityJob packed.
    std::memcpy(blockA, job.identity, sizeof(blockA));
    std::memcpy(blockB, job.identity + deviceIdLength, sizeof(blockB));
    platform::FileProblem problem;
    // The stored byte is cast back to the workfiles branch enum. On success the record is on the
    // disk before the report.
    if (workfiles::keepIdentity(job.path, blockA, blockB, (workfiles::RecordedBranch) job.recordedBranch, problem))
    {
        post(communication, MSG_JOB_FINISHED, 0, 0);
        return;
    }
    if (communication.logWriter != nullptr)
        communication.logWriter->print("Can't write the device's identity to its record.\n");
    // Noted before the failure is posted, so the owner handling that message finds the reason
    // through takeFileProblem.
    noteFileProblem("The device's identity record cannot be written:", problem);
    post(communication, MSG_JOB_FINISHED, 1, JOB_FAIL_IDENTITY_RECORD);
}

void FlashJobQueue::checkBackup(const FlashJob& job)
{
    auto* logWriter = communication.logWriter;
    std::unique_ptr<uint8_t[]> backup;
    int backupSize = 0;
    platform::FileProblem problem;
    // An unreadable backup is reported as JOB_FAIL_COMPARE with no file problem noted.
    if (! platform::readWholeFile(job.path, backup, backupSize, problem))
    {
        if (logWriter != nullptr)
            logWriter->print("Can't open source file.\n");
        post(communication, MSG_JOB_FINISHED, 1, JOB_FAIL_COMPARE);
        return;
    }

    // jmax keeps a negative length from wrapping in the size_t cast: -1 would otherwise become
    // SIZE_MAX. A true answer means the new backup is what the tool itself leaves in the region,
    // so it is refused.
    if (holdsToolsOwnImage(backup.get(), (size_t) backupSize, job.data, (size_t) juce::jmax(0, job.length)))
    {
        if (logWriter != nullptr)
            logWriter->print("The region holds the tool's own program: an update was interrupted, and the device's "
                             "data is not in this work directory.\n");
        post(communication, MSG_JOB_FINISHED, 1, JOB_FAIL_REGION_INTERRUPTED);
        return;
    }
    post(communication, MSG_JOB_FINISHED, 0, 0);
}

void FlashJobQueue::checkLeftovers(const FlashJob& job)
{
    auto* logWriter = communication.logWriter;
    std::unique_ptr<uint8_t[]> region;
    int regionSize = 0;
    platform::FileProblem problem;
    // A region file of any other size, for example 65536 bytes, fails exactly like an unreadable
    // one.
    if (! platform::readWholeFile(job.path, region, regionSize, problem) || regionSize != regionLength)
    {
        if (logWriter != nullptr)
            logWriter->print("Can't open source file.\n");
        post(communication, MSG_JOB_FINISHED, 1, JOB_FAIL_COMPARE);
        return;
    }

    // A backup that is missing or not whole cannot be recognised in the region; the tool's image
    // and erased flash still can.
    std::unique_ptr<uint8_t[]> backup;
    int backupSize = 0;
    // A failed read leaves a null pointer, which tells regionLeftByInterruptedUpdate that no
    // backup is there to match.
    if (! platform::readWholeFile(job.secondPath, backup, backupSize, problem))
        backup.reset();

    // A match means the region is this device's interrupted update, so the job succeeds.
    if (regionLeftByInterruptedUpdate(region.get(), (size_t) regionSize, backup.get(), (size_t) backupSize, job.data,
                                      (size_t) juce::jmax(0, job.length)))
    {
        post(communication, MSG_JOB_FINISHED, 0, 0);
        return;
    }
    if (logWriter != nullptr)
        logWriter->print("The region holds nothing an interrupted update leaves there: the interrupted update in the "
                         "work directory is another device's.\n");
    post(communication, MSG_JOB_FINISHED, 1, JOB_FAIL_OTHER_DEVICE);
}

void FlashJobQueue::putBackupInPlace(const FlashJob& job)
{
    std::unique_ptr<uint8_t[]> backup;
    int backupSize = 0;
    platform::FileProblem problem;
    // The new backup must be the full 131072-byte region before it may replace the old one.
    if (! platform::readWholeFile(job.path, backup, backupSize, problem) || backupSize != regionLength)
    {
        if (communication.logWriter != nullptr)
            communication.logWriter->print("Can't open source file.\n");
        post(communication, MSG_JOB_FINISHED, 1, JOB_FAIL_COMPARE);
        return;
    }

    // Written anew and on the disk before the lock that trusts it is made. Without a lock, a
    // backup cut short by a failure here is read again by the next update.
    FILE* file = nullptr;
    bool written = false;
    if (platform::wfopen_s(&file, job.secondPath, L"wb") != 0 || file == nullptr)
    {
        problem = platform::lastFileProblem();
    }
    else
    {
        // errno is cleared, then captured right after the write and flush, before fclose can
        // change it. When no error number was set, EIO stands in.
        errno = 0;
        written = std::fwrite(backup.get(), 1, (size_t) backupSize, file) == (size_t) backupSize
                  && platform::flushToDisk(file, job.secondPath);
        const int writeError = errno;
        // fclose always runs and its failure also counts, because buffered bytes may only reach
        // the file there.
        written = std::fclose(file) == 0 && written;
        if (! written)
            problem = platform::fileProblem(platform::toString(job.secondPath), writeError != 0 ? writeError : EIO);
    }
    if (! written)
    {
        if (communication.logWriter != nullptr)
            communication.logWriter->print("Can't write the backup.\n");
        noteFileProblem("The backup cannot be written:", problem);
        post(communication, MSG_JOB_FINISHED, 1, JOB_FAIL_CREATE_FILE);
        return;
    }
    // Deleted only once the copy is on the disk. Should writing fail, the old backup may already
    // be truncated, but the new one at path still holds the data.
    platform::deleteFile(job.path);
    post(communication, MSG_JOB_FINISHED, 0, 0);
}

void FlashJobQueue::noteFileProblem(const juce::String& what, const platform::FileProblem& problem)
{
    // As the link says it of its own files.
    fileProblem = platform::describe(problem.full ? "The disk is full. " + what : what, problem);
}

juce::String FlashJobQueue::takeFileProblem()
{
    // Both texts are taken, so the link's text is cleared even when the queue's own text wins, and
    // neither resurfaces with a later failure.
    const auto own = std::exchange(fileProblem, {});
    const auto link = communication.takeFileProblem();
    return own.isNotEmpty() ? own : link;
}

void FlashJobQueue::clear()
{
    jobs.clear();
    nextIndex = 0;
    // Only the type changes, so the other fields of currentJob stay intact for an operation still
    // running that points into them.
    currentJob.type = JOB_NONE;
}

const FlashJob* FlashJobQueue::getCurrentJob() const
{
    // Points into the member copy, not into jobs, so appending jobs never moves it.
    return currentJob.type == JOB_NONE ? nullptr : &currentJob;
}

bool FlashJobQueue::nextIsSendDriver() const
{
    // Looks only at the job at nextIndex, not at the jobs after it.
    if (nextIndex >= (int) jobs.size())
        return false;
    const int type = jobs[(size_t) nextIndex].type;
    return type == JOB_SEND_DRIVER_FILE || type == JOB_SEND_DRIVER;
}

void FlashJobQueue::restartScan()
{
    // The link's own restart takes the same steps under its lock, which the input thread shares.
    communication.restartScan();
}

void FlashJobQueue::setUseWordAddress(bool useWords)
{
    communication.useWordAddress = useWords;
}

// Defined here, beside the job that runs it, because the identity record belongs to the update
// engine and the link's own library must not depend on it.
void Communication::postFirmwareId(const wchar_t* path)
{
    // The descriptor header is looked for at 0xFEE + 0x192 = 0x1180 in the file.
    auto record = readFirmwareId(path, firmwareIdBase);
    // release passes the record to the message. Without a listener the unique_ptr still owns it
    // and frees it.
    if (listener != nullptr)
        listener->postMessage(new CCustomMessage(MSG_FIRMWARE_ID_READ, 0, 0, 0, record.release()));
}
