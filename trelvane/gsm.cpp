// The GSM modem on its serial port: opened at the first SMS and kept open, closed at the
// stop or when its initialisation fails. Waits end as soon as the awaited answer (or an
// ERROR) is there, never after a fixed sleep; a wait in the GSM worker keeps its heartbeat
// fresh and ends on the workers' stop, one in trelone keeps the main loop's heartbeat.
#include "foundation/clock.h"
#include "trelvane/gsm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <ctime>
#include <mutex>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "trelvane/build_switches.h"
#include "trelvane/channel_port.h"
#include "trelvane/comm_timer.h"
#include "trelvane/gsm_pdu.h"
#include "trelvane/main_loop.h"
#include "trelvane/message_macros.h"
#include "trelvane/startup_report.h"
#include "trelvane/worker_threads.h"

std::atomic<std::uint8_t> GSM_Init{0};
std::atomic<std::uint8_t> GSM_Blocking{0};

namespace {

constexpr std::size_t kBufCap = 1524;
constexpr std::uint8_t kCtrlZ = 0x1A;
constexpr std::uint8_t kEsc = 0x1B;

int g_fd = -1;  // the GSM modem port, -1 closed
bool g_open_error_logged = false;
std::uint8_t g_buf[kBufCap];
std::size_t g_len = 0;

// ---- Queue of texts from the Sms action to the GSM worker ---------------------------
// The queue and the message being sent (taken off the queue, not yet done): together
// what the shutdown waits for. g_done_fd is signalled after each message.
std::mutex g_queue_mutex;
char g_queue[GSM_QUEUE_SLOTS][GSM_QUEUE_TEXT];
std::size_t g_queue_head = 0;
std::size_t g_queue_count = 0;
bool g_sending = false;
unsigned g_sending_waits_ms = 0;  // the waits the message being sent may still take
int g_done_fd = -1;

unsigned send_waits_ms(const char* text, bool with_init);

bool queue_push(const char* text) {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    if (g_done_fd < 0) g_done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_queue_count == GSM_QUEUE_SLOTS) return false;
    char* slot = g_queue[(g_queue_head + g_queue_count) % GSM_QUEUE_SLOTS];
    std::snprintf(slot, GSM_QUEUE_TEXT, "%s", text);
    ++g_queue_count;
    return true;
}

// Takes the next text; from then until queue_done it counts as being sent.
bool queue_take(char* out) {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    if (g_queue_count == 0) return false;
    std::memcpy(out, g_queue[g_queue_head], GSM_QUEUE_TEXT);
    g_queue_head = (g_queue_head + 1) % GSM_QUEUE_SLOTS;
    --g_queue_count;
    g_sending = true;
    g_sending_waits_ms = send_waits_ms(out, GSM_Init.load() == 0);
    return true;
}

void queue_done() {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    g_sending = false;
    g_sending_waits_ms = 0;
    if (g_done_fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(g_done_fd, &one, sizeof one);
    }
}

// Whether a message is queued or being sent; *waits_ms the longest the sends can still
// take by their own waits.
bool queue_pending(unsigned* waits_ms, std::size_t* messages) {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    unsigned ms = g_sending ? g_sending_waits_ms : 0;
    // A failed initialisation leaves the modem closed, so each message may try again.
    const bool init = GSM_Init.load() == 0;
    for (std::size_t k = 0; k < g_queue_count; ++k)
        ms += send_waits_ms(g_queue[(g_queue_head + k) % GSM_QUEUE_SLOTS], init);
    *waits_ms = ms;
    *messages = g_queue_count + (g_sending ? 1 : 0);
    return *messages != 0;
}

// An event-log line of the GSM modem. Written from the GSM worker too, so it names no
// unit: the unit the main thread happens to evaluate has nothing to do with it.
void gsm_log(const char* line) {
    if (!SM || INI.System.EventLog == 0) return;
    AddStrToLog(EVENT_LOG_NAME, line, EVENT_LOG_LIMIT, 0xFFFF, 99, 0xFFFF);
}

