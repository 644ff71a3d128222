// Key tables of the configuration files: section names, key groups and the field
// each key fills. Field kinds and widths are checked against the record at compile
// time; nothing here ever touches memory outside the named field.
#include "foundation/ini_keys.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "foundation/bytes.h"

namespace {

// ---- section names -------------------------------------------------------

struct SectionTable {
    // A row holds IniNameLen characters plus the terminating zero. Slots that build_sections
    // leaves alone stay all zero, and an empty first character is how the lookups below recognise
    // a section number that is not in use.
    char n[IniFileKinds][IniMaxSections][IniNameLen + 1];
};

// Copies at most IniNameLen characters and then ends the string, so a longer name is cut and the
// zero still lands inside the row.
constexpr void put_name(char* d, const char* s) {
    int i = 0;
    for (; s[i] && i < IniNameLen; ++i) d[i] = s[i];
    d[i] = 0;
}
// prefix followed by the two decimal digits of n.
constexpr void put_numbered(char* d, const char* prefix, int n) {
    // Only the prefix's own terminator stops this copy, so prefix, two digits and zero must fit
    // the row together. As kSections is constexpr, a write past the row fails to compile instead
    // of damaging the next name.
    int i = 0;
    for (; prefix[i]; ++i) d[i] = prefix[i];
    // Holds for n from 0 to 99: 7 gives "07" and 63 gives "63", whereas 100 would give ':' as its
    // first digit.
    d[i++] = static_cast<char>('0' + n / 10);
    d[i++] = static_cast<char>('0' + n % 10);
    d[i] = 0;
}

// The slot numbers chosen here are the section numbers used everywhere else. IniSectionGroup and
// IniSectionPart repeat the same boundaries as plain numbers (9, 13, 23, 33, 53, 63, 95), so
// moving or widening a block means changing all three together.
constexpr SectionTable build_sections() {
    SectionTable t{};
    auto& k0 = t.n[IniKindKovmar];
    put_name(k0[0], "System");
    for (int i = 0; i < 8; ++i) put_numbered(k0[1 + i], "Serial_", i);
    put_name(k0[9], "Network");
    put_name(k0[10], "EmailConfig");
    put_name(k0[11], "SMSConfig");
    put_name(k0[12], "ModemConfig");
    for (int i = 0; i < 10; ++i) put_numbered(k0[13 + i], "Email_", i);
    for (int i = 0; i < 10; ++i) put_numbered(k0[23 + i], "SMS_", i);
    for (int i = 0; i < 20; ++i) put_numbered(k0[33 + i], "Schedule_", i);
    for (int i = 0; i < 10; ++i) put_numbered(k0[53 + i], "Mess_", i);
    // UPS_00 takes slot 63 and UPS_31 slot 94, directly before MessConfig at 95. Longer blocks
    // would overwrite their neighbours without any message.
    for (int i = 0; i < 32; ++i) put_numbered(k0[63 + i], "UPS_", i);
    put_name(k0[95], "MessConfig");
    put_name(k0[96], "QuorvixModemConfig");
    put_name(k0[97], "WapConfig");
    put_name(k0[98], "FaxConfig");
    put_name(k0[99], "VoiceConfig");
    for (int i = 0; i < 30; ++i) put_numbered(t.n[IniKindJobs][i], "Job_", i);
    for (int i = 0; i < 30; ++i) put_numbered(t.n[IniKindJobsSts][i], "Job_", i);
    put_name(t.n[IniKindGroup][0], "Common");
    put_name(t.n[IniKindGroup][1], "UPS");
    // Events start after Common and UPS, so Event_05 is section 7; the readers subtract the 2
    // again to reach the event's index.
    for (int i = 0; i < 64; ++i) put_numbered(t.n[IniKindGroup][2 + i], "Event_", i);
    for (int i = 0; i < 32; ++i) put_numbered(t.n[IniKindSensor][i], "Sensor_", i);
    return t;
}

// Built at compile time, so the names are in place before any code runs, including initialisers in
// other source files.
constexpr SectionTable kSections = build_sections();

// ---- keys ----------------------------------------------------------------

template <typename F>
constexpr IniKey text_key(const char* name, std::size_t off) {
    // A char pointer or an array of another type is refused here, because the width taken below is
    // the array's extent and is the limit handed on when the field is read or written.
    static_assert(std::is_array_v<F> && std::is_same_v<std::remove_extent_t<F>, char>,
                  "text key on a field that is not a char array");
    return {name, IniText, static_cast<std::uint16_t>(off),
            static_cast<std::uint16_t>(std::extent_v<F>)};
}
template <typename F>
constexpr IniKey u8_key(const char* name, std::size_t off) {
    // The type check ties the table to the record: widening a field to 16 bits breaks the build
    // here rather than leaving a key that fills half of it.
    static_assert(std::is_same_v<F, std::uint8_t>, "u8 key on a field that is not 8-bit");
    return {name, IniU8, static_cast<std::uint16_t>(off), 1};
}
template <typename F>
constexpr IniKey u16_key(const char* name, std::size_t off) {
    static_assert(std::is_same_v<F, std::uint16_t>, "u16 key on a field that is not 16-bit");
    return {name, IniU16, static_cast<std::uint16_t>(off), 2};
}
// An enable word occupies 16 bits like a u16 key but keeps its own kind, because IniStoreField
// puts only the low byte of the parsed number into it.
template <typename F>
constexpr IniKey enable_key(const char* name, std::size_t off) {
    static_assert(std::is_same_v<F, std::uint16_t>, "enable word on a field that is not 16-bit");
    return {name, IniEnable, static_cast<std::uint16_t>(off), 2};
}

// The key text is the field's own spelling, through #f, so renaming a field in the record also
// renames the key in the configuration file, and files with the old spelling are no longer
// matched. The field type passed along picks the compile-time check.
#define KT(S, f) text_key<decltype(S::f)>(#f, offsetof(S, f))
#define K8(S, f) u8_key<decltype(S::f)>(#f, offsetof(S, f))
#define K16(S, f) u16_key<decltype(S::f)>(#f, offsetof(S, f))
#define KEN(S, f) enable_key<decltype(S::f)>(#f, offsetof(S, f))

// Keys are listed in file order (the writers' order), which differs from the
// record's memory order in a few places.
constexpr IniKey kSystemKeys[] = {
    KT(SystemSettings, Name),
    KT(SystemSettings, Location),
    KT(SystemSettings, Contact),
    K8(SystemSettings, Language),
    K8(SystemSettings, EventLog),
    K16(SystemSettings, DataLog),
    K16(SystemSettings, DataLogRate),
    K16(SystemSettings, DataLogMin),
    K16(SystemSettings, DataLogMax),
    K8(SystemSettings, SaveFiles),
    K8(SystemSettings, EnabledGroups),
    K8(SystemSettings, DeviceActions),
    K8(SystemSettings, LostCommRaiseAlarm),
    K8(SystemSettings, DisableShutdownForSingleUPS),
    K8(SystemSettings, AutoClose),
    K8(SystemSettings, DisableJobs),
    K8(SystemSettings, IgnoreRemoteUPSCommands),
    K8(SystemSettings, OEMMode),
    K8(SystemSettings, DebugMode),
    K16(SystemSettings, PasswordProtection),
    K8(SystemSettings, ShutdownType),
    K8(SystemSettings, HibernateSupport),
    K8(SystemSettings, DebugLog),
    K8(SystemSettings, DelayOfAlarm),
    K8(SystemSettings, DelayApplication),
    K8(SystemSettings, Nodemon),
};

// One key list serves the sections Serial_00 to Serial_07, but IniSectionPart offers a place in
// the record for Serial_00 alone.
constexpr IniKey kSerialKeys[] = {
    KT(SerialRecord, Device), K16(SerialRecord, Baudrate), K8(SerialRecord, Bits),
    K8(SerialRecord, Stop),   K8(SerialRecord, Parity),    K8(SerialRecord, CheckRate),
};

constexpr IniKey kNetworkKeys[] = {
    K8(NetworkSettings, CheckRate),       K8(NetworkSettings, Server),
    K16(NetworkSettings, Port),           K8(NetworkSettings, SNMP),
    K8(NetworkSettings, HTTP),            KT(NetworkSettings, HTTPPath),
    KT(NetworkSettings, RemoteIPAddress), K16(NetworkSettings, RemoteDevice),
    K8(NetworkSettings, RemoteConnection), K8(NetworkSettings, RemoteAutoStart),
};

constexpr IniKey kEmailConfigKeys[] = {
    K8(EmailConfigRecord, Allowed),     KT(EmailConfigRecord, Server),
    KT(EmailConfigRecord, Domain),      K16(EmailConfigRecord, Port),
    KT(EmailConfigRecord, Name),        KT(EmailConfigRecord, Address),
    K8(EmailConfigRecord, Timeout),     KT(EmailConfigRecord, Subject),
    K8(EmailConfigRecord, AuthAllowed), KT(EmailConfigRecord, Login),
    KT(EmailConfigRecord, Password),
};

// Port is text here and in the modem sections but a number in EmailConfig, Network and WapConfig.
// A key name therefore means nothing without its group, and a lookup has to start from
// IniSectionGroup.
constexpr IniKey kSmsConfigKeys[] = {
    K8(SMSConfigRecord, Allowed),
    KT(SMSConfigRecord, Port),
    KT(SMSConfigRecord, SMSCentre),
    K8(SMSConfigRecord, Type),
};

constexpr IniKey kModemConfigKeys[] = {
    K8(ModemConfigRecord, Allowed),    KT(ModemConfigRecord, Port),
    KT(ModemConfigRecord, Number1),    KT(ModemConfigRecord, Number2),
    K8(ModemConfigRecord, Repeat),     K8(ModemConfigRecord, Delay),
    KT(ModemConfigRecord, InitString), KT(ModemConfigRecord, DialString),
    K8(ModemConfigRecord, IncommingAllowed),
};

constexpr IniKey kEmailKeys[] = {KT(EmailRecipient, Name), KT(EmailRecipient, EmailAddress)};
constexpr IniKey kSmsKeys[] = {KT(SmsRecipient, Name), KT(SmsRecipient, TelNumber)};
// A schedule section has a single key, whose text is stored whole; nothing in these tables splits
// or checks it.
constexpr IniKey kScheduleKeys[] = {KT(ScheduleRecord, Data)};
constexpr IniKey kMessKeys[] = {KT(MessRecord, Name)};

// Password is a 16-bit number here, unlike the text Password of EmailConfig: "0123" is stored as
// 123, and a value that starts with a letter becomes 0.
constexpr IniKey kUpsKeys[] = {
    KT(UpsRecord, Name),
    KT(UpsRecord, Type),
    KT(UpsRecord, Serial),
    K16(UpsRecord, Connection),
    KT(UpsRecord, Port),
    K8(UpsRecord, Address),
    KT(UpsRecord, IPAddress),
    K16(UpsRecord, Device),
    K8(UpsRecord, Message),
    K8(UpsRecord, MessageDelay),
    K16(UpsRecord, MessageRate),
    K8(UpsRecord, MessageType),
    K8(UpsRecord, SystemShutdown),
    K8(UpsRecord, SystemShutDelayAllow),
    K8(UpsRecord, SystemShutLeadAllow),
    K16(UpsRecord, SystemShutdownDelay),
    K16(UpsRecord, SystemShutdownLead),
    K8(UpsRecord, UPSShutdown),
    K16(UpsRecord, UPSShutdownDelay),
    K8(UpsRecord, UPSReboot),
    K16(UpsRecord, Password),
    K8(UpsRecord, HaveSensor),
    K16(UpsRecord, PXNConnTime),
    K16(UpsRecord, PXNTimeout),
    KT(UpsRecord, SNMPGetComm),
    KT(UpsRecord, SNMPSetComm),
};

constexpr IniKey kMessConfigKeys[] = {K8(MessConfigRecord, Type)};

constexpr IniKey kQuorvixModemKeys[] = {
    KT(QuorvixModemConfigRecord, Port),       KT(QuorvixModemConfigRecord, Number),
    K16(QuorvixModemConfigRecord, DeviceNo),  KT(QuorvixModemConfigRecord, InitString),
    KT(QuorvixModemConfigRecord, DialString),
};

constexpr IniKey kWapConfigKeys[] = {K8(WapConfigRecord, Allowed), K16(WapConfigRecord, Port)};

constexpr IniKey kFaxConfigKeys[] = {
    K8(FaxConfigRecord, Allowed), K8(FaxConfigRecord, LocalRemote), KT(FaxConfigRecord, Fax),
    KT(FaxConfigRecord, Name),    KT(FaxConfigRecord, Company),     KT(FaxConfigRecord, Number),
};

constexpr IniKey kVoiceConfigKeys[] = {
    K8(VoiceConfigRecord, Allowed), K8(VoiceConfigRecord, ModemID), K8(VoiceConfigRecord, Delay),
    K8(VoiceConfigRecord, Retry),   KT(VoiceConfigRecord, Number),
};

// Used three times: for jobs.ini, for jobsSTS.ini and, with shifted offsets, inside each group
// event. Adding a key extends all three formats and trips the two count checks below until they
// are brought into line.
constexpr IniKey kJobKeys[] = {
    KEN(JobRecord, Log),
    K16(JobRecord, LogDelay),
    KEN(JobRecord, Execute),
    K16(JobRecord, ExecuteDelay),
    K16(JobRecord, ExecuteInterval),
    KT(JobRecord, File),
    KEN(JobRecord, LocalMessage),
    K16(JobRecord, LocalMessageDelay),
    K16(JobRecord, LocalMessageInterval),
    KEN(JobRecord, NetMessage),
    K16(JobRecord, NetMessageDelay),
    K16(JobRecord, NetMessageInterval),
    KEN(JobRecord, Shutdown),
    K16(JobRecord, ShutdownDelay),
    KEN(JobRecord, Email),
    K16(JobRecord, EmailDelay),
    KEN(JobRecord, SMS),
    K16(JobRecord, SMSDelay),
    KEN(JobRecord, Call),
    K16(JobRecord, CallDelay),
    KEN(JobRecord, Fax),
    K16(JobRecord, FaxDelay),
    KEN(JobRecord, Voice),
    K16(JobRecord, VoiceDelay),
    KT(JobRecord, Message),
};
constexpr int kJobKeyCount = static_cast<int>(std::size(kJobKeys));
// The count also fixes the size of the event table: 12 condition keys plus 25 job keys make 37,
// which must equal IniMaxKeys.
static_assert(kJobKeyCount == 25);

constexpr IniKey kGroupCommonKeys[] = {
    KT(GroupRecord, Name),
    K8(GroupRecord, AllowedBatteryShutdown),
    K8(GroupRecord, AllowedSystemShutdown),
    K8(GroupRecord, AllowedUPSShutdown),
    K8(GroupRecord, AllowedUPSReboot),
    K16(GroupRecord, BatteryRuntimeShutdown),
    K16(GroupRecord, SystemShutdownDelay),
    K16(GroupRecord, UPSShutdownDelay),
    K8(GroupRecord, RedundancyLevel),
};

// These are keys inside the [UPS] section of a group file, not the UPS_NN sections of kovmar.ini.
// Their offsets count from the start of GroupRecord, like those of the Common keys, so both
// sections share one base address.
constexpr IniKey kGroupUpsKeys[] = {
    K16(GroupRecord, UPS_00), K16(GroupRecord, UPS_01), K16(GroupRecord, UPS_02),
    K16(GroupRecord, UPS_03), K16(GroupRecord, UPS_04), K16(GroupRecord, UPS_05),
    K16(GroupRecord, UPS_06), K16(GroupRecord, UPS_07),
};

// A group event: the six conditions, then the job keys moved to the job's place.
constexpr std::array<IniKey, 12 + kJobKeyCount> build_event_keys() {
    std::array<IniKey, 12 + kJobKeyCount> k{};
    const IniKey head[12] = {
        KEN(GroupEventRecord, Type1),     KEN(GroupEventRecord, Type2),
        KEN(GroupEventRecord, Type3),     KEN(GroupEventRecord, Type4),
        KEN(GroupEventRecord, Type5),     KEN(GroupEventRecord, Type6),
        KEN(GroupEventRecord, Priority1), KEN(GroupEventRecord, Priority2),
        KEN(GroupEventRecord, Priority3), KEN(GroupEventRecord, Priority4),
        KEN(GroupEventRecord, Priority5), KEN(GroupEventRecord, Priority6),
    };
    for (int i = 0; i < 12; ++i) k[i] = head[i];
    // Job key offsets count from the start of a JobRecord, while an event's fields are addressed
    // from the start of GroupEventRecord. Adding the offset of Job lets one base pointer reach
    // both parts: key 12 is the job's Log and key 36 its Message.
    for (int i = 0; i < kJobKeyCount; ++i) {
        k[12 + i] = kJobKeys[i];
        k[12 + i].offset = static_cast<std::uint16_t>(offsetof(GroupEventRecord, Job) +
                                                      kJobKeys[i].offset);
    }
    return k;
}
constexpr auto kGroupEventKeys = build_event_keys();
// Equality, not just an upper limit: the event table is the longest one, and IniFindKey uses
// IniMaxKeys as a bound for its search.
static_assert(kGroupEventKeys.size() == IniMaxKeys);

// The temperature thresholds are unsigned 16-bit words. A value of "-5" is stored as 65531, and
// IniFieldNumber hands it back as 65531, so a caller that wants the sign must convert it.
constexpr IniKey kSensorKeys[] = {
    KT(SensorRecord, Name),
    K8(SensorRecord, SensorType),
    K8(SensorRecord, IndexUPS),
    K8(SensorRecord, IndexSensor),
    K8(SensorRecord, HumThrUp),
    K8(SensorRecord, HumThrDown),
    K16(SensorRecord, TempThrUp),
    K16(SensorRecord, TempThrDown),
    K8(SensorRecord, DgInputNormalOpen),
    K8(SensorRecord, DgOutputEnableUps),
    K8(SensorRecord, DgOutputUps),
    K8(SensorRecord, DgOutputEnableSensor),
    K8(SensorRecord, DgOutputSensor),
};

#undef KT
#undef K8
#undef K16
#undef KEN

// Takes the array by reference so that N is its real length; the count cannot drift from the table
// when keys are added. The event keys are a std::array, which this does not accept, so LineNames
// fills in their pointer and count directly.
template <std::size_t N>
constexpr IniKeyGroup group_of(const IniKey (&k)[N]) {
    static_assert(N <= IniMaxKeys);
    return {k, static_cast<int>(N)};
}

// Drops the high half without clamping: 70000 becomes 4464.
std::uint16_t low16(std::uint32_t v) { return static_cast<std::uint16_t>(v & 0xFFFFu); }

}  // namespace

