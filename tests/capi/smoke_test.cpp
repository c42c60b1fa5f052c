/*
 * Checks that the C API reports the library version string this build expects.
 */
#include <gtest/gtest.h>

#include "tarvik.h"

TEST(Smoke, Version) { EXPECT_STREQ(tvk_version(), "0.1.1"); }
