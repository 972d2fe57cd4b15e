#pragma once
// A C-runtime file whose closing a test can see, so that it can check that code given the file
// closed it: fopencookie counts the closes on Linux (CountedFilePosix.cpp); on Windows
// (CountedFileWindows.cpp) a real file counts as closed once its system handle is gone.

#include <cstdio>
#include <memory>

namespace testsupport
{
class CountedFile
{
public:
    CountedFile();
    ~CountedFile();
    CountedFile(const CountedFile&) = delete;
    CountedFile& operator=(const CountedFile&) = delete;

    // Opens the file for writing (once).
    FILE* open();
    int closes() const;

private:
    struct State;
    std::unique_ptr<State> state;
};
}
