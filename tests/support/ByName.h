#pragma once
// Names each case of a parameterised test after its row's `name`, so a failure says which row:
//
//     INSTANTIATE_TEST_SUITE_P(Sizes, IdentityAtSize, ::testing::ValuesIn(rows), testsupport::ByName());

#include <gtest/gtest.h>

#include <string>

namespace testsupport
{
struct ByName
{
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const
    {
        return std::string(info.param.name);
    }
};
}
