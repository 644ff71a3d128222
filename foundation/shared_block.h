// The System V shared-memory block that the daemon and the viewer share: header,
// request mailboxes and 16 device records, with its create/attach/release calls.
// A byte layout read by other processes: never reorder or resize a field, never
// bind a pointer or reference to a multi-byte member (packed, odd offsets).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "foundation/device_data.h"

// Mailbox through which a raw request or a UPS command reaches the serial engine.
struct __attribute__((packed)) SerialRequestBlock {
    std::uint16_t polled_slot;    //   0 slot being polled (above 15 = none)
    std::uint8_t lock;            //   2 0 free, 1 taken by a requester, 100 seen by the engine
    std::uint16_t target_slot;    //   3 target unit slot
    std::uint8_t family;          //   5 target model family
    std::uint16_t code;           //   6 request code (3001/3002 raw request)
    std::uint8_t aux;             //   8 auxiliary byte
    std::uint8_t status;          //   9 255 posted, 254 sent, 0 answered, 3 timed out
    std::uint8_t request[270];    //  10
    std::uint16_t request_len;    // 280
    std::uint8_t answer[270];     // 282
    std::uint16_t answer_len;     // 552
};
static_assert(sizeof(SerialRequestBlock) == 554);
static_assert(offsetof(SerialRequestBlock, polled_slot) == 0);
static_assert(offsetof(SerialRequestBlock, lock) == 2);
static_assert(offsetof(SerialRequestBlock, target_slot) == 3);
static_assert(offsetof(SerialRequestBlock, family) == 5);
static_assert(offsetof(SerialRequestBlock, code) == 6);
static_assert(offsetof(SerialRequestBlock, aux) == 8);
static_assert(offsetof(SerialRequestBlock, status) == 9);
static_assert(offsetof(SerialRequestBlock, request) == 10);
static_assert(offsetof(SerialRequestBlock, request_len) == 280);
static_assert(offsetof(SerialRequestBlock, answer) == 282);
static_assert(offsetof(SerialRequestBlock, answer_len) == 552);

// Mailbox of a request relayed to a remote daemon; bytes 0..278 are the SET_RQ
// request payload of the agent protocol.
struct __attribute__((packed)) NetRequestBlock {
    std::uint8_t lock;            //   0
    std::uint8_t target_slot;     //   1
    std::uint8_t family;          //   2
    std::uint16_t code;           //   3
    std::uint8_t aux;             //   5
    std::uint8_t status;          //   6
    std::uint8_t request[270];    //   7
    std::uint16_t request_len;    // 277
    std::uint8_t answer[270];     // 279
    std::uint16_t answer_len;     // 549
};
static_assert(sizeof(NetRequestBlock) == 551);
static_assert(offsetof(NetRequestBlock, lock) == 0);
static_assert(offsetof(NetRequestBlock, target_slot) == 1);
static_assert(offsetof(NetRequestBlock, family) == 2);
static_assert(offsetof(NetRequestBlock, code) == 3);
static_assert(offsetof(NetRequestBlock, aux) == 5);
static_assert(offsetof(NetRequestBlock, status) == 6);
static_assert(offsetof(NetRequestBlock, request) == 7);
static_assert(offsetof(NetRequestBlock, request_len) == 277);
static_assert(offsetof(NetRequestBlock, answer) == 279);
static_assert(offsetof(NetRequestBlock, answer_len) == 549);

// State of the one serial port.
struct __attribute__((packed)) SerialPortState {
    std::uint8_t reserved0;        //   0
    std::uint8_t enabled;          //   1 set when the serial port opened
    std::uint8_t reserved2[83];    //   2
    std::uint16_t poll_interval;   //  85 tenths of a second
    std::uint8_t reserved87[176];  //  87
    std::uint8_t last_rq_kind;     // 263 14 UPS off, 15 UPS command
    std::uint16_t last_rq_value1;  // 264 delay / command
    std::uint16_t last_rq_value2;  // 266 restart / value
};
static_assert(sizeof(SerialPortState) == 268);
static_assert(offsetof(SerialPortState, reserved0) == 0);
static_assert(offsetof(SerialPortState, enabled) == 1);
static_assert(offsetof(SerialPortState, reserved2) == 2);
static_assert(offsetof(SerialPortState, reserved87) == 87);
static_assert(offsetof(SerialPortState, poll_interval) == 85);
static_assert(offsetof(SerialPortState, last_rq_kind) == 263);
static_assert(offsetof(SerialPortState, last_rq_value1) == 264);
static_assert(offsetof(SerialPortState, last_rq_value2) == 266);

