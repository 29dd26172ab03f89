// Every single-bit flip in the data section of a real text, restored by the
// file job (a few minutes): the figures of the sampled sweep of
// test_data_end, in full.
#include <gtest/gtest.h>

#include "flip_sweep.h"
#include "test_support.h"

namespace {

using namespace kelb::test;

TEST(DataEndSlow, EveryBitFlipOfARealText)
{
    const std::string text = sample_text();
    if (text.empty())
        GTEST_SKIP() << "the sample text " << KELB_SAMPLE_TEXT << " cannot be read here";
    temp_cwd cwd;
    const flip_counts counts = flip_sweep(text, 1);
    print_counts(counts);
    EXPECT_GT(counts.refused_for_fill, 0u);
}

} // namespace
