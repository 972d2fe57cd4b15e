#pragma once
// One running copy of the tool per user, and the hand-off of a second launch's parameters to it.
//
// JUCE keeps a second copy from opening a window, but on Linux it drops that copy's parameters.
// Here the first copy holds a lock file and listens on a local socket beside it; a later launch
// finds the lock taken, sends its parameter string over the socket and ends. Both files live in
// a directory only the user can enter, so another user's copy is never reached.

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace platform
{
class SingleInstance
{
public:
    enum class Claim
    {
        // This process is the first: it holds the lock and its socket takes connections.
        primary,
        // Another copy runs and has taken the parameters: this launch is done.
        handedOver,
        // Another copy holds the lock but did not take the parameters in time.
        noAnswer,
        // The directory cannot be used (not the user's own, path too long, no space): the tool
        // runs without the hand-off.
        unavailable
    };

    // The files are <directory>/<name>.lock and <directory>/<name>.sock. Tests give a directory
    // (and a name) of their own so that they never meet each other or the user's running tool.
    explicit SingleInstance(const juce::String& name, const juce::File& directory = {});
    // Stops listening, removes the socket file and releases the lock.
    ~SingleInstance();

    // $XDG_RUNTIME_DIR when it is the user's own private directory, else /tmp/<name>-<uid>.
    static juce::File defaultDirectory(const juce::String& name);

    // Becomes the first copy, or hands the parameter string to the one that runs. Retries while
    // the other copy is starting or stopping, and gives up after timeoutMs.
    Claim claim(const juce::String& parameters, int timeoutMs = 10000);

    // The first copy starts taking parameters: each string a later launch sends is passed to
    // onParameters on the message thread (through juce::MessageManager::callAsync). Call it once
    // the message manager runs; connections that arrive before are kept waiting by the system.
    void startListening(std::function<void(const juce::String&)> onParameters);
    // Ends the listening thread; safe to call more than once.
    void stopListening();

    juce::File getSocketFile() const;
    juce::File getLockFile() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE(SingleInstance)
};
}
