// The dial-up modem link (see modem.h). Only the modem worker steps the state machine;
// the main thread posts alarms (under the posting lock) and, at the stop, after the
// workers have ended, runs the hang-up and close states itself. A wait in the worker
// keeps its heartbeat fresh and ends on the workers' stop; the port is -1 when closed.
#include "trelvane/modem.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/device_data.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_packets.h"
#include "sharecom/agent_server.h"
#include "trelvane/channel_port.h"
#include "trelvane/modem_frames.h"
#include "trelvane/worker_threads.h"

std::atomic<std::uint8_t> Modem_BadUPSIndex{MODEM_NO_ALARM};
DeviceRecord Modem_SMDEV{};

namespace {

constexpr unsigned kDialWaitS = 60;      // a dialled number's time to answer
constexpr unsigned kSilenceS = 20;       // a connected station silent longer is hung up on
constexpr int kAcceptFetches = 4;        // the alarm unit's data fetched more often: accepted
constexpr std::size_t kReplyScan = 249;  // the part of a reply searched for its result word
// The modem line's source for the password allowance: no UDP datagram comes from
// 255.255.255.255, so the line never shares an allowance with a network sender.
constexpr std::uint32_t kModemSource = 0xFFFFFFFFu;

std::int64_t monotonic_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int carrier_ioctl(int fd) {
    int st = 0;
    if (fd < 0 || ::ioctl(fd, TIOCMGET, &st) != 0) return 0;
    return (st & TIOCM_CAR) ? 1 : 0;
}

int wait_default(int fd, unsigned ms) {
    if (in_worker_thread()) {
        while (true) {
            const unsigned slice = ms < 1000 ? ms : 1000;
            worker_keep_heartbeat();
            short rev = 0;
            const int r = fd >= 0 ? worker_wait_fd(fd, POLLIN, slice, &rev) : (worker_wait_ms(slice) ? -1 : 0);
            if (r != 0) return r < 0 ? -1 : 1;
            ms -= slice;
            if (ms == 0) return 0;
        }
    }
    // The stop's hang-up in the main thread: the guard times are waited out whole.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(ms)) > 0 ? 1 : 0;
}

// ---- State ------------------------------------------------------------------------------
int g_fd = -1;
std::uint8_t g_step = MODEM_INIT;
std::uint8_t g_connected = 0;
std::time_t g_last_data = 0;
std::uint8_t g_alarm_unit = MODEM_NO_ALARM;  // unit of the alarm being called in
std::uint8_t g_alarm_dial = 0;
std::uint8_t g_alarm_accepted = 0;
int g_fetches = 0;
std::time_t g_last_action = 0;
unsigned g_cycle = 0;
bool g_open_logged = false;
bool g_stopping = false;  // a wait was ended by the workers' stop: the step ends early
DeviceRecord g_snapshot{};  // the running alarm's own copy of its unit's record
char g_reply[MODEM_BUF_CAP];
std::size_t g_reply_len = 0;
ModemFrameDetector g_detector;
std::mutex g_post_mutex;

struct Settings {
    char port[sizeof ModemConfigRecord::Port + 1];
    char number1[sizeof ModemConfigRecord::Number1 + 1];
    char number2[sizeof ModemConfigRecord::Number2 + 1];
    char init[sizeof ModemConfigRecord::InitString + 1];
    char dial[sizeof ModemConfigRecord::DialString + 1];
};
Settings settings() {
    const ModemConfigRecord& m = INI.ModemCfg;
    Settings s{};
    bytes::text_get_trimmed(s.port, sizeof s.port, m.Port, sizeof m.Port);
    bytes::text_get_trimmed(s.number1, sizeof s.number1, m.Number1, sizeof m.Number1);
    bytes::text_get_trimmed(s.number2, sizeof s.number2, m.Number2, sizeof m.Number2);
    bytes::text_get_trimmed(s.init, sizeof s.init, m.InitString, sizeof m.InitString);
    bytes::text_get_trimmed(s.dial, sizeof s.dial, m.DialString, sizeof m.DialString);
    if (!s.init[0]) std::snprintf(s.init, sizeof s.init, "%s", "ATX3&K0");
    if (!s.dial[0]) std::snprintf(s.dial, sizeof s.dial, "%s", "ATDT");
    return s;
}

// A wait of the link: -1 ended by the stop (the step then ends early), 0 time-out, 1 readable.
int wait_ms(int fd, unsigned ms) {
    if (g_stopping) return -1;
    const int r = modem_wait(fd, ms);
    if (r < 0) g_stopping = true;
    return r;
}
void pause(unsigned ms) { wait_ms(-1, ms); }

// ---- Port I/O -----------------------------------------------------------------------------
int Modem_SendData(const void* bytes, std::size_t n) {
    if (g_fd < 0) return 1;
    if (!channel_port_write(g_fd, bytes, n)) printfc("\n Modem write failed (%s)", std::strerror(errno));
    return 0;
}

int Modem_IsCD() {
    if (g_fd < 0) return 0;
    const int cd = modem_carrier(g_fd) ? 1 : 0;
    if (INI.ModemCfg.Allowed >= 2) printfc("*CD*%d*", cd);
    return cd;
}

// Fresh read for AT results: the reply buffer and the frame detector start empty.
void fresh_start() {
    g_reply_len = 0;
    g_detector.reset();
}
// Appends one read of what waits on the port to the reply buffer (bounded; a reply that
// would overflow starts the buffer anew). One read only: a line that never runs dry must
// not hold the step. True when anything came.
bool read_reply() {
    if (g_fd < 0) return false;
    char tmp[MODEM_BUF_CAP];
    const ssize_t r = ::read(g_fd, tmp, sizeof tmp);
    if (r <= 0) return false;
    g_last_data = trv_now();
    const std::size_t n = static_cast<std::size_t>(r);
    if (g_reply_len + n > MODEM_FRAME_MAX) g_reply_len = 0;
    if (n > MODEM_FRAME_MAX) return true;
    std::memcpy(g_reply + g_reply_len, tmp, n);
    g_reply_len += n;
    return true;
}

bool reply_complete() {
    if (g_reply_len == 0) return false;
    const char last = g_reply[g_reply_len - 1];
    if (last != '\r' && last != '\n') return false;
    const int code = Modem_FindLastResult(g_reply, g_reply_len, nullptr, 0);
    return code != MODEM_RESULT_UNKNOWN && code != MODEM_RESULT_NONE;
}

// Sends `cmd`; with a wait, collects the reply until a result word has come or the
// wait is over, and returns its code.
int Modem_SendATComand(const char* cmd, unsigned wait_s) {
    if (g_fd < 0) return MODEM_PORT_CLOSED;
    if (cmd == nullptr || cmd[0] == 0) return MODEM_EMPTY_COMMAND;
    printfc("\n Modem AT command: %s", cmd);
    Modem_SendData(cmd, std::strlen(cmd));
    if (wait_s == 0) return 0;
    fresh_start();
    timespec t0{};
    ::clock_gettime(CLOCK_MONOTONIC, &t0);
    const long long total = wait_s * 1000LL;
    while (true) {
        read_reply();
        if (reply_complete()) break;
        timespec t1{};
        ::clock_gettime(CLOCK_MONOTONIC, &t1);
        const long long spent = (t1.tv_sec - t0.tv_sec) * 1000LL + (t1.tv_nsec - t0.tv_nsec) / 1000000;
        if (spent >= total || wait_ms(g_fd, static_cast<unsigned>(total - spent)) <= 0) break;
    }
    char word[64];
    const int code = Modem_FindLastResult(g_reply, g_reply_len, word, sizeof word);
    // After a failed hang-up the "reply" may be the station's own bytes: escaped.
    printfc("\n Modem AT result is [%u]: %s", static_cast<unsigned>(code), TerminalSafe(word).c_str());
    return code;
}

int Modem_HangUp() {
    if (g_fd < 0) return 1;
    char parts[32] = "";
    for (int i = 0; i < 3 && !g_stopping; ++i) {
        pause(1000);
        Modem_SendData("+++", 3);
        pause(1500);
        Modem_SendATComand("ATH0\n\r", 1);
        pause(1000);
        std::strncat(parts, "* ", sizeof parts - std::strlen(parts) - 1);
        if (!Modem_IsCD()) break;
    }
    if (!Modem_IsCD()) {
        std::strncat(parts, "OK", sizeof parts - std::strlen(parts) - 1);
        g_connected = 0;
    } else {
        std::strncat(parts, "ERROR !!!", sizeof parts - std::strlen(parts) - 1);
    }
    printfc("\n Modem hang line ... %s", parts);
    return 0;
}

void Modem_SendInvitation() {
    pause(1000);
    const unsigned unit = g_alarm_unit < MODEM_NO_ALARM ? g_alarm_unit : 0u;
    char serial[sizeof UpsRecord::Serial + 1];
    bytes::text_get(serial, sizeof serial, INI.Ups[unit].Serial, sizeof INI.Ups[unit].Serial);
    char line[sizeof serial + 16];
    std::snprintf(line, sizeof line, "MESHAR %s\r", serial);
    Modem_SendData(line, std::strlen(line));
    pause(1000);
}

void reset_modem() {
    printfc("\n Reset modem and set to autoanswer (if need) ... ");
    if (Modem_IsCD()) Modem_HangUp();
    g_connected = 0;
    const Settings s = settings();
    if (Modem_SendATComand("ATZ\r\n", 2) == 0)
        printfc("\n Modem is connected ! \n");
    else
        printfc("\n Modem is not connected ! \n");
    char cmd[sizeof s.init + 4];
    std::snprintf(cmd, sizeof cmd, "%s\r\n", s.init);
    Modem_SendATComand(cmd, 1);
    Modem_SendATComand(INI.ModemCfg.IncommingAllowed ? "ATS0=1\r\n" : "ATS0=0\r\n", 1);
    fresh_start();  // the alarm's own copy stays: the cycle may still need it
}

// ---- Alarms ---------------------------------------------------------------------------------
void take_posting() {
    std::lock_guard<std::mutex> lock(g_post_mutex);
    const std::uint8_t unit = Modem_BadUPSIndex.load(std::memory_order_acquire);
    if (unit >= MODEM_NO_ALARM) return;
    Modem_BadUPSIndex.store(MODEM_NO_ALARM, std::memory_order_release);
    const Settings s = settings();
    if (!s.number1[0] && !s.number2[0]) {
        printfc("\n Modem - alarm call refused: no number to call ");
        return;
    }
    printfc("\n Modem - new alarm status detected ");
    std::memcpy(static_cast<void*>(&g_snapshot), &Modem_SMDEV, sizeof g_snapshot);
    g_alarm_dial = 2;
    g_alarm_unit = unit;
}

// The station has fetched the alarm unit's data often enough.
bool accept_alarm() {
    if (g_alarm_dial != 1 || g_alarm_accepted != 0 || g_fetches <= kAcceptFetches) return false;
    g_alarm_accepted = 1;
    g_alarm_unit = MODEM_NO_ALARM;
    return true;
}

void dial(const char* number) {
    const Settings s = settings();
    printfc("\n Modem - alarm call and then wait for connect ");
    char cmd[sizeof s.dial + sizeof s.number1 + 4];
    std::snprintf(cmd, sizeof cmd, "%s%s\r\n", s.dial, number);
    Modem_SendATComand(cmd, 0);
    g_last_action = trv_now();
    g_cycle += 1;
}

void cycle_step() {
    const unsigned round = g_cycle / 10, phase = g_cycle % 10;
    if (INI.ModemCfg.Repeat < round) {
        printfc("\n Modem - repeat cycle end at [%u]", round);
        g_alarm_accepted = 2;
        return;
    }
    const std::time_t now = trv_now();
    if (phase == 0) {
        if (now - g_last_action >= static_cast<std::time_t>(INI.ModemCfg.Delay) * 60) {
            printfc("\n Modem - delay end");
            g_last_action = 0;
            g_cycle += 1;
            printfc("\n Modem - repeat cycle [%u] start", g_cycle / 10);
        }
        return;
    }
    if (now - g_last_action < static_cast<std::time_t>(kDialWaitS)) return;
    if (phase > 1) {
        printfc("\n Modem - wait for connect end");
        Modem_HangUp();
        g_last_action = trv_now();
        if (phase % 3 == 0) {
            printfc("\n Modem - delay start");
            g_cycle += 7;
            return;
        }
    }
    const Settings s = settings();
    if (g_cycle % 2 == 1) {
        if (s.number1[0]) return dial(s.number1);
        // No first number: the second one is called at once.
        printfc("\n Modem - first number for alarm call is empty ! ");
        g_cycle += 1;
    }
    if (s.number2[0]) return dial(s.number2);
    printfc("\n Modem - second number for alarm call is empty ! ");
    printfc("\n Modem - delay start");
    g_cycle = (g_cycle / 10 + 1) * 10;
}

// ---- Serving ----------------------------------------------------------------------------------
// One read a step: a station that never stops sending must not keep the step from its
// silence and acceptance checks or from the workers' stop.
void receive_frames() {
    if (g_fd < 0) return;
    std::uint8_t tmp[MODEM_BUF_CAP];
    const ssize_t r = ::read(g_fd, tmp, sizeof tmp);
    if (r <= 0) return;
    g_last_data = trv_now();
    for (ssize_t i = 0; i < r; ++i) {
        if (!g_detector.feed(tmp[i])) continue;
        if (k_monitor1 > 1) printfc("\n Modem - detected end - size [%zu]", g_detector.length());
        worker_keep_heartbeat();
        Modem_udp_receive(g_detector.frame(), g_detector.length());
        worker_keep_heartbeat();
    }
}

int serve_step() {
    if (g_alarm_dial == 0) take_posting();
    if (Modem_IsCD()) {
        if (!g_connected) {
            printfc("\n Modem - Modem_Connected ");
            pause(1000);
            printfc("\n Modem - Modem_SendInvitation ");
            Modem_SendInvitation();
            g_last_data = trv_now();
            fresh_start();
            read_reply();  // what came until now is dropped
            fresh_start();
            g_last_data = trv_now();
        }
        g_connected = 1;
        if (trv_now() - g_last_data > static_cast<std::time_t>(kSilenceS)) {
            printfc("\n Modem - Timeout1 (not RQ more than %u secs) - Modem_HangUp ", kSilenceS);
            Modem_HangUp();
            return 0;
        }
        if (accept_alarm()) {
            printfc("\n Modem - Alarm status accepted - Modem_HangUp ");
            Modem_HangUp();
            return 0;
        }
        receive_frames();
        return 0;
    }
    // The station may have dropped the line right after its last fetch.
    if (accept_alarm()) printfc("\n Modem - Alarm status accepted ");
    if (g_connected) {
        printfc("\n Modem - line crashed ? (not detected CD)");
        g_step = MODEM_RESET;
        return 1;
    }
    if (g_alarm_dial == 2) {
        printfc("\n Modem - new alarm proceed ");
        g_alarm_dial = 1;
        g_alarm_accepted = 0;
        g_fetches = 0;
        g_last_action = 0;
        g_cycle = 1;
    }
    if (g_alarm_dial == 1) {
        if (g_alarm_accepted) {
            printfc(g_alarm_accepted == 1 ? "\n Modem - alarm status accepted " : "\n Modem - alarm status NOT accepted ");
            g_alarm_dial = 0;
            g_alarm_unit = MODEM_NO_ALARM;
            Modem_HangUp();
            g_step = MODEM_RESET;
        } else {
            cycle_step();
        }
    }
    return 0;
}

void log_open_failure(const char* port) {
    char line[96];
    std::snprintf(line, sizeof line, "Cannot open modem port: %s !", port);
    printfc("\n%s\n", line);
    if (!g_open_logged) {
        g_open_logged = true;
        Log_event(line, 99);
    }
}

}  // namespace

