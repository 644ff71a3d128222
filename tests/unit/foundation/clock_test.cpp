/*
 * Compares trv_ctime_text with the C library's ctime_r, first with room for the whole text and
 * then with too little.
 */
#include "foundation/clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(CtimeText, MatchesCtimeWithoutNewlineAndIsCutToFit) {
    const std::time_t t = 1700000000;
    char expect[64];
    ASSERT_NE(::ctime_r(&t, expect), nullptr);
    expect[std::strcspn(expect, "\n")] = 0;

    char full[32];
    trv_ctime_text(t, full, sizeof full);
    EXPECT_STREQ(full, expect);

    char cut[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    trv_ctime_text(t, cut, sizeof cut);
    // Eight bytes leave room for seven characters and the NUL.
    EXPECT_EQ(std::string(cut), std::string(expect, 7));
}