struct __attribute__((packed)) SharedHeader {
    std::uint32_t compat;                 //    0 22194, the size the creator was built with
    std::uint16_t client_port;            //    4 client UDP port (Port+2) or 0
    std::uint16_t base_port;              //    6 [Network] Port
    std::uint16_t net_check_rate;         //    8 [Network] CheckRate
    SerialRequestBlock serial_rq;         //   10
    std::uint8_t reserved564[7];          //  564
    NetRequestBlock net_rq;               //  571
    std::uint8_t reserved1122[4];         // 1122
    char relay_host[20];                  // 1126 relay target address of net_rq
    std::uint16_t relay_unit;             // 1146 relay target unit number
    std::uint8_t reserved1148[3];         // 1148
    std::uint16_t time_to_shutdown;       // 1151 seconds, 0xFFFF none
    SerialPortState port_state;           // 1153
    std::uint8_t debug_mode;              // 1421 copy of [System] DebugMode
    std::uint8_t debug_log;               // 1422 copy of the debug-log switch
    std::uint8_t reserved1423[268];       // 1423
    char program_dir[250];                // 1691 with trailing '/', at most 249 chars, terminated
    std::uint8_t running;                 // 1941 1 while the daemon runs
    std::uint8_t reserved1942;            // 1942
    std::uint32_t heartbeat;              // 1943 time of the daemon's last main-loop round
    std::uint8_t any_system_shutdown;     // 1947 some unit has SystemShutdown set
    std::uint8_t save_files;              // 1948 copy of [System] SaveFiles
    std::uint8_t event_log;               // 1949 copy of [System] EventLog (0 = none)
    char event_log_name[16];              // 1950 "event.log"
    std::uint8_t reserved1966[2];         // 1966
    std::uint16_t attach_count;           // 1968 programs attached; changed only (atomically) by alloc_SM / clear_SM
};

inline constexpr std::size_t SHARED_HEADER_SIZE = 1970;
inline constexpr std::size_t DEVICE_RECORD_SIZE = 1264;
inline constexpr int SM_UNITS = 16;
inline constexpr std::size_t SHARED_BLOCK_SIZE = SHARED_HEADER_SIZE + SM_UNITS * DEVICE_RECORD_SIZE;
static_assert(SHARED_BLOCK_SIZE == 22194);
static_assert(sizeof(SharedHeader) == SHARED_HEADER_SIZE);
inline constexpr std::size_t SH_PROGRAM_DIR_MAX = 249;  // characters, terminator always present

#define TRV_SH_AT(f, o) static_assert(offsetof(SharedHeader, f) == (o), #f)
TRV_SH_AT(compat, 0);
TRV_SH_AT(client_port, 4);
TRV_SH_AT(base_port, 6);
TRV_SH_AT(net_check_rate, 8);
TRV_SH_AT(serial_rq, 10);
TRV_SH_AT(net_rq, 571);
TRV_SH_AT(relay_host, 1126);
TRV_SH_AT(relay_unit, 1146);
TRV_SH_AT(time_to_shutdown, 1151);
TRV_SH_AT(port_state, 1153);
TRV_SH_AT(debug_mode, 1421);
TRV_SH_AT(debug_log, 1422);
TRV_SH_AT(program_dir, 1691);
TRV_SH_AT(running, 1941);
TRV_SH_AT(heartbeat, 1943);
TRV_SH_AT(any_system_shutdown, 1947);
TRV_SH_AT(save_files, 1948);
TRV_SH_AT(event_log, 1949);
TRV_SH_AT(event_log_name, 1950);
TRV_SH_AT(attach_count, 1968);
TRV_SH_AT(reserved564, 564);
TRV_SH_AT(reserved1122, 1122);
TRV_SH_AT(reserved1148, 1148);
TRV_SH_AT(reserved1423, 1423);
TRV_SH_AT(reserved1942, 1942);
TRV_SH_AT(reserved1966, 1966);
#undef TRV_SH_AT
// The attach count sits at an even offset of a page-aligned segment, so it is a
// naturally aligned u16 in memory and can be changed with atomic operations.
static_assert(offsetof(SharedHeader, attach_count) % alignof(std::uint16_t) == 0);

