#pragma once
// Counts the memory allocations one thread makes while a watch is on: the fakes of the MIDI
// drivers run the backend's callbacks under one, since a driver's callback must not allocate.
// Linking this in replaces operator new of the test binary by one that counts (or, under a
// sanitizer, installs the sanitizer's allocation hook instead).

namespace testmidi
{
class AllocationWatch
{
public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    // Allocations this thread made since the watch began.
    int count() const;

private:
    long startedAt = 0;
};
}
