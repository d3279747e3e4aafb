// Running a check while a file can be read but not opened for writing.
//
// The tests run as root, where permission bits alone stop no write, so the
// file is made unwritable for real: on POSIX the check runs in a child
// process that gave up the right to override file modes, on Windows while
// the test holds the file open and lets others share it for reading only.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tervix::test {

// Success when the file could be made unwritable (proved by a failing open
// for update) and check returned true; otherwise a failure that says which.
::testing::AssertionResult RunWhileUnwritable(
    const std::string& path, const std::function<bool()>& check);

}  // namespace tervix::test