// A reference to the compile-time table, not a second copy of it.
const char (&SectionNames)[IniFileKinds][IniMaxSections][IniNameLen + 1] = kSections.n;

// Rows are found by position, with the file kind as index, so their order must follow the values
// of the IniKind constants. Within a row the position is the group number that IniSectionGroup
// returns. Groups not listed are zero-filled, and their count of 0 makes key lookups fail cleanly.
const IniKeyGroup LineNames[IniFileKinds][IniKeyGroups] = {
    // kovmar.ini
    {group_of(kSystemKeys), group_of(kSerialKeys), group_of(kNetworkKeys),
     group_of(kEmailConfigKeys), group_of(kSmsConfigKeys), group_of(kModemConfigKeys),
     group_of(kEmailKeys), group_of(kSmsKeys), group_of(kScheduleKeys), group_of(kMessKeys),
     group_of(kUpsKeys), group_of(kMessConfigKeys), group_of(kQuorvixModemKeys),
     group_of(kWapConfigKeys), group_of(kFaxConfigKeys), group_of(kVoiceConfigKeys)},
    // jobs.ini
    {group_of(kJobKeys)},
    // group_NN.ini
    {group_of(kGroupCommonKeys), group_of(kGroupUpsKeys),
     {kGroupEventKeys.data(), static_cast<int>(kGroupEventKeys.size())}},
    // sensor.ini
    {group_of(kSensorKeys)},
    // jobsSTS.ini
    {group_of(kJobKeys)},
};