int (*modem_carrier)(int fd) = carrier_ioctl;
int (*modem_wait)(int fd, unsigned ms) = wait_default;

int Modem_FindLastResult(const char* reply, std::size_t n, char* word, std::size_t word_cap) {
    static const struct {
        const char* word;
        int code;
    } kResults[] = {{"OK", 0}, {"CONNECT", 1}, {"RING", 2}, {"NO", 3}, {"ERROR", 4}, {"BUSY", 7}};
    if (word && word_cap) word[0] = 0;
    if (n == 0) {
        printfc("\nNo result:  .\n");
        return MODEM_RESULT_NONE;
    }
    std::size_t len = 0;
    while (len < n && len < kReplyScan && reply[len] != 0) ++len;
    while (len > 0 && (reply[len - 1] == '\r' || reply[len - 1] == '\n')) --len;
    std::size_t b = len;
    while (b > 0 && reply[b - 1] != '\n') --b;
    while (b < len && reply[b] == '\r') ++b;  // an echo's own CR before the result
    std::size_t e = b;
    while (e < len && reply[e] != ' ') ++e;
    const char* w = reply + b;
    const std::size_t wl = e - b;
    if (word && word_cap) bytes::text_get(word, word_cap, w, wl);
    if (wl > 0 && w[0] >= '0' && w[0] <= '9') return w[0] - '0';
    for (const auto& r : kResults) {
        const std::size_t rl = std::strlen(r.word);
        if (wl >= rl && std::memcmp(w, r.word, rl) == 0) return r.code;
    }
    printfc("\nUnknow result: %s .\n", TerminalSafe(std::string_view(w, wl)).c_str());
    return MODEM_RESULT_UNKNOWN;
}

