#pragma once
// What both resource builders make: named files of bytes, which their programs write into
// resources/ and the tests compare with the committed files.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace resourcegen
{
struct GeneratedFile
{
    std::string fileName; // name under resources/
    std::vector<uint8_t> bytes;
};

// Writes every file into the directory (which must exist) under its name, in order. On failure
// returns false and describes the first problem in *error (when not null). A file without bytes
// is one whose encoding failed: it is not written.
inline bool writeFiles(const std::string& directory, const std::vector<GeneratedFile>& files,
                       std::string* error = nullptr)
{
    const auto fail = [error](const std::string& problem) {
        if (error != nullptr)
            *error = problem;
        return false;
    };
    for (const auto& file : files)
    {
        if (file.bytes.empty())
            return fail("could not encode " + file.fileName);
        const std::string path = directory + "/" + file.fileName;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
        out.close();
        if (! out)
            return fail("could not write " + path);
    }
    return true;
}
}
