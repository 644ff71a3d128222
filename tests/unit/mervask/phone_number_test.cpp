// The configuration program's SMS number entries take exactly what the daemon's
// encoder takes: the same table of cases as the daemon's rule.
#include <gtest/gtest.h>

#include <string>

#include "mervask/forms.h"
#include "tests/unit/foundation/sms_number_cases.h"

TEST(PhoneNumber, EntriesFollowTheDaemonsRule) {
    for (const SmsNumberCase& c : kSmsNumberCases)
        EXPECT_EQ(mv::PhoneNumberOk(c.text), c.result == SMS_NUMBER_OK) << '"' << c.text << '"';
    // What the old entry took beyond the rule: 21 to 30 digits.
    EXPECT_TRUE(mv::PhoneNumberOk(std::string(20, '9')));
    EXPECT_FALSE(mv::PhoneNumberOk(std::string(21, '9')));
    EXPECT_FALSE(mv::PhoneNumberOk("+" + std::string(30, '9')));
}
