// gsmsim: a simulated GSM modem in PDU mode on a pseudo-terminal, written from the AT
// dialogue alone (AT, ATZ, AT+CSCA, AT+CMGF=0, AT+CMGS=n with its "> " prompt and the hex
// PDU up to Ctrl-Z). A test peer of the daemon: it links nothing of the project and logs
// every line it received, so a test checks what the daemon sent, not what it meant.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/peer_pty/peer_pty.h"

namespace {

const char kUsage[] =
    "usage: gsmsim [--link PATH] [--log PATH] [--error PREFIX]... [--error-once PREFIX]...\n"
    "              [--silent PREFIX]... [--no-prompt] [--no-prompt-once] [--confirm-delay MS]\n"
    "\n"
    "Answers as a GSM modem on a pseudo-terminal and prints the slave path on stdout.\n"
    "  --link PATH          symlink PATH to the slave pty\n"
    "  --log PATH           one line per event: 'LINE <command>', 'PDU <hex>' (received),\n"
    "                       'SENT <hex>' (confirmed), 'ESC',\n"
    "                       'OPEN' and 'CLOSE' (the other side opened or closed the line)\n"
    "  --error PREFIX       answer ERROR to every command starting with PREFIX\n"
    "  --error-once PREFIX  the same, the first time only\n"
    "  --silent PREFIX      answer nothing to commands starting with PREFIX\n"
    "  --no-prompt          never send the '> ' prompt after AT+CMGS (answer nothing)\n"
    "  --no-prompt-once     the first AT+CMGS only\n"
    "  --confirm-delay MS   confirm each PDU (+CMGS) only MS milliseconds after its\n"
    "                       Ctrl-Z, as a network does ('SENT <hex>' logged then)\n";

// What to do with commands that start with `prefix`. Rules are tried in the order of the command
// line and the first that applies decides.
struct Rule {
    std::string prefix;
    enum Kind { Error, ErrorOnce, Silent } kind;
    // Set by any match, but only ErrorOnce looks at it.
    bool used = false;
};

// The only thing the signal handler touches; the main loop looks at it once per pass and then
// leaves in the normal way, so the link gets removed.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

FILE* g_log = nullptr;
void log_line(const char* what, const std::string& text) {
    if (!g_log) return;
    std::fprintf(g_log, "%s%s%s\n", what, text.empty() ? "" : " ", text.c_str());
    // Flushed after each line, so a test that follows the file sees an event as soon as it
    // happens.
    std::fflush(g_log);
}

int g_master = -1;
void reply(const std::string& s) { peer_pty::write_all(g_master, s.data(), s.size()); }

// A command shorter than the prefix does not match, and an empty prefix matches every command.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Confirmations held back by --confirm-delay, in the order of their PDUs.
struct Pending {
    long long due;
    std::string pdu;
    std::string answer;
};

}  // namespace