// ---- Settings as this module uses them -------------------------------------------------
void port_path(char* out, std::size_t cap) { bytes::text_get_trimmed(out, cap, INI.SmsCfg.Port, sizeof INI.SmsCfg.Port); }

bool test_mode() { return INI.SmsCfg.Allowed == 2; }

// The waits of the modem's dialogue (AT, ATZ, the centre, the PDU mode), of the prompt
// after AT+CMGS, and of the confirmation of a PDU of `octets` octets.
constexpr unsigned kInitWaitsMs = 2000 + 2000 + 1000 + 1000;
constexpr unsigned kPromptWaitMs = 2000;
unsigned confirm_wait_ms(std::size_t octets) { return static_cast<unsigned>(octets * 20 + 2500); }

// A recipient who gets SMS: a named slot whose number the rule accepts.
bool recipient_number(const SmsRecipient& r, GsmNumber* n) {
    return r.Name[0] != 0 && gsm_number(r.TelNumber, sizeof r.TelNumber, n) == GSM_NUMBER_OK;
}

// Octets of the PDU of `septets` septets to `dest` through the configured centre.
std::size_t pdu_octets(const GsmNumber& dest, std::size_t septets) {
    GsmNumber centre{};
    const bool c = gsm_number(INI.SmsCfg.SMSCentre, sizeof INI.SmsCfg.SMSCentre, &centre) == GSM_NUMBER_OK;
    const std::size_t sca = c ? 2 + (centre.count + 1) / 2 : 1;
    return sca + 4 + (dest.count + 1) / 2 + 4 + (7 * septets + 7) / 8;
}

// The longest the send of `text` may take by its own waits (the initialisation's when
// `with_init`), one worker cycle to take it off the queue included.
unsigned send_waits_ms(const char* text, bool with_init) {
    std::uint8_t septets[GSM_MAX_SEPTETS];
    const std::size_t n = gsm_map_text(text, GSM_QUEUE_TEXT, septets);
    unsigned ms = 250 + (with_init ? kInitWaitsMs : 0);
    for (const SmsRecipient& r : INI.Sms) {
        GsmNumber dest{};
        if (recipient_number(r, &dest)) ms += kPromptWaitMs + confirm_wait_ms(pdu_octets(dest, n));
    }
    return ms;
}

// "SMS to <name> [<number>] not sent: <why>" in the event log: no SMS is lost unsaid.
void log_not_sent(const SmsRecipient& r, const char* why) {
    char name[sizeof r.Name + 1];
    char number[sizeof r.TelNumber + 1];
    bytes::text_get(name, sizeof name, r.Name, sizeof r.Name);
    bytes::text_get(number, sizeof number, r.TelNumber, sizeof r.TelNumber);
    char line[160];
    std::snprintf(line, sizeof line, "SMS to %s [%s] not sent: %s", name, number, why);
    printfc("\n%s\n", line);
    gsm_log(line);
}

// The same for every recipient of a message, from slot `from` on.
void log_not_sent_all(const char* why, std::size_t from = 0) {
    for (std::size_t i = from; i < sizeof INI.Sms / sizeof INI.Sms[0]; ++i) {
        GsmNumber n{};
        if (recipient_number(INI.Sms[i], &n)) log_not_sent(INI.Sms[i], why);
    }
}

