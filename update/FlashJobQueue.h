#pragma once
// The list of flash jobs that the tool runs one after another on the device link. The queue has
// no thread and no timer: its owner builds a list whole (clear, add..., runNext) and calls
// runNext again each time a job reports success, until runNext answers that no job is left.

#include "devicelink/Communication.h"
#include "platform/Platform.h"
#include "update/DeviceIdentity.h"

#include <cstdint>
#include <vector>

enum FlashJobType
{
    JOB_NONE = 0, // only in the current job: nothing is being run
    JOB_SEND_DRIVER_FILE = 1,
    JOB_SEND_DRIVER = 2,
    JOB_TEST_FLASH = 3,
    JOB_ERASE_FOR_FILE = 4,
    JOB_ERASE_REGION = 5,
    JOB_PROGRAM_FILE = 6,
    JOB_PROGRAM_MEMORY = 7,
    JOB_READ_TO_FILE = 8,
    JOB_COMPARE_FILES = 9,
    JOB_READ_FIRMWARE_ID = 10,
    JOB_SAVE_IO = 11,
    JOB_LOCK_FILE = 12,
    // Keeps the device's identity blocks (identity) in the record file (path), on the disk
    // before the job reports.
    JOB_KEEP_IDENTITY = 13,
    // A new backup (path) must not be what the tool itself leaves in the region in the middle of
    // an update: a prefix of the image (data, length) and erased flash after it.
    JOB_CHECK_BACKUP = 14,
    // While the work directory holds an interrupted update, the region read from the device (path)
    // must hold what that update leaves there (see regionLeftByInterruptedUpdate): its backup
    // (secondPath), or the image (data, length), each whole or cut short, or erased flash.
    JOB_CHECK_LEFTOVERS = 15,
    // A new backup (path) that passed its checks takes the backup's place (secondPath).
    JOB_PUT_BACKUP_IN_PLACE = 16
};

// One queued operation, a plain value copied whole: it owns its texts. The images and data it
// points to are the embedded images, which live as long as the program. Each type uses only
// its own fields; the others stay zero.
struct FlashJob
{
    static constexpr int nameSize = 18;

    int32_t type = JOB_NONE;
    wchar_t path[platform::maxPath] = {};
    wchar_t secondPath[platform::maxPath] = {};
    char label[nameSize] = {};
    char mcuName[nameSize] = {};
    char flashName[nameSize] = {};
    const uint8_t* image = nullptr;
    int32_t imageSize = 0;
    const uint8_t* data = nullptr;
    int32_t testId = 0;
    int32_t page = 0;
    int32_t flashOffset = 0;
    int32_t length = 0;
    int32_t fileOffset = 0;
    int32_t compareOffset = 0;
    // Not 0: both compared files must hold exactly this many bytes (see compareFiles).
    int32_t compareLength = 0;
    int32_t lockMode = 0;
    uint8_t identity[2 * deviceIdLength] = {};
    // The branch of the update, kept with the identity (workfiles::RecordedBranch).
    uint8_t recordedBranch = 0;
    float fromPercent = 0.0f;
    float toPercent = 0.0f;
    // A path given for this job did not fit its field: the job list is refused instead of
    // running with a cut path.
    bool pathTooLong = false;
};

class FlashJobQueue
{
public:
    FlashJobQueue(LogWriter* logWriter, juce::MessageListener* listener);
    ~FlashJobQueue();

    // Each add builds one job and appends it; none starts anything. Paths are copied whole
    // (a path of 260 characters or more is refused when the list runs), names are cut to
    // their 18-byte fields.
    void addJob(const FlashJob& job);
    void addSendDriverJob(const uint8_t* image, int imageSize, const char* label, float fromPercent, float toPercent);
    void addTestFlashJob(const char* mcuName, const char* flashName, const uint8_t* image, int imageSize);
    void addEraseForFileJob(const wchar_t* path, int page, int fileOffset, int flashOffset, int length,
                            float fromPercent, float toPercent);
    void addEraseRegionJob(float fromPercent, float toPercent);
    void addProgramFileJob(const wchar_t* path, int page, int fileOffset, int flashOffset, int length,
                           float fromPercent, float toPercent);
    void addProgramMemoryJob(const uint8_t* data, int flashOffset, int length, float fromPercent, float toPercent);
    void addReadToFileJob(const wchar_t* path, int page, int flashOffset, int length, float fromPercent, float toPercent);
    void addCompareJob(const wchar_t* path, int compareOffset, const wchar_t* secondPath, int compareLength = 0);
    void addReadFirmwareIdJob(const wchar_t* path);
    void addSaveIoJob();
    void addLockFileJob(const wchar_t* path, int lockMode);
    void addKeepIdentityJob(const wchar_t* path, const uint8_t (&blockA)[deviceIdLength],
                            const uint8_t (&blockB)[deviceIdLength], uint8_t recordedBranch);
    void addCheckBackupJob(const wchar_t* path, const uint8_t* image, int imageSize);
    void addCheckLeftoversJob(const wchar_t* regionPath, const wchar_t* backupPath, const uint8_t* image,
                              int imageSize);
    void addPutBackupInPlaceJob(const wchar_t* newBackupPath, const wchar_t* backupPath);

    // Starts the job at the next index and returns 0, or returns 1 when no job is left.
    int runNext();
    // Forgets every job; an operation that runs goes on and still reports.
    void clear();
    // The job runNext started last; null when none runs (before the first, after clear, after
    // runNext found the queue exhausted). Valid until the next runNext or clear.
    const FlashJob* getCurrentJob() const;
    // True when the next job downloads a driver (another flash candidate is left).
    bool nextIsSendDriver() const;
    void restartScan();
    void setUseWordAddress(bool useWords);
    // Why the last job that failed on a file did (the link's or the queue's own), as
    // Communication::takeFileProblem says it; taken once.
    juce::String takeFileProblem();

    const std::vector<FlashJob>& getJobs() const { return jobs; }
    int getNextIndex() const { return nextIndex; }

private:
    void startCurrentJob();
    // The jobs of the update that only touch the identity record and the backup: they run to the
    // end here and report like the link's file operations.
    void keepIdentity(const FlashJob& job);
    void checkBackup(const FlashJob& job);
    void checkLeftovers(const FlashJob& job);
    void putBackupInPlace(const FlashJob& job);
    void noteFileProblem(const juce::String& what, const platform::FileProblem& problem);
    bool refuseLongPaths();

    std::vector<FlashJob> jobs;
    int32_t nextIndex = 0;
    FlashJob currentJob;
    juce::String fileProblem;

public:
    // Declared last so that it is destroyed first: a running operation may still point into
    // the current job while the link shuts down.
    Communication communication;

private:
    JUCE_DECLARE_NON_COPYABLE(FlashJobQueue)
};
