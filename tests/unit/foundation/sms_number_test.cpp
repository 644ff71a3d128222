// SMS numbers: separators inside dropped, the '+' kept as a flag, the 20-digit bound, and
// every refusal (letters, separators at the ends, a lone '+', empty text).
#include "foundation/sms_number.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(SmsNumber, AcceptedAndRefusedTexts) {
    struct Row {
        const char* text;
        int result;
        const char* digits;
        bool international;
    } rows[] = {
        {"+447700900123", SMS_NUMBER_OK, "447700900123", true},
        {"0903 123 456", SMS_NUMBER_OK, "0903123456", false},
        {"+421-903-123-456", SMS_NUMBER_OK, "421903123456", true},
        {"+421 903 - 123  456", SMS_NUMBER_OK, "421903123456", true},
        {"  +391 \r\n", SMS_NUMBER_OK, "391", true},
        {"\t7\t", SMS_NUMBER_OK, "7", false},
        {"12345678901234567890", SMS_NUMBER_OK, "12345678901234567890", false},
        {"+1234 5678 9012 3456 7890", SMS_NUMBER_OK, "12345678901234567890", true},
        {"", SMS_NUMBER_EMPTY, "", false},
        {" \t\r\n", SMS_NUMBER_EMPTY, "", false},
        {"+", SMS_NUMBER_BAD, "", true},
        {"++44", SMS_NUMBER_BAD, "", true},
        {"+ 44", SMS_NUMBER_BAD, "", true},
        {"-44", SMS_NUMBER_BAD, "", false},
        {"44-", SMS_NUMBER_BAD, "", false},
        {"- -", SMS_NUMBER_BAD, "", false},
        {"44+1", SMS_NUMBER_BAD, "", false},
        {"0903\t123", SMS_NUMBER_BAD, "", false},
        {"(0903) 123", SMS_NUMBER_BAD, "", false},
        {"0903 12a", SMS_NUMBER_BAD, "", false},
        {"123456789012345678901", SMS_NUMBER_BAD, "", false},  // 21 digits: no address field holds them
        {"+1234 5678 9012 3456 7890 1", SMS_NUMBER_BAD, "", true},
    };
    for (const Row& r : rows) {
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