// ---- Waiting ---------------------------------------------------------------------------------
// Waits up to `ms` for the port to be readable: -1 the wait was ended by a stop, 0 the
// time is up, 1 readable. The heartbeat of whoever waits stays fresh.
int wait_readable(unsigned ms) {
    if (in_worker_thread()) {
        while (true) {
            const unsigned slice = ms < 1000 ? ms : 1000;
            worker_keep_heartbeat();
            short rev = 0;
            const int r = worker_wait_fd(g_fd, POLLIN, slice, &rev);
            if (r != 0) return r < 0 ? -1 : 1;
            ms -= slice;
            if (ms == 0) return 0;
        }
    }
    while (true) {
        const unsigned slice = ms < 250 ? ms : 250;
        if (in_main_thread()) main_cycle_begin(static_cast<std::uint32_t>(trv_wall_seconds()));
        pollfd p[2] = {{g_fd, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
        const int r = ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(slice));
        if (stop_requested()) return -1;
        if (r > 0 && p[0].revents) return 1;
        ms -= slice;
        if (ms == 0) return 0;
    }
}

void pause_ms(unsigned ms) {
    if (in_worker_thread())
        worker_wait_ms(ms);
    else if (in_main_thread())
        main_wait(ms);
}

// ---- Port I/O -------------------------------------------------------------------------------
// Writes every byte, waiting on a full output queue; false on an error or after 2 s of a
// port that takes nothing.
bool send_data(const void* data, std::size_t n) {
    if (g_fd < 0) return false;
    printfc("\n GSM Modem communication: outdata: ");
    printfc("%.*s  ", static_cast<int>(n), static_cast<const char*>(data));
    const bool ok = channel_port_write(g_fd, data, n);
    if (!ok) printfc("\nGSM error: write to the modem failed (%s)", std::strerror(errno));
    return ok;
}
bool send_text(const char* s) { return send_data(s, std::strlen(s)); }

// Appends what waits on the port to the buffer; a reply that would overflow it starts
// the buffer anew (the awaited word is at its end).
void receive() {
    while (true) {
        std::uint8_t tmp[kBufCap];
        const ssize_t r = ::read(g_fd, tmp, sizeof tmp);
        if (r <= 0) return;
        const std::size_t n = static_cast<std::size_t>(r);
        if (g_len + n > kBufCap) g_len = 0;
        std::memcpy(g_buf + g_len, tmp, n);
        g_len += n;
    }
}

bool buffer_has(const char* word) {
    const std::size_t w = std::strlen(word);
    return g_len >= w && ::memmem(g_buf, g_len, word, w) != nullptr;
}

// Waits up to `ms` for `word` in the modem's answer, reading from an empty buffer.
// 0 found (or test mode), 1 not found (an ERROR answer ends the wait early), -1 stopped.
int wait_response(const char* word, unsigned ms) {
    g_len = 0;
    unsigned left = ms;
    while (true) {
        receive();
        if (buffer_has(word)) return 0;
        if (buffer_has("ERROR") || left == 0) break;
        struct timespec t0{};
        ::clock_gettime(CLOCK_MONOTONIC, &t0);
        const int r = wait_readable(left);
        if (r < 0) return -1;
        struct timespec t1{};
        ::clock_gettime(CLOCK_MONOTONIC, &t1);
        const long long spent = (t1.tv_sec - t0.tv_sec) * 1000LL + (t1.tv_nsec - t0.tv_nsec) / 1000000;
        left = spent >= static_cast<long long>(left) ? 0 : left - static_cast<unsigned>(spent);
        if (r == 0) left = 0;
    }
    if (test_mode()) {
        printfc("\n GSM debug message: GSM virtual OK answer");
        return 0;
    }
    return 1;
}

void log_failure(const char* fmt, const char* a, const char* b) {
    char line[160];
    std::snprintf(line, sizeof line, fmt, a, b);
    printfc("\n%s\n", line);
    gsm_log(line);
}

// Results of send_one besides 0 (sent) and -1 (the wait was ended by a stop).
constexpr int kWriteFailed = 1;
constexpr int kNoPrompt = 2;
constexpr int kNotConfirmed = 3;

const char* send_failure_text(int s) {
    switch (s) {
        case kWriteFailed: return "write to the modem failed";
        case kNoPrompt: return "no prompt from the modem";
        default: return "not confirmed by the modem";
    }
}

// One recipient with a usable number `dest`.
int send_one(const GsmNumber& centre, const SmsRecipient& r, const GsmNumber& dest, const std::uint8_t* septets,
             std::size_t n) {
    char name[sizeof r.Name + 1];
    char number[sizeof r.TelNumber + 1];
    bytes::text_get(name, sizeof name, r.Name, sizeof r.Name);
    bytes::text_get(number, sizeof number, r.TelNumber, sizeof r.TelNumber);
    printfc("\n GSM Modem communication: send SMS to %s [%s]", name, number);
    static GsmPdu pdu;  // GSM worker (or trelone's main thread) only
    gsm_build_pdu(&pdu, centre, dest, septets, n);
    ::tcflush(g_fd, TCIFLUSH);
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "%s=%zu\r", "AT+CMGS", pdu.tpdu_length);
    if (!send_text(cmd)) return kWriteFailed;
    int w = wait_response(">", kPromptWaitMs);
    if (w < 0) return -1;
    if (w != 0) {
        // Whatever the modem made of the command, ESC leaves its text input, so the next
        // command is never taken as PDU data.
        send_data(&kEsc, 1);
        ::tcflush(g_fd, TCIFLUSH);
        return kNoPrompt;
    }
    static char hex[2 * GSM_PDU_CAP + 2];
    const std::size_t h = gsm_pdu_hex(pdu, hex);
    hex[h] = static_cast<char>(kCtrlZ);
    if (!send_data(hex, h + 1)) return kWriteFailed;
    w = wait_response("+CMGS:", confirm_wait_ms(pdu.length));
    if (w < 0) return -1;
    return w == 0 ? 0 : kNotConfirmed;
}

}  // namespace

