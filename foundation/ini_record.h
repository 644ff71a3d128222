// The whole configuration in memory: one fixed-size record filled from the INI
// files at start. Text fields are bounded: a full field has no terminator, so read
// them with bytes::text_view(f, sizeof f) and write them with bytes::text_put.
// Never rename or reorder a member here: every program and the key tables use them.
// Records compare field by field (==), never byte by byte: padding holds no value.
#pragma once
#include <cstddef>
#include <cstdint>

// Capacities of the record's lists.
constexpr int MaxSerial = 1;
constexpr int MaxEmail = 10;
constexpr int MaxSms = 10;
constexpr int MaxMess = 10;
constexpr int MaxSchedules = 16;
constexpr int MaxUps = 16;
constexpr int MaxJobs = 30;
constexpr int MaxGroups = 10;
constexpr int MaxGroupMembers = 8;
constexpr int MaxGroupEvents = 64;
constexpr int MaxGroupConditions = 6;
constexpr int MaxSensors = 32;

// [System] of kovmar.ini.
struct SystemSettings {
    char Name[32];
    char Location[32];
    char Contact[32];
    std::uint8_t Language;
    std::uint8_t EventLog;
    std::uint16_t DataLog;
    std::uint16_t DataLogRate;
    std::uint16_t DataLogMin;
    std::uint16_t DataLogMax;
    std::uint8_t SaveFiles;
    std::uint8_t ShutdownType;
    std::uint8_t HibernateSupport;
    std::uint8_t DelayOfAlarm;
    std::uint8_t EnabledGroups;
    std::uint8_t DeviceActions;
    std::uint8_t LostCommRaiseAlarm;
    std::uint8_t DisableShutdownForSingleUPS;
    std::uint8_t DebugLog;
    std::uint8_t AutoClose;
    std::uint8_t DisableJobs;
    std::uint8_t IgnoreRemoteUPSCommands;
    std::uint8_t OEMMode;
    std::uint8_t DebugMode;
    std::uint16_t PasswordProtection;  // password word, 0 = none
    std::uint8_t DelayApplication;
    std::uint8_t Nodemon;
    bool operator==(const SystemSettings&) const = default;
};

// [Serial_00]: the one serial line.
struct SerialRecord {
    char Device[24];  // device node; "USB" selects the USB link
    std::uint16_t Baudrate;
    std::uint8_t Bits;
    std::uint8_t Stop;
    std::uint8_t Parity;
    std::uint8_t CheckRate;  // seconds between serial polls
    bool operator==(const SerialRecord&) const = default;
};

// [Network].
struct NetworkSettings {
    std::uint8_t CheckRate;
    std::uint8_t Server;
    std::uint8_t SNMP;
    std::uint16_t Port;  // UDP base port and shared-memory key
    std::uint8_t HTTP;
    char HTTPPath[256];
    char RemoteIPAddress[32];
    std::uint16_t RemoteDevice;
    std::uint8_t RemoteConnection;
    std::uint8_t RemoteAutoStart;
    bool operator==(const NetworkSettings&) const = default;
};

// [Email_NN].
struct EmailRecipient {
    char Name[32];
    char EmailAddress[80];
    bool operator==(const EmailRecipient&) const = default;
};

// [SMS_NN]: empty Name = slot unused.
struct SmsRecipient {
    char Name[32];
    char TelNumber[32];
    bool operator==(const SmsRecipient&) const = default;
};

// [Mess_NN].
struct MessRecord {
    char Name[50];
    bool operator==(const MessRecord&) const = default;
};

// [Schedule_NN]: only Data is in the file; the rest is decoded from it after
// loading. Times are unsigned 32-bit seconds since 1970 (valid beyond 2038).
struct ScheduleRecord {
    char Data[20];           // 18 hex digits; empty = slot unused
    std::uint32_t StartTime;
    std::uint16_t UpsIndex;  // 0-based UPS slot
    std::uint8_t Action;     // 0 none, 1..7
    std::uint8_t Timing;     // 1 once, 2 daily, 3 weekly, 4 monthly
    std::uint8_t Day;        // weekday 0..6 (weekly) or day of month 1..31 (monthly)
    std::uint32_t LastRun;   // time of the last run, 0 after loading
    bool operator==(const ScheduleRecord&) const = default;
};

