#pragma once
// Compares two byte lists and names the first difference instead of printing whole files.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace testsupport
{
inline ::testing::AssertionResult sameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure() << "first difference at offset " << i;
    return ::testing::AssertionSuccess();
}
}
