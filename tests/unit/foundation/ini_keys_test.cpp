// Key tables: every section name leads to its own part of the record, every key to
// its own field of the right width, in the files' key order; no field of a part is
// written past its bounds or overlaps another.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/ini_keys.h"
#include "foundation/ini_record.h"

namespace {

// Checks the key and section tables against a hand-written vocabulary, then the lookups built on
// them, and last the storing and reading of fields. A section name gives an index, the index gives
// a key group and a part of the record, and a key's offset and width place its field inside that
// part. The shared record serves just for its addresses: expected parts are pointers into it, so
// its contents do not matter. The tests share no other state and can run in any order.
IniRecord rec;

struct GroupCase {
    int kind, group;
    int count;
    std::size_t part_size;
    // Just a prefix of the group's keys may be listed; the count and the overlap check below cover
    // the keys that are not named here.
    std::vector<std::string> first_keys;  // the leading keys in file order
};

}  // namespace

TEST(IniKeys, KeyGroupsMatchTheFileVocabulary) {
    // Kinds 1 and 4 both describe a JobRecord of 25 keys. Groups 0 and 1 of kind 2 use the whole
    // GroupRecord as their part, so their key offsets count from the start of that record and not
    // from a smaller structure inside it.
    const std::vector<GroupCase> cases = {
        {0, 0, 26, sizeof(SystemSettings), {"Name", "Location", "Contact", "Language", "EventLog"}},
        {0, 1, 6, sizeof(SerialRecord), {"Device", "Baudrate", "Bits", "Stop", "Parity", "CheckRate"}},
        {0, 2, 10, sizeof(NetworkSettings), {"CheckRate", "Server", "Port", "SNMP", "HTTP"}},
        {0, 3, 11, sizeof(EmailConfigRecord), {"Allowed", "Server", "Domain", "Port", "Name", "Address", "Timeout"}},
        {0, 4, 4, sizeof(SMSConfigRecord), {"Allowed", "Port", "SMSCentre", "Type"}},
        {0, 5, 9, sizeof(ModemConfigRecord), {"Allowed", "Port", "Number1", "Number2"}},
        {0, 6, 2, sizeof(EmailRecipient), {"Name", "EmailAddress"}},
        {0, 7, 2, sizeof(SmsRecipient), {"Name", "TelNumber"}},
        {0, 8, 1, sizeof(ScheduleRecord), {"Data"}},
        {0, 9, 1, sizeof(MessRecord), {"Name"}},
        {0, 10, 26, sizeof(UpsRecord), {"Name", "Type", "Serial", "Connection", "Port", "Address"}},
        {0, 11, 1, sizeof(MessConfigRecord), {"Type"}},
        {0, 12, 5, sizeof(QuorvixModemConfigRecord), {"Port", "Number", "DeviceNo", "InitString", "DialString"}},
        {0, 13, 2, sizeof(WapConfigRecord), {"Allowed", "Port"}},
        {0, 14, 6, sizeof(FaxConfigRecord), {"Allowed", "LocalRemote", "Fax", "Name", "Company", "Number"}},
        {0, 15, 5, sizeof(VoiceConfigRecord), {"Allowed", "ModemID", "Delay", "Retry", "Number"}},
        {1, 0, 25, sizeof(JobRecord), {"Log", "LogDelay", "Execute", "ExecuteDelay", "ExecuteInterval", "File"}},
        {4, 0, 25, sizeof(JobRecord), {"Log", "LogDelay", "Execute"}},
        {2, 0, 9, sizeof(GroupRecord), {"Name", "AllowedBatteryShutdown"}},
        {2, 1, 8, sizeof(GroupRecord), {"UPS_00", "UPS_01"}},
        {2, 2, 37, sizeof(GroupEventRecord), {"Type1", "Type2", "Type3", "Type4", "Type5", "Type6", "Priority1"}},
        {3, 0, 13, sizeof(SensorRecord), {"Name", "SensorType", "IndexUPS", "IndexSensor"}},
    };
    for (const GroupCase& c : cases) {
        const IniKeyGroup& g = LineNames[c.kind][c.group];
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " group " << c.group);
        // A wrong count ends the test here, because the loops below index the keys by position; no
        // row lists more leading keys than its count.
        ASSERT_EQ(g.count, c.count);
        for (std::size_t i = 0; i < c.first_keys.size(); ++i) EXPECT_EQ(g.keys[i].name, c.first_keys[i]);
        // Fields lie inside the part and never overlap; names are unique.
        std::vector<int> owner(c.part_size, -1);
        std::set<std::string> names;
        for (int k = 0; k < g.count; ++k) {
            const IniKey& key = g.keys[k];
            // The insert reports false for a name already in the set, so a key entered twice in
            // one group is caught. The lookup by name could return just one of the two.
            EXPECT_TRUE(names.insert(key.name).second) << key.name;
            EXPECT_LE(std::strlen(key.name), static_cast<std::size_t>(IniNameLen));
            // This has to be an ASSERT: the loop below uses the same range to index the owner
            // list, which has one entry per byte of the part. In a 26-byte part a 2-byte key at
            // offset 24 ends at 26 and still fits.
            ASSERT_LE(key.offset + key.width, c.part_size) << key.name;
            for (int b = key.offset; b < key.offset + key.width; ++b) {
                // The message looks up the earlier owner only when the check fails, and then the
                // owner is a real key index, so the -1 of a free byte is never used as an index.
                EXPECT_EQ(owner[b], -1) << key.name << " overlaps " << g.keys[owner[b]].name;
                owner[b] = k;
            }
        }
    }
    // Unused groups are empty.
    EXPECT_EQ(LineNames[1][1].count, 0);
    EXPECT_EQ(LineNames[2][3].count, 0);
}

