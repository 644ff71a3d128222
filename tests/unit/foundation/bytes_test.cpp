/*
 * Writes little-endian numbers at odd offsets and text into a fixed-width field, then compares the
 * raw bytes as well as the values read back.
 */
#include "foundation/bytes.h"

#include <gtest/gtest.h>

TEST(Bytes, LittleEndianRoundTripAtOddOffsets) {
    unsigned char buf[9] = {};
    bytes::put_le16(buf, 1, 0xBEEF);
    bytes::put_le32(buf, 3, 0x11223344u);
    EXPECT_EQ(buf[1], 0xEF);
    EXPECT_EQ(buf[2], 0xBE);
    EXPECT_EQ(buf[3], 0x44);
    EXPECT_EQ(buf[6], 0x11);
    EXPECT_EQ(bytes::le16(buf, 1), 0xBEEF);
    EXPECT_EQ(bytes::le32(buf, 3), 0x11223344u);
}

TEST(Bytes, TextFieldsAreBoundedAndFullFieldsHaveNoTerminator) {
    char field[4] = {'x', 'x', 'x', 'x'};
    bytes::text_put(field, 4, "abcdef");
    EXPECT_EQ(std::string(field, 4), "abcd");
    EXPECT_EQ(bytes::text_view(field, 4), "abcd");
    char out[3];
    bytes::text_get(out, sizeof out, field, 4);
    EXPECT_STREQ(out, "ab");
    // The short text must also clear the old "bcd" behind it, so bytes 1 to 3 become NUL.
    bytes::text_put(field, 4, "z");
    EXPECT_EQ(field[1], 0);
    EXPECT_EQ(field[3], 0);
    EXPECT_EQ(bytes::text_view(field, 4), "z");
}