// Compares the whole name, case included: "UPS_03" gives 66 in kovmar.ini, while "ups_03" and
// "UPS" give -1 there. The result is valid only together with the same kind, since equal numbers
// mean different sections in other files.
int IniFindSection(int kind, std::string_view name) {
    if (kind < 0 || kind >= IniFileKinds || name.empty()) return -1;
    for (int i = 0; i < IniMaxSections; ++i) {
        const char* s = SectionNames[kind][i];
        if (s[0] && name == s) return i;
    }
    return -1;
}

// Maps a section number to the key list it uses, so that repeated sections share one list: UPS_00
// to UPS_31, sections 63 to 94, all give group 10.
int IniSectionGroup(int kind, int section) {
    if (kind < 0 || kind >= IniFileKinds || section < 0 || section >= IniMaxSections) return -1;
    // Unused slots must be turned away before the arithmetic below, which would otherwise give a
    // made-up group for them; a section 100 would come out as 16.
    if (!SectionNames[kind][section][0]) return -1;
    if (kind == IniKindGroup) return section < 2 ? section : 2;
    // The job, job-status and sensor files have one key list each, so any named section there uses
    // group 0.
    if (kind != IniKindKovmar) return 0;
    if (section == 0) return 0;
    if (section <= 8) return 1;
    if (section <= 12) return section - 7;  // Network 2, EmailConfig 3, SMSConfig 4, ModemConfig 5
    if (section <= 22) return 6;
    if (section <= 32) return 7;
    if (section <= 52) return 8;
    if (section <= 62) return 9;
    if (section <= 94) return 10;
    return section - 84;  // MessConfig 11 .. VoiceConfig 15
}

