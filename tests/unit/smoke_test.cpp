/*
 * Checks that errorName returns the enumerator's own spelling for NoImages.
 */
#include <gtest/gtest.h>

#include "result.h"

TEST(Errors, Names) { EXPECT_STREQ(errorName(Error::NoImages), "NoImages"); }