int GSM_InitApplication() {
    if (INI.SmsCfg.Allowed == 0) return GSM_NOT_ALLOWED;
    char port[sizeof INI.SmsCfg.Port + 1];
    port_path(port, sizeof port);
    printfc("\n GSM Modem communication: port open ... ");
    if (g_fd < 0) {
        const int fd = channel_port_open(port);
        if (fd < 0) {
            printfc("Unable to open port %s [Error: %i] !\n", port, fd);
            printfc("\n");
            printfc("Cannot open GSM modem port %s !", port);
            printfc("\n");
            if (!g_open_error_logged) {
                g_open_error_logged = true;
                char line[96];
                std::snprintf(line, sizeof line, "Cannot open GSM modem port %s !", port);
                gsm_log(line);
            }
            return GSM_NO_PORT;
        }
        g_fd = fd;
    }
    printfc("\n GSM Modem communication: port settings ... ");  // applied at the open

    GsmNumber centre{};
    const int cr = gsm_number(INI.SmsCfg.SMSCentre, sizeof INI.SmsCfg.SMSCentre, &centre);
    int code = GSM_READY;
    printfc("\n GSM Modem communication: check modem ... ");
    if (!send_text("AT\r\n") || wait_response("OK", 2000) != 0) {
        printfc("\nGSM error: modem is not connected");
        code = GSM_NO_AT;
    }
    if (code == GSM_READY) {
        printfc("\n GSM Modem communication: init modem ... ");
        if (!send_text("ATZ\r\n") || wait_response("OK", 2000) != 0) {
            printfc("\nGSM error: GSM modem is not connected");
            code = GSM_NO_ATZ;
        }
    }
    if (code == GSM_READY && cr != GSM_NUMBER_EMPTY) {
        printfc("\n GSM Modem communication: set SMS centre ... ");
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "%s=\"%s%s\"\r\n", "AT+CSCA", centre.type == GSM_TOA_INTERNATIONAL ? "+" : "",
                      centre.digits);
        if (cr != GSM_NUMBER_OK) {
            printfc("\nGSM error: the SMS centre is not a number");
            code = GSM_NO_CENTRE;
        } else if (!send_text(cmd) || wait_response("OK", 1000) != 0) {
            code = GSM_NO_CENTRE;
        }
    }
    if (code == GSM_READY) {
        printfc("\n GSM Modem communication: set SMS type ... ");
        char cmd[32];
        std::snprintf(cmd, sizeof cmd, "%s=%i\r\n", "AT+CMGF", 0);
        if (!send_text(cmd) || wait_response("OK", 1000) != 0) code = GSM_NO_PDU_MODE;
    }
    if (test_mode() && code == GSM_READY) printfc("\n GSM debug message: GSM virtual initialization OK");
    if (code != GSM_READY) {
        GSM_CloseApplication();
        char c[8];
        std::snprintf(c, sizeof c, "%d", code);
        log_failure("GSM modem initialisation failed [%s]%s", c, "");
        return code;
    }
    GSM_Init.store(1);
    return GSM_READY;
}