// [UPS_NN]: empty Name = slot unused.
struct UpsRecord {
    char Name[20];
    char Type[20];    // model text
    char Serial[16];
    std::uint16_t Connection;  // link kind 0..5
    char Port[24];
    std::uint8_t Address;
    char IPAddress[20];
    std::uint16_t Device;
    std::uint8_t Message;
    std::uint8_t MessageDelay;
    std::uint16_t MessageRate;
    std::uint8_t MessageType;
    std::uint8_t SystemShutdown;
    std::uint8_t SystemShutDelayAllow;
    std::uint8_t SystemShutLeadAllow;
    std::uint16_t SystemShutdownDelay;  // minutes on battery
    std::uint16_t SystemShutdownLead;   // minutes of runtime left
    std::uint8_t UPSShutdown;
    std::uint8_t UPSReboot;
    std::uint16_t UPSShutdownDelay;     // seconds
    std::uint16_t Password;             // password word of the remote agent
    std::uint8_t HaveSensor;
    std::uint16_t PXNConnTime;
    std::uint16_t PXNTimeout;
    char SNMPGetComm[32];
    char SNMPSetComm[32];
    bool operator==(const UpsRecord&) const = default;
};

// The actions of one event ([Job_NN] of jobs.ini / jobsSTS.ini, and the job part of
// a group event). Enables are enable words (low 8 bits of the file value).
// Its byte image is part of the group profile file: the layout is fixed.
struct JobRecord {
    std::uint16_t Log;
    std::uint16_t LogDelay;
    std::uint16_t Execute;
    std::uint16_t ExecuteDelay;
    std::uint16_t ExecuteInterval;
    char File[260];  // command line of the Command action
    std::uint16_t LocalMessage;
    std::uint16_t LocalMessageDelay;
    std::uint16_t LocalMessageInterval;
    std::uint16_t NetMessage;
    std::uint16_t NetMessageDelay;
    std::uint16_t NetMessageInterval;
    std::uint16_t Shutdown;
    std::uint16_t ShutdownDelay;
    std::uint16_t Email;
    std::uint16_t EmailDelay;
    std::uint16_t SMS;
    std::uint16_t SMSDelay;
    std::uint16_t Call;
    std::uint16_t CallDelay;
    std::uint16_t Fax;
    std::uint16_t FaxDelay;
    std::uint16_t Voice;
    std::uint16_t VoiceDelay;
    char Message[120];  // empty: the default text
    bool operator==(const JobRecord&) const = default;
};
static_assert(sizeof(JobRecord) == 426);
static_assert(offsetof(JobRecord, Log) == 0);
static_assert(offsetof(JobRecord, LogDelay) == 2);
static_assert(offsetof(JobRecord, Execute) == 4);
static_assert(offsetof(JobRecord, ExecuteDelay) == 6);
static_assert(offsetof(JobRecord, ExecuteInterval) == 8);
static_assert(offsetof(JobRecord, File) == 10);
static_assert(offsetof(JobRecord, LocalMessage) == 270);
static_assert(offsetof(JobRecord, LocalMessageDelay) == 272);
static_assert(offsetof(JobRecord, LocalMessageInterval) == 274);
static_assert(offsetof(JobRecord, NetMessage) == 276);
static_assert(offsetof(JobRecord, NetMessageDelay) == 278);
static_assert(offsetof(JobRecord, NetMessageInterval) == 280);
static_assert(offsetof(JobRecord, Shutdown) == 282);
static_assert(offsetof(JobRecord, ShutdownDelay) == 284);
static_assert(offsetof(JobRecord, Email) == 286);
static_assert(offsetof(JobRecord, EmailDelay) == 288);
static_assert(offsetof(JobRecord, SMS) == 290);
static_assert(offsetof(JobRecord, SMSDelay) == 292);
static_assert(offsetof(JobRecord, Call) == 294);
static_assert(offsetof(JobRecord, CallDelay) == 296);
static_assert(offsetof(JobRecord, Fax) == 298);
static_assert(offsetof(JobRecord, FaxDelay) == 300);
static_assert(offsetof(JobRecord, Voice) == 302);
static_assert(offsetof(JobRecord, VoiceDelay) == 304);
static_assert(offsetof(JobRecord, Message) == 306);