// Returns the key's position in its group, the index that IniKeyAt takes. The match is exact and
// case-sensitive, and -1 covers bad arguments as well as an unknown key.
int IniFindKey(int kind, int group, std::string_view name) {
    if (kind < 0 || kind >= IniFileKinds || group < 0 || group >= IniKeyGroups || name.empty())
        return -1;
    const IniKeyGroup& g = LineNames[kind][group];
    for (int i = 0; i < g.count && i < IniMaxKeys; ++i)
        if (name == g.keys[i].name) return i;
    return -1;
}

// The pointer leads into the constant tables, so it stays valid for the life of the program and
// must not be freed.
const IniKey* IniKeyAt(int kind, int group, int index) {
    if (kind < 0 || kind >= IniFileKinds || group < 0 || group >= IniKeyGroups) return nullptr;
    const IniKeyGroup& g = LineNames[kind][group];
    if (index < 0 || index >= g.count) return nullptr;
    return &g.keys[index];
}

// Gives the base address from which the offsets of the section's keys count. A null result does
// not mean an unknown section: Serial_03 or a UPS number at or above MaxUps has a name and keys
// but no place to store them, so callers must test the pointer before using a field. The
// group_index matters only for group files.
const void* IniSectionPart(const IniRecord& r, int kind, int section, int group_index) {
    if (IniSectionGroup(kind, section) < 0) return nullptr;
    switch (kind) {
    case IniKindKovmar:
        if (section == 0) return &r.System;
        if (section == 1) return &r.Serial;
        if (section <= 8) return nullptr;  // Serial_01..07: known, no place
        if (section == 9) return &r.Network;
        if (section == 10) return &r.EmailCfg;
        if (section == 11) return &r.SmsCfg;
        if (section == 12) return &r.ModemCfg;
        // Email, Sms and Mess are indexed without a comparison against an array size, so each must
        // hold at least the ten entries that build_sections names.
        if (section <= 22) return &r.Email[section - 13];
        if (section <= 32) return &r.Sms[section - 23];
        // The files name twenty schedules whatever MaxSchedules is; numbers beyond the array give
        // null instead of an address past its end.
        if (section <= 52) return section - 33 < MaxSchedules ? &r.Schedules[section - 33] : nullptr;
        if (section <= 62) return &r.Mess[section - 53];
        if (section <= 94) return section - 63 < MaxUps ? &r.Ups[section - 63] : nullptr;
        switch (section) {
        case 95: return &r.MessCfg;
        case 96: return &r.QuorvixModemCfg;
        case 97: return &r.WapCfg;
        case 98: return &r.FaxCfg;
        case 99: return &r.VoiceCfg;
        }
        return nullptr;
    case IniKindJobs:
        return section < MaxJobs ? &r.Jobs[section] : nullptr;
    case IniKindJobsSts:
        return section < MaxJobs ? &r.StsJobs[section] : nullptr;
    case IniKindGroup:
        // Checked before the section, because even Common and UPS live inside one particular
        // group's record.
        if (group_index < 0 || group_index >= MaxGroups) return nullptr;
        if (section < 2) return &r.Groups[group_index];
        // Event_05 is section 7 and so reaches Events[5].
        return section - 2 < MaxGroupEvents ? &r.Groups[group_index].Events[section - 2] : nullptr;
    case IniKindSensor:
        return section < MaxSensors ? &r.Sensors[section] : nullptr;
    }
    return nullptr;
}

