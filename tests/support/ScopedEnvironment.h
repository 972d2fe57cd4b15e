#pragma once
// An environment variable set, or removed, while the object lives; then as it was before.

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>

namespace testsupport
{
class ScopedEnvironment
{
public:
    // A null value removes the variable.
    ScopedEnvironment(const char* variableName, const char* value) : name(variableName)
    {
        const char* old = std::getenv(name);
        hadValue = old != nullptr;
        if (hadValue)
            saved = old;
        set(value);
    }
    ScopedEnvironment(const char* variableName, const juce::String& value)
        : ScopedEnvironment(variableName, value.toRawUTF8())
    {
    }
    ~ScopedEnvironment() { set(hadValue ? saved.c_str() : nullptr); }

private:
    void set(const char* value)
    {
#if defined(_WIN32)
        ::_putenv_s(name, value != nullptr ? value : "");
#else
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
#endif
    }

    const char* name;
    std::string saved;
    bool hadValue = false;

    JUCE_DECLARE_NON_COPYABLE(ScopedEnvironment)
};
}
