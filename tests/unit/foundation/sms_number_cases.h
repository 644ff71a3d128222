// The SMS number cases both programs are tested with: the daemon's rule itself and the
// configuration program's number entries, which must take exactly what it takes.
#pragma once
#include "foundation/sms_number.h"

struct SmsNumberCase {
    const char* text;
    int result;
    const char* digits;
    bool international;
};

inline constexpr SmsNumberCase kSmsNumberCases[] = {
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