int Modem_udp_receive(const std::uint8_t* frame, std::size_t len) {
    if (len == 0) return 1;
    if (k_monitor1 > 1) printfc("*");
    if (modem_frame_check(frame, len) != 0) {
        if (k_monitor1 > 1) printfc("MODEM_UDP  : Bad modem header [%i] ! ", 1);
        return 2;
    }
    const std::uint8_t* packet = frame + 6;
    const std::size_t n = len - MODEM_FRAME_OVERHEAD;
    UdpHeader h;
    if (decode_udp_header(packet, n, h) != 0) return 2;
    if (h.RR != 0) return 0;
    if (k_monitor1 > 1) printfc("MODEM_UDP  : Receive REQUEST from [modem] ... OK ");
    static std::uint8_t reply[AGENT_REPLY_CAP];  // modem worker only
    std::size_t rlen = 0;
    // Acting requests need the password word here as over UDP: whoever dials in must not
    // switch units off or send them raw frames without it, nor find the word by trying
    // (the line is one source of the same allowance of wrong words a UDP sender has).
    const bool acting = h.Ident == SET_RQ || h.Ident == SET_UPSSHUTDOWN || h.Ident == SET_UPSCOMMAND;
    const int gate = acting ? agent_password_gate(h, kModemSource, monotonic_ms(), reply, sizeof reply, &rlen)
                            : AGENT_GATE_SERVE;
    if (gate == AGENT_GATE_DROPPED) return 0;
    if (gate == AGENT_GATE_SERVE) udp_agent_parse(packet, n, reply, sizeof reply, &rlen, nullptr, -1);
    constexpr std::size_t kData = UDP_HEADER_SIZE;
    if (h.Ident == GET_DEVDATA && g_alarm_unit < MODEM_NO_ALARM && h.Dev == g_alarm_unit + 1u && g_alarm_dial == 1 &&
        g_alarm_accepted == 0 && rlen >= kData + DEVICE_DATA_SIZE) {
        if (g_fetches <= 1) {
            std::memcpy(reply + kData, &g_snapshot, DEVICE_DATA_SIZE);
            if (k_monitor1 > 1) printfc(" - send old alarm data . ");
        }
        ++g_fetches;
    }
    if (rlen <= UDP_HEADER_SIZE) return 0;  // nothing to send, as over UDP
    static std::uint8_t out[MODEM_BUF_CAP];
    const std::size_t fl = modem_frame(reply, rlen, out, sizeof out);
    if (fl == 0) return 0;
    if (k_monitor1 > 1) printfc("MODEM_UDP  : Send RESPONSE packet to [modem] ... OK ");
    Modem_SendData(out, fl);
    return 0;
}

