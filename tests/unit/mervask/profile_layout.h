// The group event profile record as the file layout gives it (offsets of the format,
// 16-bit fields little-endian), written field by field for the tests: never through
// the program's own encoder.
#pragma once
#include <cstring>
#include <string>

#include "foundation/ini_record.h"

inline std::string profile_image(const GroupEventRecord& e) {

    std::string b(450, '\0');
    auto w = [&](std::size_t off, unsigned v) {
        b[off] = static_cast<char>(v & 0xFF);
        b[off + 1] = static_cast<char>(v >> 8);
    };
    const std::uint16_t types[] = {e.Type1, e.Type2, e.Type3, e.Type4, e.Type5, e.Type6};
    const std::uint16_t prios[] = {e.Priority1, e.Priority2, e.Priority3, e.Priority4, e.Priority5, e.Priority6};
    for (int i = 0; i < 6; ++i) w(2 * i, types[i]), w(12 + 2 * i, prios[i]);
    const JobRecord& j = e.Job;
    w(24, j.Log); w(26, j.LogDelay); w(28, j.Execute); w(30, j.ExecuteDelay); w(32, j.ExecuteInterval);
    std::memcpy(&b[34], j.File, 260);
    w(294, j.LocalMessage); w(296, j.LocalMessageDelay); w(298, j.LocalMessageInterval);
    w(300, j.NetMessage); w(302, j.NetMessageDelay); w(304, j.NetMessageInterval);
    w(306, j.Shutdown); w(308, j.ShutdownDelay); w(310, j.Email); w(312, j.EmailDelay);
    w(314, j.SMS); w(316, j.SMSDelay); w(318, j.Call); w(320, j.CallDelay);
    w(322, j.Fax); w(324, j.FaxDelay); w(326, j.Voice); w(328, j.VoiceDelay);
    std::memcpy(&b[330], j.Message, 120);
    return b;
}

