#pragma once
// Runs an action on a thread of its own when a time limit passes before the test disarms it: a
// test of something that must not hang releases what holds it, so that a fault fails the test
// instead of holding the run for ever.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport
{
class Watchdog
{
public:
    Watchdog(int limitMs, std::function<void()> onTimeUp)
        : action(std::move(onTimeUp)), thread([this, limitMs] {
              std::unique_lock<std::mutex> lock(mutex);
              if (! changed.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return disarmed; }))
              {
                  fired = true;
                  action();
              }
          })
    {
    }

    ~Watchdog()
    {
        disarm();
        thread.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void disarm()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        disarmed = true;
        changed.notify_all();
    }

    // True when the time ran out and the action ran.
    bool hasFired() const { return fired.load(); }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool disarmed = false;
    std::atomic<bool> fired { false };
    const std::function<void()> action;
    std::thread thread;
};
}