// [Event_NN] of a group file; condition n is (Typen, Priorityn). In use when Type1
// is not 0. Its byte image (16-bit fields little-endian) is the group profile record.
struct GroupEventRecord {
    std::uint16_t Type1;
    std::uint16_t Type2;
    std::uint16_t Type3;
    std::uint16_t Type4;
    std::uint16_t Type5;
    std::uint16_t Type6;
    std::uint16_t Priority1;
    std::uint16_t Priority2;
    std::uint16_t Priority3;
    std::uint16_t Priority4;
    std::uint16_t Priority5;
    std::uint16_t Priority6;
    JobRecord Job;
    bool operator==(const GroupEventRecord&) const = default;
};
static_assert(sizeof(GroupEventRecord) == 450);
static_assert(offsetof(GroupEventRecord, Type1) == 0);
static_assert(offsetof(GroupEventRecord, Type6) == 10);
static_assert(offsetof(GroupEventRecord, Priority1) == 12);
static_assert(offsetof(GroupEventRecord, Priority6) == 22);
static_assert(offsetof(GroupEventRecord, Job) == 24);

// Condition n (0..5) of a group event, by position.
inline std::uint16_t GroupEventType(const GroupEventRecord& e, int n) {
    const std::uint16_t* t[MaxGroupConditions] = {&e.Type1, &e.Type2, &e.Type3,
                                                  &e.Type4, &e.Type5, &e.Type6};
    return (n >= 0 && n < MaxGroupConditions) ? *t[n] : 0;
}
inline std::uint16_t GroupEventPriority(const GroupEventRecord& e, int n) {
    const std::uint16_t* p[MaxGroupConditions] = {&e.Priority1, &e.Priority2, &e.Priority3,
                                                  &e.Priority4, &e.Priority5, &e.Priority6};
    return (n >= 0 && n < MaxGroupConditions) ? *p[n] : 0;
}

// group_NN.ini: [Common], [UPS] and [Event_00]..[Event_63]. Empty Name = unused.
struct GroupRecord {
    char Name[32];
    std::uint16_t UPS_00;  // member = UPS slot index + 1; 0 = free
    std::uint16_t UPS_01;
    std::uint16_t UPS_02;
    std::uint16_t UPS_03;
    std::uint16_t UPS_04;
    std::uint16_t UPS_05;
    std::uint16_t UPS_06;
    std::uint16_t UPS_07;
    std::uint8_t AllowedBatteryShutdown;
    std::uint8_t AllowedSystemShutdown;
    std::uint8_t AllowedUPSShutdown;
    std::uint8_t AllowedUPSReboot;
    std::uint16_t BatteryRuntimeShutdown;  // minutes of group runtime left
    std::uint16_t SystemShutdownDelay;     // minutes
    std::uint16_t UPSShutdownDelay;        // seconds
    std::uint8_t RedundancyLevel;
    GroupEventRecord Events[MaxGroupEvents];
    bool operator==(const GroupRecord&) const = default;
};

// Member word k (0..7) of a group, by position; nullptr / 0 outside 0..7.
template <typename G>  // GroupRecord or const GroupRecord
inline auto* GroupMemberPtr(G& g, int k) {
    decltype(&g.UPS_00) m[MaxGroupMembers] = {&g.UPS_00, &g.UPS_01, &g.UPS_02, &g.UPS_03,
                                              &g.UPS_04, &g.UPS_05, &g.UPS_06, &g.UPS_07};
    return (k >= 0 && k < MaxGroupMembers) ? m[k] : nullptr;
}
inline std::uint16_t GroupMember(const GroupRecord& g, int k) {
    const std::uint16_t* p = GroupMemberPtr(g, k);
    return p ? *p : 0;
}

// [EmailConfig] (carried).
struct EmailConfigRecord {
    std::uint8_t Allowed;
    std::uint8_t Timeout;  // seconds
    char Server[32];
    char Domain[32];
    std::uint16_t Port;
    char Name[32];
    char Address[80];
    char Subject[128];
    std::uint8_t AuthAllowed;
    char Login[64];
    char Password[64];
    bool operator==(const EmailConfigRecord&) const = default;
};