void* IniSectionPart(IniRecord& r, int kind, int section, int group_index) {
    // The cast on r selects the const overload, without which this function would call itself
    // forever. Removing const from the result is legitimate because the record came in as
    // non-const.
    return const_cast<void*>(
        IniSectionPart(static_cast<const IniRecord&>(r), kind, section, group_index));
}

// The part must be the non-null base for the section whose group supplied the key; a base of
// another record type would make the offset point at unrelated bytes. A numeric key gives an empty
// view, which looks the same as an empty text.
std::string_view IniFieldText(const void* part, const IniKey& key) {
    if (key.type != IniText) return {};
    return bytes::text_view(static_cast<const char*>(part) + key.offset, key.width);
}

unsigned IniFieldNumber(const void* part, const IniKey& key) {
    switch (key.type) {
    case IniU8: return bytes::get<std::uint8_t>(part, key.offset);
    case IniU16:
    // Reads the full 16 bits of an enable word, so a high byte set by something other than
    // IniStoreField shows up in the result.
    case IniEnable: return bytes::get<std::uint16_t>(part, key.offset);
    }
    // A text key ends here, and its 0 cannot be told from a stored zero; check key.type first
    // where that matters.
    return 0;
}

// Never reports an error: empty input or text without leading digits gives 0, and parsing stops at
// the first other character, so "12abc" gives 12. Callers that must reject bad input have to check
// it themselves.
std::uint32_t IniParseNumber(std::string_view v) {
    std::size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
    bool negative = false;
    // At most one sign is taken, so "--5" stops at the second '-' and gives 0.
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    // Unsigned arithmetic wraps, so the low bits stay exact for any length.
    std::uint32_t n = 0;
    // Overflow wraps modulo 2^32: "4294967297" gives 1.
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
        n = n * 10u + static_cast<std::uint32_t>(v[i] - '0');
    // Negation is modulo 2^32 too, so "-1" becomes 0xFFFFFFFF and ends up as 255 in an 8-bit field
    // or 65535 in a 16-bit one.
    return negative ? 0u - n : n;
}

// Writes one value into the field the key describes, under the same rule for part as IniFieldText.
// Numbers out of range are reduced, not refused or clamped: "300" in an 8-bit field is stored as
// 44. A key of an unknown kind writes nothing.
void IniStoreField(void* part, const IniKey& key, std::string_view value) {
    auto* base = static_cast<char*>(part);
    switch (key.type) {
    case IniText:
        bytes::text_put(base + key.offset, key.width, value);
        break;
    case IniU8:
        bytes::put<std::uint8_t>(part, key.offset,
                                 static_cast<std::uint8_t>(IniParseNumber(value) & 0xFFu));
        break;
    case IniU16:
        bytes::put<std::uint16_t>(part, key.offset, low16(IniParseNumber(value)));
        break;
    case IniEnable:
        // Both bytes are written, the high one as zero. Only the low byte of the number counts, so
        // "257" stores 1 and "256" stores 0, which reads as disabled.
        bytes::put<std::uint16_t>(part, key.offset,
                                  static_cast<std::uint16_t>(IniParseNumber(value) & 0xFFu));
        break;
    }
}