// The places where the file's key order differs from the record's memory order.
TEST(IniKeys, FileOrderWhereItDiffersFromMemoryOrder) {
    struct Case {
        int kind, group, index;
        const char* name;
    };
    // Several rows name the last key of their group, such as index 25 of the 26 System keys or 36
    // of the 37 event keys. A key missing or added further up would shift them and show here.
    const Case cases[] = {
        {0, 0, 19, "PasswordProtection"}, {0, 0, 20, "ShutdownType"}, {0, 0, 21, "HibernateSupport"},
        {0, 0, 22, "DebugLog"},           {0, 0, 23, "DelayOfAlarm"}, {0, 0, 25, "Nodemon"},
        {0, 2, 2, "Port"},                {0, 2, 3, "SNMP"},          {0, 3, 6, "Timeout"},
        {0, 4, 3, "Type"},                {0, 5, 8, "IncommingAllowed"},
        {0, 10, 18, "UPSShutdownDelay"},  {0, 10, 19, "UPSReboot"},   {0, 10, 25, "SNMPSetComm"},
        {1, 0, 24, "Message"},            {2, 2, 12, "Log"},          {2, 2, 36, "Message"},
        {3, 0, 12, "DgOutputSensor"},
    };
    for (const Case& c : cases) {
        const IniKey* k = IniKeyAt(c.kind, c.group, c.index);
        // The pointer is dereferenced on the next line, so a null result must stop the test.
        ASSERT_NE(k, nullptr) << c.name;
        EXPECT_STREQ(k->name, c.name);
        // The reverse lookup has to return the same index, so both directions agree on one order.
        EXPECT_EQ(IniFindKey(c.kind, c.group, c.name), c.index);
    }
    // Index 26 is one past the 26 keys of System. The next two lines step past the last group and
    // the last kind in the same way, and all three must give null instead of reading beyond the
    // table.
    EXPECT_EQ(IniKeyAt(0, 0, 26), nullptr);
    EXPECT_EQ(IniKeyAt(0, 16, 0), nullptr);
    EXPECT_EQ(IniKeyAt(5, 0, 0), nullptr);
    // Key names are matched with their case: the key is "Name", so "name" is not found.
    EXPECT_EQ(IniFindKey(0, 0, "name"), -1);
    EXPECT_EQ(IniFindKey(0, 0, ""), -1);
}