void modem_post_alarm(int unit, const DeviceRecord& rec) {
    if (unit < 0 || unit >= static_cast<int>(MODEM_NO_ALARM)) return;
    std::lock_guard<std::mutex> lock(g_post_mutex);
    std::memcpy(static_cast<void*>(&Modem_SMDEV), &rec, sizeof Modem_SMDEV);
    Modem_BadUPSIndex.store(static_cast<std::uint8_t>(unit), std::memory_order_release);
}

int Modem_Timer() {
    g_stopping = false;
    switch (g_step > MODEM_IDLE ? MODEM_IDLE : g_step) {
        case MODEM_INIT:
            printfc("\n Modem communication initialization ... \n");
            g_step = MODEM_OPEN;
            return 0;
        case MODEM_OPEN: {
            printfc("\n Modem communication port open ... ");
            const Settings s = settings();
            g_fd = channel_port_open(s.port);
            if (g_fd < 0) {
                printfc("Unable to open port %s [Error: %i] !\n", s.port, -1);
                log_open_failure(s.port);
                g_step = MODEM_IDLE;
                return 1;
            }
            printfc("OK\n ");
            g_step = MODEM_SETUP;
            return 0;
        }
        case MODEM_SETUP:
            printfc("\n Modem communication port setup ... OK\n ");  // applied at the open
            g_step = MODEM_RESET;
            return 0;
        case MODEM_RESET:
            reset_modem();
            if (!g_stopping) g_step = MODEM_SERVE;
            return 0;
        case MODEM_SERVE: return serve_step();
        case MODEM_HANGUP:
            if (g_fd >= 0) {
                printfc("\n Hang up modem ...");
                if (Modem_IsCD()) {
                    Modem_HangUp();
                    printfc(" OK\n ");
                }
            }
            g_step = MODEM_CLOSE;
            return 0;
        case MODEM_CLOSE:
            if (g_fd >= 0) {
                printfc("\n Modem communication port close ... ");
                ::close(g_fd);
                g_fd = -1;
                printfc("OK\n ");
            }
            g_step = MODEM_IDLE;
            return 0;
        default: return 0;
    }
}

void ModemCloseComm() {
    if (g_fd < 0) return;
    g_step = MODEM_HANGUP;
    Modem_Timer();
    Modem_Timer();
}

ModemStatus modem_status() {
    return ModemStatus{g_step,           g_connected,  g_alarm_dial, g_alarm_accepted, g_alarm_unit,
                       static_cast<std::uint16_t>(g_cycle), static_cast<std::uint16_t>(g_fetches), g_fd >= 0};
}

void modem_reset_state() {
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    g_step = MODEM_INIT;
    g_connected = 0;
    g_last_data = 0;
    g_alarm_unit = MODEM_NO_ALARM;
    g_alarm_dial = 0;
    g_alarm_accepted = 0;
    g_fetches = 0;
    g_last_action = 0;
    g_cycle = 0;
    g_stopping = false;
    g_snapshot = DeviceRecord{};
    fresh_start();
    Modem_BadUPSIndex.store(MODEM_NO_ALARM);
}
