// SMS numbers: separators inside dropped, the '+' kept as a flag, the 20-digit bound, and
// every refusal (letters, separators at the ends, a lone '+', empty text).
#include "foundation/sms_number.h"
#include "tests/unit/foundation/sms_number_cases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(SmsNumber, AcceptedAndRefusedTexts) {
    for (const SmsNumberCase& r : kSmsNumberCases) {
        SmsNumber n{};
        EXPECT_EQ(sms_number_parse(r.text, std::strlen(r.text) + 1, &n), r.result) << '"' << r.text << '"';
        EXPECT_EQ(std::string(n.digits), r.digits) << r.text;
        EXPECT_EQ(n.count, std::strlen(r.digits)) << r.text;
        EXPECT_EQ(n.international, r.international) << r.text;
    }
}

TEST(SmsNumber, FieldWithoutTerminatorIsBoundedByItsSize) {
    // A configuration field filled to its last byte: only `cap` bytes are read.
    char field[32];
    std::memset(field, '5', sizeof field);
    SmsNumber n{};
    EXPECT_EQ(sms_number_parse(field, 20, &n), SMS_NUMBER_OK);
    EXPECT_EQ(n.count, 20u);
    EXPECT_EQ(sms_number_parse(field, sizeof field, &n), SMS_NUMBER_BAD);
    // A terminator inside the field ends the number there.
    const char with_nul[8] = {'1', ' ', '2', 0, 'x', 'y', 'z', 'w'};
    EXPECT_EQ(sms_number_parse(with_nul, sizeof with_nul, &n), SMS_NUMBER_OK);
    EXPECT_STREQ(n.digits, "12");
}