void GSM_CloseApplication() {
    if (g_fd >= 0) {
        printfc("\n GSM Modem communication port close ... ");
        ::close(g_fd);
        g_fd = -1;
        printfc("OK");
    }
    GSM_Init.store(0);
}

int GSM_SendSMS(const char* text) {
    if (!GSM_Init.load()) {
        GSM_InitApplication();
        if (!GSM_Init.load()) {
            log_not_sent_all("GSM modem not ready");
            return GSM_NOT_READY;
        }
    }
    printfc("\n GSM Modem communication: send SMS to recipients ... ");
    std::uint8_t septets[GSM_MAX_SEPTETS];
    const std::size_t n = gsm_map_text(text ? text : "", MESSAGE_BUF, septets);
    GsmNumber centre{};
    if (gsm_number(INI.SmsCfg.SMSCentre, sizeof INI.SmsCfg.SMSCentre, &centre) != GSM_NUMBER_OK) centre.count = 0;
    int result = GSM_SENT;
    constexpr std::size_t kSlots = sizeof INI.Sms / sizeof INI.Sms[0];
    for (std::size_t i = 0; i < kSlots; ++i) {
        const SmsRecipient& r = INI.Sms[i];
        if (r.Name[0] == 0) continue;
        GsmNumber dest{};
        if (!recipient_number(r, &dest)) {
            // Named in the start-up report and logged once there; never sent elsewhere.
            printfc("\nGSM error: recipient slot %zu has no usable number - skipped", i);
            result = GSM_SOME_FAILED;
            continue;
        }
        const int s = send_one(centre, r, dest, septets, n);
        if (s < 0) {
            // The workers are stopping (the daemon's stop, a watchdog restart): this recipient's SMS
            // is not known to have left, the rest of the message never goes.
            log_not_sent(r, "stopped before the modem confirmed it");
            log_not_sent_all("stopped during the send", i + 1);
            return GSM_SOME_FAILED;
        }
        if (s != 0) {
            result = GSM_SOME_FAILED;
            log_not_sent(r, send_failure_text(s));
        }
    }
    return result;
}

int GSMModem_Timer(const char* text) {
    char queued[GSM_QUEUE_TEXT];
    const bool from_queue = text == nullptr;
    if (from_queue) {
        // The GSM worker's step: the next queued text, if any.
        if (!queue_take(queued)) return 0;
        text = queued;
    }
    GSM_Blocking.store(1, std::memory_order_release);
    const int r = GSM_SendSMS(text);
    GSM_Blocking.store(0, std::memory_order_release);
    if (from_queue) queue_done();
    if (r != GSM_SENT) printfc("\nGSM_SendSMS return error: %i !\n", r);
    return r;
}

int GsmSmsAction(const char* text) {
    if (INI.SmsCfg.Allowed == 0) {
        printfc("\nGSM_InitApplication return error: %i !\n", GSM_NOT_ALLOWED);
        return GSM_NOT_ALLOWED;
    }
    if constexpr (build::threads) {
        if (!queue_push(text ? text : "")) {
            printfc("\nGSM error: SMS queue full - message dropped: %s", text ? text : "");
            log_not_sent_all("SMS queue full");
            return GSM_QUEUE_FULL;
        }
        return GSM_QUEUED;
    } else {
        // Another send still running (never in trelone, kept for safety): bounded wait.
        for (int i = 0; i < 20 && GSM_Blocking.load(std::memory_order_acquire); ++i) pause_ms(250);
        return GSMModem_Timer(text ? text : "");
    }
}