// [SMSConfig].
struct SMSConfigRecord {
    std::uint8_t Allowed;  // 0 off, 1 on, 2 test mode
    std::uint8_t Type;     // 0 Siemens, 1 Falcom (carried)
    char Port[24];
    char SMSCentre[26];
    bool operator==(const SMSConfigRecord&) const = default;
};

// [ModemConfig].
struct ModemConfigRecord {
    std::uint8_t Allowed;
    std::uint8_t IncommingAllowed;
    char Port[24];
    char Number1[26];
    char Number2[26];
    std::uint8_t Repeat;
    std::uint8_t Delay;  // minutes between dial cycles
    char InitString[26];
    char DialString[26];
    bool operator==(const ModemConfigRecord&) const = default;
};

// [MessConfig] (carried).
struct MessConfigRecord {
    std::uint8_t Type;
    bool operator==(const MessConfigRecord&) const = default;
};

// [WapConfig]: Port is the first of eight UDP ports (a stored 0 loads as 9200).
struct WapConfigRecord {
    std::uint8_t Allowed;
    std::uint16_t Port;
    bool operator==(const WapConfigRecord&) const = default;
};

// [FaxConfig] (carried).
struct FaxConfigRecord {
    std::uint8_t Allowed;
    std::uint8_t LocalRemote;
    char Fax[128];
    char Name[32];
    char Company[32];
    char Number[26];
    bool operator==(const FaxConfigRecord&) const = default;
};

// [VoiceConfig] (carried).
struct VoiceConfigRecord {
    std::uint8_t Allowed;
    std::uint8_t ModemID;
    std::uint8_t Delay;
    std::uint8_t Retry;
    char Number[26];
    bool operator==(const VoiceConfigRecord&) const = default;
};

// [QuorvixModemConfig] (carried).
struct QuorvixModemConfigRecord {
    char Port[24];
    char Number[26];
    std::uint16_t DeviceNo;
    char InitString[26];
    char DialString[26];
    bool operator==(const QuorvixModemConfigRecord&) const = default;
};

// [Sensor_NN] of sensor.ini: empty Name = slot unused.
struct SensorRecord {
    char Name[32];
    std::uint8_t SensorType;   // 1 temp+humidity, 2 digital I/O, other temp only
    std::uint8_t IndexUPS;     // 0-based UPS slot
    std::uint8_t IndexSensor;  // 1..6
    std::uint8_t HumThrUp;     // percent
    std::uint8_t HumThrDown;
    std::uint16_t TempThrUp;   // (v - 200) / 10 degrees
    std::uint16_t TempThrDown;
    std::uint8_t DgInputNormalOpen;
    std::uint8_t DgOutputEnableUps;
    std::uint8_t DgOutputUps;
    std::uint8_t DgOutputEnableSensor;
    std::uint8_t DgOutputSensor;
    bool operator==(const SensorRecord&) const = default;
};

// The whole configuration, parts in file order.
struct IniRecord {
    SystemSettings System;
    SerialRecord Serial;
    NetworkSettings Network;
    EmailRecipient Email[MaxEmail];
    SmsRecipient Sms[MaxSms];
    MessRecord Mess[MaxMess];
    ScheduleRecord Schedules[MaxSchedules];
    UpsRecord Ups[MaxUps];
    JobRecord Jobs[MaxJobs];     // jobs.ini: device events 0..29
    JobRecord StsJobs[MaxJobs];  // jobsSTS.ini: transfer-switch events
    GroupRecord Groups[MaxGroups];
    EmailConfigRecord EmailCfg;
    SMSConfigRecord SmsCfg;
    ModemConfigRecord ModemCfg;
    MessConfigRecord MessCfg;
    WapConfigRecord WapCfg;
    FaxConfigRecord FaxCfg;
    VoiceConfigRecord VoiceCfg;
    QuorvixModemConfigRecord QuorvixModemCfg;
    SensorRecord Sensors[MaxSensors];
    bool operator==(const IniRecord&) const = default;
};

// The program's configuration as loaded, and the working copy that the viewer's and
// the configuration program's forms edit. Plain globals: each program has its own.
extern IniRecord INI;
extern IniRecord INI1;