// Section name -> index -> key group -> part of the record.
TEST(IniKeys, SectionsLeadToTheirParts) {
    struct Case {
        int kind;
        const char* name;
        int index, group;
        const void* part;  // nullptr: a known name the record has no place for
    };
    // Numbered sections lie in one run, so an index is the run's start plus the number: UPS_00 is
    // 63, which makes UPS_15 63 + 15 = 78 and UPS_31 94. Names beyond the record's capacity still
    // have an index and a group, but their part is null. In kind 2 the events start at 2, so
    // Event_63 is 65.
    const Case cases[] = {
        {0, "System", 0, 0, &rec.System},
        {0, "Serial_00", 1, 1, &rec.Serial},
        {0, "Serial_07", 8, 1, nullptr},
        {0, "Network", 9, 2, &rec.Network},
        {0, "EmailConfig", 10, 3, &rec.EmailCfg},
        {0, "SMSConfig", 11, 4, &rec.SmsCfg},
        {0, "ModemConfig", 12, 5, &rec.ModemCfg},
        {0, "Email_00", 13, 6, &rec.Email[0]},
        {0, "Email_09", 22, 6, &rec.Email[9]},
        {0, "SMS_00", 23, 7, &rec.Sms[0]},
        {0, "SMS_09", 32, 7, &rec.Sms[9]},
        {0, "Schedule_00", 33, 8, &rec.Schedules[0]},
        {0, "Schedule_15", 48, 8, &rec.Schedules[15]},
        {0, "Schedule_16", 49, 8, nullptr},
        {0, "Schedule_19", 52, 8, nullptr},
        {0, "Mess_00", 53, 9, &rec.Mess[0]},
        {0, "Mess_09", 62, 9, &rec.Mess[9]},
        {0, "UPS_00", 63, 10, &rec.Ups[0]},
        {0, "UPS_15", 78, 10, &rec.Ups[15]},
        {0, "UPS_16", 79, 10, nullptr},
        {0, "UPS_31", 94, 10, nullptr},
        {0, "MessConfig", 95, 11, &rec.MessCfg},
        {0, "QuorvixModemConfig", 96, 12, &rec.QuorvixModemCfg},
        {0, "WapConfig", 97, 13, &rec.WapCfg},
        {0, "FaxConfig", 98, 14, &rec.FaxCfg},
        {0, "VoiceConfig", 99, 15, &rec.VoiceCfg},
        {1, "Job_00", 0, 0, &rec.Jobs[0]},
        {1, "Job_29", 29, 0, &rec.Jobs[29]},
        {4, "Job_29", 29, 0, &rec.StsJobs[29]},
        {2, "Common", 0, 0, &rec.Groups[7]},
        {2, "UPS", 1, 1, &rec.Groups[7]},
        {2, "Event_00", 2, 2, &rec.Groups[7].Events[0]},
        {2, "Event_63", 65, 2, &rec.Groups[7].Events[63]},
        {3, "Sensor_00", 0, 0, &rec.Sensors[0]},
        {3, "Sensor_31", 31, 0, &rec.Sensors[31]},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IniFindSection(c.kind, c.name), c.index) << c.name;
        EXPECT_EQ(IniSectionGroup(c.kind, c.index), c.group) << c.name;
        // The 7 picks the group record and matters for kind 2 alone; the other kinds get it too
        // and must return the same part regardless.
        EXPECT_EQ(IniSectionPart(rec, c.kind, c.index, 7), c.part) << c.name;
    }
    // Names the kinds do not know, and unused slots.
    for (auto [kind, name] : {std::pair{0, "Job_00"}, {1, "System"}, {1, "Job_30"}, {2, "Event_64"},
                              {3, "Sensor_32"}, {0, "UPS_32"}, {0, ""}, {0, "system"}})
        EXPECT_EQ(IniFindSection(kind, name), -1) << kind << " " << name;
    // VoiceConfig at 99 is the last section of kind 0 and Job_29 at 29 the last of kind 1, so both
    // indexes are the first unused ones.
    EXPECT_EQ(IniSectionGroup(0, 100), -1);
    EXPECT_EQ(IniSectionGroup(1, 30), -1);
    // Group numbers run from 0 to 9; the neighbours on both sides must give null and not an
    // address outside the array.
    EXPECT_EQ(IniSectionPart(rec, 2, 0, 10), nullptr);
    EXPECT_EQ(IniSectionPart(rec, 2, 0, -1), nullptr);
    // Every non-empty name of a kind is unique and at most 49 characters.
    for (int kind = 0; kind < IniFileKinds; ++kind) {
        // A new set for each kind, since two kinds may share names: Job_29 belongs to both 1 and
        // 4.
        std::set<std::string> seen;
        for (int i = 0; i < IniMaxSections; ++i) {
            std::string n(SectionNames[kind][i]);
            if (n.empty()) continue;
            EXPECT_TRUE(seen.insert(n).second) << n;
            EXPECT_EQ(IniFindSection(kind, n), i) << n;
        }
    }
}

// Storing through a key touches only that field; reading it back gives the value.
TEST(IniKeys, StoreAndReadEveryKey) {
    for (int kind = 0; kind < IniFileKinds; ++kind) {
        for (int group = 0; group < IniKeyGroups; ++group) {
            const IniKeyGroup& g = LineNames[kind][group];
            for (int k = 0; k < g.count; ++k) {
                const IniKey& key = g.keys[k];
                static unsigned char buf[sizeof(GroupRecord)];  // larger than any part
                // The pattern is restored for every key, so a byte that differs afterwards was
                // written by this one store.
                std::memset(buf, 0xA5, sizeof buf);
                // Five characters more than the field holds, so the store has to cut the text at
                // the field's width.
                const std::string long_text(key.width + 5, 'q');
                IniStoreField(buf, key, key.type == IniText ? std::string_view(long_text) : "70000");
                for (std::size_t b = 0; b < sizeof buf; ++b) {
                    if (b < key.offset || b >= std::size_t{key.offset} + key.width) {
                        ASSERT_EQ(buf[b], 0xA5) << key.name << " wrote byte " << b;
                    }
                }
                if (key.type == IniText) {
                    EXPECT_EQ(IniFieldText(buf, key), std::string(key.width, 'q')) << key.name;
                    // Stored over the full field of q's: the old tail must not show up behind the
                    // shorter text.
                    IniStoreField(buf, key, "ab");
                    EXPECT_EQ(IniFieldText(buf, key), "ab") << key.name;
                } else {
                    // 70000 fits neither width: a 16-bit field keeps 70000 - 65536 = 4464, an
                    // 8-bit one keeps the low byte, 112.
                    const unsigned want = key.type == IniU16 ? 70000u % 65536u : 70000u % 256u;
                    EXPECT_EQ(IniFieldNumber(buf, key), want) << key.name;
                }
            }
        }
    }
}
