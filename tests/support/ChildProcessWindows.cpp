/*
 * Starts a test's child process with CreateProcessW. The arguments are quoted into one command
 * line, and the environment is rebuilt as a Unicode block. Standard input, output and error are
 * inheritable handles to NUL and the output files. The process handle stays open for waiting and
 * termination until the object goes. toolPlace moves only %LOCALAPPDATA%, and only when a state
 * directory is given, and PrivateDirectory names its temporary folder with a fresh UUID.
 */
#include "support/ChildProcess.h"

#include "platform/Platform.h"

#include <cwctype>
#include <string>

#include <windows.h>

namespace testsupport
{
namespace
{
// One argument as the C runtime's parser reads it back: quoted when it holds blanks or quotes
// (or is empty), backslashes doubled only where they come before a quote.
std::wstring quoted(const std::wstring& argument)
{
    // A plain argument goes as it is; an empty one must be quoted as "" or the parser would drop
    // it.
    if (! argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring result = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        // Backslashes only count before a quote: in a\"b the single backslash becomes three (two
        // for itself, one escaping the quote), giving "a\\\"b".
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, L'\\');
    return result + L"\"";
}

std::wstring upper(std::wstring text)
{
    for (auto& c : text)
        c = (wchar_t) std::towupper(c);
    return text;
}

std::wstring wide(const std::string& utf8) { return juce::String::fromUTF8(utf8.c_str()).toWideCharPointer(); }

// The inherited environment with the given variables replaced (names compare without case, as
// Windows compares them), as the block CreateProcessW takes.
std::wstring environmentBlock(const std::map<std::string, std::string>& environment)
{
    std::map<std::wstring, std::wstring> replaced;
    for (const auto& [name, value] : environment)
        replaced[upper(wide(name))] = wide(name + "=" + value);

    std::wstring block;
    if (auto* inherited = ::GetEnvironmentStringsW())
    {
        for (const wchar_t* entry = inherited; *entry != 0; entry += std::wcslen(entry) + 1)
        {
            const std::wstring text(entry);
            // Entries such as "=C:=C:\..." name the drives' working directories: kept.
            const auto equals = text.find(L'=', 1);
            if (replaced.count(upper(text.substr(0, equals))) == 0)
                block.append(text).push_back(0);
        }
        ::FreeEnvironmentStringsW(inherited);
    }
    // Names with an empty value were dropped from the inherited entries above and are not added
    // back, so they vanish.
    for (const auto& [name, value] : environment)
        if (! value.empty())
            block.append(wide(name + "=" + value)).push_back(0);
    // The block ends with one more 0 after the last entry's own terminator.
    block.push_back(0);
    return block;
}

HANDLE openInherited(const juce::File& file, bool forWriting)
{
    SECURITY_ATTRIBUTES inherit { sizeof(inherit), nullptr, TRUE };
    const auto path = file.getFullPathName();
    // For reading, the file is ignored and NUL is opened, which gives the child an empty input;
    // the output files are created or truncated. The handles are inheritable so that
    // CreateProcessW passes them on.
    return ::CreateFileW(forWriting ? path.toWideCharPointer() : L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, forWriting ? CREATE_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}
}

ChildProcess::ChildProcess(const juce::File& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, const juce::File& outputFile_,
                           const juce::File& errorFile_)
    : outputFile(outputFile_), errorFile(errorFile_ == juce::File() ? outputFile_ : errorFile_)
{
    const std::wstring path = program.getFullPathName().toWideCharPointer();
    std::wstring commandLine = quoted(path);
    for (const auto& argument : arguments)
        commandLine += L" " + quoted(wide(argument));
    auto block = environmentBlock(environment);

    const HANDLE input = openInherited({}, false);
    const HANDLE output = openInherited(outputFile, true);
    const HANDLE error = errorFile == outputFile ? output : openInherited(errorFile, true);

    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process {};
    if (::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                         block.data(), nullptr, &startup, &process))
    {
        ::CloseHandle(process.hThread);
        processHandle = process.hProcess;
        pid = (pid_t) process.dwProcessId;
    }
    for (const HANDLE handle : { input, output, error })
        if (handle != INVALID_HANDLE_VALUE && (handle != error || error != output))
            ::CloseHandle(handle);
}

ChildProcess::~ChildProcess()
{
    if (isRunning())
    {
        ::TerminateProcess(processHandle, 137);
        waitForExit(10000);
    }
    if (processHandle != nullptr)
        ::CloseHandle(processHandle);
}

bool ChildProcess::isRunning() { return started() && ! waitForExit(0).has_value(); }

std::optional<int> ChildProcess::waitForExit(int timeoutMs)
{
    if (exitCode.has_value() || ! started())
        return exitCode;
    // A timeout of 0 only checks whether the process has ended; a timeout or a failed wait both
    // read as still running.
    if (::WaitForSingleObject(processHandle, (DWORD) timeoutMs) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(processHandle, &code);
    exitCode = (int) code;
    return exitCode;
}

ToolPlace toolPlace(const juce::File&, const juce::File& stateDirectory)
{
    ToolPlace place;
    // With the default stateDirectory the environment is left alone, and both directories stay
    // default Files.
    if (stateDirectory != juce::File())
    {
        place.environment["LOCALAPPDATA"] = stateDirectory.getFullPathName().toStdString();
        place.workDirectory = stateDirectory.getChildFile(platform::workDirectoryName);
    }
    return place;
}

PrivateDirectory::PrivateDirectory()
    // A name no other test process picks at the same moment.
    : directory(juce::File::getSpecialLocation(juce::File::tempDirectory)
                    .getChildFile("korven-app-test-" + juce::Uuid().toString()))
{
    directory.createDirectory();
}

PrivateDirectory::~PrivateDirectory() { directory.deleteRecursively(); }
}
