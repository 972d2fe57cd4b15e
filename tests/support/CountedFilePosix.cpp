/*
 * Opens a write-only stream with fopencookie whose close hook adds one to the counter in State, so
 * closes() reports how often it was closed.
 */
#include "support/CountedFile.h"

namespace testsupport
{
struct CountedFile::State
{
    int closes = 0;
};

CountedFile::CountedFile() : state(std::make_unique<State>()) {}
CountedFile::~CountedFile() = default;

FILE* CountedFile::open()
{
    cookie_io_functions_t functions {};
    functions.close = [](void* cookie) {
        ++static_cast<State*>(cookie)->closes;
        return 0;
    };
    return fopencookie(state.get(), "w", functions);
}

int CountedFile::closes() const { return state->closes; }
}