// One unit's record: DeviceData followed by the agent part.
struct __attribute__((packed)) DeviceRecord {
    DeviceData dd;                        //    0 .. 675
    std::uint8_t decoder_busy;            //  676
    std::uint8_t data_valid;              //  677 1 after data were decoded or stored
    char name[20];                        //  678 [UPS_NN] Name; empty = slot unused
    std::uint8_t address;                 //  698 serial address
    char host[20];                        //  699 [UPS_NN] IPAddress
    char link_text[30];                   //  719 link address text
    std::uint8_t family;                  //  749 model family code
    std::uint16_t password;               //  750 password word expected from the agent
    std::uint8_t link_kind;               //  752 [UPS_NN] Connection
    std::uint8_t error_limit;             //  753
    std::uint8_t reserved754;             //  754
    char serial[16];                      //  755 [UPS_NN] Serial
    std::uint8_t reserved771;             //  771
    std::uint16_t remote_device;          //  772 unit number at the remote agent
    std::uint8_t error_count;             //  774 error or miss counter
    std::uint8_t comm_code;               //  775 communication status code
    char comm_code_text[30];              //  776 communication status text
    std::uint32_t last_request_time;      //  806
    std::uint32_t last_answer_time;       //  810
    char last_answer_text[30];            //  814 copied into dd.data_time_text at commit
    std::uint8_t decoder_flags;           //  844
    char link_message[30];                //  845 message text of the link state
    std::uint8_t poll_step;               //  875 position in the poll cycle
    std::int16_t ups_off_delay;           //  876 seconds, -1 none
    std::int16_t restart_minutes;         //  878 1 or -1 none
    std::uint8_t ident_area[131];         //  880 .. 1010 GET_IDENTIF reply
    std::uint8_t torva_variant;           // 1011
    std::uint8_t reserved1012[29];        // 1012
    std::uint8_t port_index;              // 1041 always 0
    std::uint32_t alive_stamp;            // 1042 last sign of life
    std::uint16_t status_word;            // 1046
    std::uint32_t onbatt_start;           // 1048
    std::uint16_t runtime_min;            // 1052
    std::uint16_t capacity_pct;           // 1054
    std::uint16_t onbatt_seconds;         // 1056
    std::uint16_t onbatt_count;           // 1058
    std::uint16_t batt_time_limit;        // 1060 SystemShutdownDelay x 60
    std::uint16_t runtime_lead;           // 1062 SystemShutdownLead, minutes
    std::uint8_t reserved1064;            // 1064
    std::uint16_t pxn_timeout;            // 1065
    std::uint16_t pxn_conn_time;          // 1067
    std::uint16_t shutdown_rules;         // 1069 bit 0 battery time, bit 1 runtime lead
    std::uint16_t time_to_shutdown;       // 1071 seconds, 0xFFFF none
    std::uint8_t reserved1073[2];         // 1073
    char model_text[20];                  // 1075 [UPS_NN] Type
    std::uint8_t ups_off_request;         // 1095 0 none, 1 wanted, 2 sent
    std::uint8_t reserved1096[2];         // 1096
    std::uint32_t copy_seq;               // 1098 odd while the daemon writes the record (see record_copy.h)
    std::uint8_t reserved1102[162];       // 1102 .. 1263
};
static_assert(sizeof(DeviceRecord) == DEVICE_RECORD_SIZE);

