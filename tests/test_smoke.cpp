/*
 * Pins the number behind RC_FAILED, so renumbering it fails here.
 */
#include <gtest/gtest.h>

#include "result.h"

TEST(Smoke, ResultCodesAreTheExitStatuses)
{
    EXPECT_EQ(kelb::RC_FAILED, 5);
}
