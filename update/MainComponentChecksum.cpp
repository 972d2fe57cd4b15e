// The checksum and MD5 thread: the size and byte sum of the chosen file, then its MD5 digest,
// so that the user can compare the file with the figures published for it.
#include "ui/MainComponent.h"

#include "update/Md5.h"

#include <cstdio>
#include <memory>

namespace
{
constexpr std::size_t sumChunkSize = 16384;
constexpr std::size_t md5ChunkSize = 131072;
constexpr const char* cannotOpenText = "File cann't be opened.";

struct FileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The file the user chose: a FIFO or a device would hold the thread, and the component's end
// with it, until something wrote to it.
FilePtr openForReading(const wchar_t* path)
{
    FILE* file = nullptr;
    if (platform::openChosenFile(&file, path) != 0)
        return {};
    return FilePtr(file);
}
}

void MainComponent::run()
{
    // The path is taken once; a later choice during this run does not change what it reads.
    // One that does not fit the 260-character buffer is refused whole: a cut path could name
    // another file.
    juce::String requested;
    {
        // The handler may already be writing the next choice.
        const juce::ScopedLock copying(checksumPathLock);
        requested = checksumFilePath;
    }
    wchar_t path[platform::maxPath] = {};
    const bool pathFits = platform::wcscpy_s(path, platform::maxPath, requested.toWideCharPointer()) == 0;

    // Every pass stops at its next chunk once the component is being destroyed, and every lock
    // gives up then: the destructor holds the message thread while it waits for this one.
    juce::Thread* const self = this;

    // First pass: size and byte sum.
    int64_t size = -1;
    uint32_t sum = 0;
    if (auto file = pathFits ? openForReading(path) : FilePtr())
    {
        size = platform::fileLength(file.get());
        if (size >= 0)
        {
            auto buffer = std::make_unique<uint8_t[]>(sumChunkSize);
            int64_t total = 0;
            while (! threadShouldExit())
            {
                const std::size_t n = std::fread(buffer.get(), 1, sumChunkSize, file.get());
                if (n == 0)
                    break;
                total += (int64_t) n;
                // A file that was empty when its length was taken must not divide by zero.
                progressValue = (double) total * 0.5 / (double) (size > 0 ? size : total);
                const uint8_t* bytes = buffer.get();
                for (std::size_t i = 0; i < n; ++i)
                    sum += bytes[i];
                if (n < sumChunkSize)
                    break;
            }
        }
    }
    if (threadShouldExit())
        return;

    {
        const juce::MessageManagerLock lock(self);
        if (! lock.lockWasGained())
            return;
        if (size >= 0)
        {
            const float megabytes = (float) size * 0.0009765625f * 0.0009765625f;
            lblCheckSum->setText(juce::String::formatted("%.2f MB  Checksum: %08X H", (double) megabytes, sum),
                                 juce::dontSendNotification);
        }
        else
        {
            lblCheckSum->setText(cannotOpenText, juce::dontSendNotification);
        }
    }

    // Second pass: MD5.
    auto file = pathFits ? openForReading(path) : FilePtr();
    const int64_t size2 = file != nullptr ? platform::fileLength(file.get()) : -1;
    if (size2 < 0)
    {
        file.reset();
        const juce::MessageManagerLock lock(self);
        if (! lock.lockWasGained())
            return;
        lblMd5->setText(cannotOpenText, juce::dontSendNotification);
    }
    else
    {
        MD5_CTX context;
        MD5Init(&context);
        auto buffer = std::make_unique<uint8_t[]>(md5ChunkSize);
        const int64_t chunks = (size2 + (int64_t) md5ChunkSize - 1) / (int64_t) md5ChunkSize;
        int64_t i = 0;
        while (! threadShouldExit())
        {
            const std::size_t n = std::fread(buffer.get(), 1, md5ChunkSize, file.get());
            if (n == 0)
                break;
            MD5Update(&context, buffer.get(), n);
            ++i;
            // Ends at exactly 1.0, the last partial chunk counting as one; as above, no
            // division by zero for a file that was empty when its length was taken.
            progressValue = 0.5 + 0.5 * (double) i / (double) (chunks > 0 ? chunks : i);
        }

        uint8_t digest[16];
        MD5Final(digest, &context);
        if (threadShouldExit())
            return;

        juce::String text("MD5:");
        for (const uint8_t byte : digest)
            text += juce::String::formatted("%02X", (unsigned) byte);

        {
            const juce::MessageManagerLock lock(self);
            if (! lock.lockWasGained())
                return;
            lblMd5->setText(text, juce::dontSendNotification);
        }
        file.reset();
    }

    // The controls come back after every run, failed or not.
    const juce::MessageManagerLock lock(self);
    if (! lock.lockWasGained())
        return;
    fileBrowser1->setEnabled(true);
    // A sequence that runs gives Execute back itself when it ends.
    ibExecute->setEnabled(deviceConnected && ! sequenceRunning());
    progressBar->setVisible(false);
}

void MainComponent::updateBrowseLocation(fileBrowser& browser)
{
    const juce::String folder = juce::File(browser.currentFile).getParentDirectory().getFullPathName();
    if (folder.isNotEmpty() && platform::pathExists(folder.toWideCharPointer()))
        browser.setInitialLocation(folder);
    else
        browser.setInitialLocation({});
}
