// The two jobs of the update that touch only files: comparing a file with the data read back
// from the flash, and creating or deleting the lock file. Both run to the end on the message
// thread and report through MSG_JOB_FINISHED like the flash operations.
#include "devicelink/Communication.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace
{
// True when the next count bytes of both files are equal and could be read.
bool sameBytes(FILE* a, FILE* b, long long count)
{
    std::vector<unsigned char> bufferA(65536), bufferB(65536);
    while (count > 0)
    {
        const size_t chunk = (size_t) std::min<long long>(count, (long long) bufferA.size());
        if (std::fread(bufferA.data(), 1, chunk, a) != chunk || std::fread(bufferB.data(), 1, chunk, b) != chunk)
            return false;
        if (std::memcmp(bufferA.data(), bufferB.data(), chunk) != 0)
            return false;
        count -= (long long) chunk;
    }
    return true;
}

const char* const lockText = "QVD backup lock!";
}

void Communication::compareFiles(juce::String source, int offset, juce::String other, int exactLength)
{
    log("Start comparing...\n");

    // A comparison that cannot reach a verdict proves nothing: it ends as a failed compare, so
    // that a job list never waits for a report that would not come.
    FILE* sourceFile = nullptr;
    if (platform::wfopen_s(&sourceFile, source.toWideCharPointer(), L"rb") != 0 || sourceFile == nullptr)
    {
        noteFileProblem("A file to compare cannot be read:", platform::lastFileProblem());
        log("Can't open source file.\n");
        post(MSG_JOB_FINISHED, 1, JOB_FAIL_COMPARE);
        return;
    }

    FILE* otherFile = nullptr;
    if (platform::wfopen_s(&otherFile, other.toWideCharPointer(), L"rb") != 0 || otherFile == nullptr)
    {
        noteFileProblem("A file to compare cannot be read:", platform::lastFileProblem());
        log("Can't open source file.\n");
        std::fclose(sourceFile);
        post(MSG_JOB_FINISHED, 1, JOB_FAIL_COMPARE);
        return;
    }

    const long long sourceLength = platform::fileLength(sourceFile);
    const long long otherLength = platform::fileLength(otherFile);
    const long long start = useWordAddress ? (long long) offset * 2 : (long long) offset;

    if (sourceLength < 0 || otherLength < 0 || start < 0 || sourceLength < start
        || std::fseek(sourceFile, (long) start, SEEK_SET) != 0)
    {
        log("Write file length < Source offset!\n");
        std::fclose(sourceFile);
        std::fclose(otherFile);
        post(MSG_JOB_FINISHED, 1, JOB_FAIL_COMPARE);
        return;
    }

    const long long rest = sourceLength - start;
    const long long count = std::min(rest, otherLength);
    const long long wanted = useWordAddress ? (long long) exactLength * 2 : (long long) exactLength;
    const bool wholeLengths = exactLength == 0 || (rest == wanted && otherLength == wanted);
    const bool equal = wholeLengths && sameBytes(sourceFile, otherFile, count);
    std::fclose(sourceFile);
    std::fclose(otherFile);

    if (logWriter != nullptr)
    {
        logWriter->setBold(true);
        logWriter->print("\n");
    }

    // A read-back that stops short of the compared range leaves part of the source unchecked,
    // so only a longer read-back passes with a length difference.
    if (! equal || otherLength < rest)
    {
        log("FAIL!\n");
        post(MSG_JOB_FINISHED, 1, JOB_FAIL_COMPARE);
    }
    else if (otherLength != rest)
    {
        log("OK! (One file is longer.)\n");
        post(MSG_JOB_FINISHED, 0, 0);
    }
    else
    {
        log("OK!\n");
        post(MSG_JOB_FINISHED, 0, 0);
    }

    if (logWriter != nullptr)
        logWriter->setBold(false);
}

void Communication::lockFile(const wchar_t* path, int mode)
{
    if (mode == 0)
    {
        // Text mode, as the lock has always been written; only its presence is ever tested.
        FILE* file = nullptr;
        if (path == nullptr || platform::wfopen_s(&file, path, L"w") != 0 || file == nullptr)
        {
            if (path != nullptr)
                noteFileProblem("The lock file cannot be created:", platform::lastFileProblem());
            post(MSG_JOB_FINISHED, 1, JOB_FAIL_CREATE_LOCK);
            return;
        }
        // On the disk before the next job rewrites the region it guards.
        errno = 0;
        const bool written = std::fputs(lockText, file) >= 0 && platform::flushToDisk(file, path);
        const int writeError = errno;
        const bool closed = std::fclose(file) == 0;
        if (! written || ! closed)
        {
            noteFileProblem("The lock file cannot be written:",
                            platform::fileProblem(platform::toString(path), writeError != 0 ? writeError : errno));
            // Nothing has been erased yet: a lock left behind, even an empty one, would be taken by
            // the next update for the mark of an interrupted one.
            platform::deleteFile(path);
        }
        post(MSG_JOB_FINISHED, written && closed ? 0 : 1, written && closed ? 0 : JOB_FAIL_CREATE_LOCK);
        return;
    }

    if (mode == 1)
    {
        // A lock that is not there counts as deleted; a link of its name goes, never what it
        // names. Another program's brief hold on it is waited out.
        const bool deleted = path == nullptr || path[0] == 0 || platform::deleteFile(path) == 0;
        if (! deleted)
            noteFileProblem("The lock file cannot be deleted:", platform::lastFileProblem());
        post(MSG_JOB_FINISHED, deleted ? 0 : 1, deleted ? 0 : JOB_FAIL_DELETE_LOCK);
        return;
    }

    post(MSG_JOB_FINISHED, 0, 0);
}
