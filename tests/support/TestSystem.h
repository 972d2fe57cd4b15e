#pragma once
// What a test process sets up on its system before the tests run (TestSystemPosix.cpp,
// TestSystemWindows.cpp).

namespace testsupport
{
void prepareSystemForTests();
}