int main(int argc, char** argv) {
    std::string link, log_path;
    std::vector<Rule> rules;
    bool no_prompt = false, no_prompt_once = false;
    long long confirm_delay_ms = 0;
    std::vector<Pending> pending;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Fetches the value of the option at hand and moves `i` past it, so the loop doesn't take
        // the value for an option. When the value is missing the program ends with status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--link") link = next();
        else if (a == "--log") log_path = next();
        else if (a == "--error") rules.push_back({next(), Rule::Error});
        else if (a == "--error-once") rules.push_back({next(), Rule::ErrorOnce});
        else if (a == "--silent") rules.push_back({next(), Rule::Silent});
        else if (a == "--no-prompt") no_prompt = true;
        else if (a == "--no-prompt-once") no_prompt_once = true;
        else if (a == "--confirm-delay") confirm_delay_ms = std::atoll(next().c_str());
        else {
            std::fputs(kUsage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    // Opened for appending, so a simulator restarted on the same path adds to the earlier log.
    if (!log_path.empty() && !(g_log = std::fopen(log_path.c_str(), "a"))) {
        std::perror("gsmsim: log");
        return 1;
    }
    std::string slave;
    g_master = peer_pty::open_master("gsmsim", link, &slave);
    if (g_master < 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Printed once the pty is open and the signal handlers are set, so whoever waits for this line
    // can use the path, or stop the program, at once. Without the flush it would stay in the
    // buffer when stdout is a pipe.
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);

    bool open_now = false;
    bool in_pdu = false;
    int ref = 0;
    std::string line;
    while (!g_stop) {
        // All entries get the same delay, so the front one is due first and the loop may stop at
        // the first that is not. With a delay of 200, PDUs ended at 1000 and 1050 are due at 1200
        // and 1250; at 1210 only the first goes out.
        while (!pending.empty() && pending.front().due <= now_ms()) {
            log_line("SENT", pending.front().pdu);
            reply(pending.front().answer);
            pending.erase(pending.begin());
        }
        char buf[512];
        bool changed = false;
        const size_t n = peer_pty::read_master(g_master, 50, &open_now, &changed, buf, sizeof buf);
        if (changed) {
            if (!open_now) pending.clear();  // nobody left to confirm to
            log_line(open_now ? "OPEN" : "CLOSE", "");
            // Opening and closing both drop a half-received command or PDU, so the next program
            // starts in command mode. The message reference keeps counting.
            line.clear();
            in_pdu = false;
        }
        for (size_t k = 0; k < n; ++k) {
            const char c = buf[k];
            // Within a PDU only Ctrl-Z and ESC are special; line ends are kept as part of the
            // text. The length given with AT+CMGS does not end it.
            if (in_pdu) {
                if (c == 0x1A) {
                    log_line("PDU", line);
                    // The reference is drawn at the Ctrl-Z, not when the confirmation is sent, so
                    // the numbers follow the order of the PDUs. The first is 1.
                    const std::string answer = "\r\n+CMGS: " + std::to_string(++ref) + "\r\n\r\nOK\r\n";
                    if (confirm_delay_ms > 0) {
                        pending.push_back({now_ms() + confirm_delay_ms, line, answer});
                    } else {
                        log_line("SENT", line);
                        reply(answer);
                    }
                    line.clear();
                    in_pdu = false;
                } else if (c == 0x1B) {
                    // ESC gives up the PDU: what had arrived is logged, the modem is back in
                    // command mode and nothing is confirmed.
                    log_line("ESC", line);
                    line.clear();
                    in_pdu = false;
                    reply("\r\nOK\r\n");
                } else {
                    line += c;
                }
                continue;
            }
            // Outside a PDU, ESC throws away the command typed so far and gets no answer.
            if (c == 0x1B) {
                log_line("ESC", "");
                line.clear();
                continue;
            }
            if (c != '\r' && c != '\n') {
                line += c;
                continue;
            }
            // For "AT\r\n" the CR completes the command and the LF finds an empty line, which is
            // skipped here rather than answered a second time.
            if (line.empty()) continue;
            const std::string cmd = line;
            line.clear();
            log_line("LINE", cmd);
            const Rule* hit = nullptr;
            for (Rule& ru : rules) {
                // A spent ErrorOnce rule is passed over, so a later one can apply: --error-once
                // AT+CMGS --silent AT+CMGS answers ERROR the first time and nothing afterwards.
                if (!starts_with(cmd, ru.prefix) || (ru.kind == Rule::ErrorOnce && ru.used)) continue;
                ru.used = true;
                hit = &ru;
                break;
            }
            if (hit && hit->kind == Rule::Silent) continue;
            if (hit) {
                reply("\r\nERROR\r\n");
                continue;
            }
            if (starts_with(cmd, "AT+CMGS=")) {
                // Without the prompt `in_pdu` stays false, so whatever the other side sends next
                // is read as commands.
                if (no_prompt) continue;
                if (no_prompt_once) {
                    no_prompt_once = false;
                    continue;
                }
                in_pdu = true;
                reply("\r\n> ");
                continue;
            }
            if (starts_with(cmd, "AT")) reply("\r\nOK\r\n");
            else reply("\r\nERROR\r\n");
        }
    }
    // Confirmations still held back at this point are neither sent nor logged as SENT.
    if (!link.empty()) unlink(link.c_str());
    return 0;
}