#define TRV_DR_AT(f, o) static_assert(offsetof(DeviceRecord, f) == (o), #f)
TRV_DR_AT(dd, 0);
TRV_DR_AT(decoder_busy, 676);
TRV_DR_AT(data_valid, 677);
TRV_DR_AT(name, 678);
TRV_DR_AT(address, 698);
TRV_DR_AT(host, 699);
TRV_DR_AT(link_text, 719);
TRV_DR_AT(family, 749);
TRV_DR_AT(password, 750);
TRV_DR_AT(link_kind, 752);
TRV_DR_AT(error_limit, 753);
TRV_DR_AT(serial, 755);
TRV_DR_AT(remote_device, 772);
TRV_DR_AT(error_count, 774);
TRV_DR_AT(comm_code, 775);
TRV_DR_AT(comm_code_text, 776);
TRV_DR_AT(last_request_time, 806);
TRV_DR_AT(last_answer_time, 810);
TRV_DR_AT(last_answer_text, 814);
TRV_DR_AT(decoder_flags, 844);
TRV_DR_AT(link_message, 845);
TRV_DR_AT(poll_step, 875);
TRV_DR_AT(ups_off_delay, 876);
TRV_DR_AT(restart_minutes, 878);
TRV_DR_AT(ident_area, 880);
TRV_DR_AT(torva_variant, 1011);
TRV_DR_AT(port_index, 1041);
TRV_DR_AT(alive_stamp, 1042);
TRV_DR_AT(status_word, 1046);
TRV_DR_AT(onbatt_start, 1048);
TRV_DR_AT(runtime_min, 1052);
TRV_DR_AT(capacity_pct, 1054);
TRV_DR_AT(onbatt_seconds, 1056);
TRV_DR_AT(onbatt_count, 1058);
TRV_DR_AT(batt_time_limit, 1060);
TRV_DR_AT(runtime_lead, 1062);
TRV_DR_AT(pxn_timeout, 1065);
TRV_DR_AT(pxn_conn_time, 1067);
TRV_DR_AT(shutdown_rules, 1069);
TRV_DR_AT(time_to_shutdown, 1071);
TRV_DR_AT(model_text, 1075);
TRV_DR_AT(ups_off_request, 1095);
TRV_DR_AT(reserved754, 754);
TRV_DR_AT(reserved771, 771);
TRV_DR_AT(reserved1012, 1012);
TRV_DR_AT(reserved1064, 1064);
TRV_DR_AT(reserved1073, 1073);
TRV_DR_AT(reserved1096, 1096);
TRV_DR_AT(copy_seq, 1098);
TRV_DR_AT(reserved1102, 1102);
#undef TRV_DR_AT

// Byte offset of record n in the segment.
constexpr std::size_t sm_record_offset(int n) { return SHARED_HEADER_SIZE + static_cast<std::size_t>(n) * DEVICE_RECORD_SIZE; }
static_assert(sm_record_offset(5) + offsetof(DeviceRecord, decoder_busy) == 8966);
// The sequence count is a naturally aligned u32 in every record of the (page-aligned) block.
static_assert(sm_record_offset(0) % 4 == 2 && DEVICE_RECORD_SIZE % 4 == 0 && offsetof(DeviceRecord, copy_seq) % 4 == 2);

// Results of alloc_SM.
inline constexpr int SM_OK = 0;
inline constexpr int SM_ERR_PARTS = 2;    // header or a record cannot be handed out
inline constexpr int SM_ERR_SHMGET = 3;   // segment can be neither created nor opened
inline constexpr int SM_ERR_SHMAT = 4;    // segment cannot be attached
inline constexpr int SM_ERR_COMPAT = 5;   // existing segment carries another compatibility word

// Set by alloc_SM; null / -1 while no block is attached.
extern SharedHeader* SM;
extern DeviceRecord* SM_DEV[SM_UNITS];
extern int SM_Mem;        // segment identifier
extern void* segptr;      // attach address
extern key_t key;         // segment key ([Network] Port)

// Creates or attaches the block under [Network] Port. `mode` is accepted for the
// callers' sake; the block is always attached read-write with mode 0660.
int alloc_SM(int mode);
// Same, with the key given (the [Network] Port path calls this).
int alloc_SM_key(key_t k);
// kind 0: the header; kind 1: record `index` (0..15); anything else: null.
void* SHmalloc(std::size_t size, int kind, int index);
void SHfree(void* part);
// Releases this program's use of the block: 1 when nothing is attached. Detaches:
// SM and SM_DEV are null afterwards; the segment is removed when the kernel shows
// no attachment left.
int clear_SM();