int GsmWaitForQueued() {
    unsigned waits = 0;
    std::size_t messages = 0;
    if (!queue_pending(&waits, &messages)) return GSM_WAIT_NONE;
    printfc("\n\rWaiting up to %u ms for %zu SMS", waits, messages);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(waits);
    while (true) {
        if (!queue_pending(&waits, &messages)) return GSM_WAIT_SENT;
        if (stop_requested()) return GSM_WAIT_STOPPED;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            // Said now: the host may go down before the stop could name the recipients.
            char line[96];
            std::snprintf(line, sizeof line, "SMS not sent before the shutdown: %zu waiting for the GSM modem", messages);
            printfc("\n\r%s", line);
            gsm_log(line);
            return GSM_WAIT_TIME_UP;
        }
        // The main loop's bookkeeping goes on about once a second meanwhile.
        main_cycle_begin(static_cast<std::uint32_t>(trv_wall_seconds()));
        pollfd p[2] = {{g_done_fd, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
        (void)::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (p[0].revents & POLLIN) {
            std::uint64_t v = 0;
            (void)!::read(g_done_fd, &v, sizeof v);
        }
        CheckThreads();
        DaemonCommTimer();
    }
}

void GsmCheckSettings() {
    static bool checked = false;
    if (INI.SmsCfg.Allowed == 0 || checked) return;
    checked = true;
    GsmNumber n{};
    char text[40];
    if (gsm_number(INI.SmsCfg.SMSCentre, sizeof INI.SmsCfg.SMSCentre, &n) == GSM_NUMBER_BAD) {
        bytes::text_get(text, sizeof text, INI.SmsCfg.SMSCentre, sizeof INI.SmsCfg.SMSCentre);
        StartupProblem("[SMSConfig] SMSCentre \"%s\" is not a phone number: no SMS can be sent", text);
        char line[96];
        std::snprintf(line, sizeof line, "SMS centre [%s] is not a phone number: no SMS sent", text);
        gsm_log(line);
    }
    constexpr std::size_t kSlots = sizeof INI.Sms / sizeof INI.Sms[0];
    for (std::size_t i = 0; i < kSlots; ++i) {
        const SmsRecipient& r = INI.Sms[i];
        if (r.Name[0] == 0) continue;
        const int k = gsm_number(r.TelNumber, sizeof r.TelNumber, &n);
        if (k == GSM_NUMBER_OK) continue;
        char name[sizeof r.Name + 1];
        bytes::text_get(name, sizeof name, r.Name, sizeof r.Name);
        bytes::text_get(text, sizeof text, r.TelNumber, sizeof r.TelNumber);
        const char* why = k == GSM_NUMBER_EMPTY ? "has no number" : "is not a phone number";
        StartupProblem("[SMS_%02zu] \"%s\": TelNumber \"%s\" %s: this recipient gets no SMS", i, name, text,
                       k == GSM_NUMBER_EMPTY ? "is empty" : why);
        char line[160];
        std::snprintf(line, sizeof line, "SMS recipient %s [%s] %s: gets no SMS", name, text, why);
        gsm_log(line);
    }
}

void GsmCloseComm() {
    gsm_queue_clear();
    GSM_CloseApplication();
}

std::size_t gsm_queue_length() {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    return g_queue_count;
}

void gsm_queue_clear() {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    if (g_queue_count) printfc("\n GSM Modem communication: %zu SMS not sent at the stop", g_queue_count);
    // Each message still queued is lost: every recipient of it gets a line.
    for (std::size_t k = 0; k < g_queue_count; ++k) log_not_sent_all("still queued at the stop");
    g_queue_head = g_queue_count = 0;
}
