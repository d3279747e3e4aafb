// The boxes a detection call wrote, held against a reference's, field by
// field: the engine suites of both shipped engines check them alike.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tervix_vision.h"

namespace tervix::test_support {

// `got` holds at least expected.size() boxes; the reference's record only
// needs the box's field names.
template <typename Reference>
void ExpectSameBoxes(const TervixBox* got, const std::vector<Reference>& expected,
                     float tolerance) {
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        EXPECT_EQ(got[i].class_index, expected[i].class_index);
        EXPECT_NEAR(got[i].score, expected[i].score, tolerance);
        EXPECT_EQ(got[i].left, expected[i].left);
        EXPECT_EQ(got[i].top, expected[i].top);
        EXPECT_EQ(got[i].right, expected[i].right);
        EXPECT_EQ(got[i].bottom, expected[i].bottom);
    }
}

}  // namespace tervix::test_support
