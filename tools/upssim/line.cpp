// Request recognition and dispatch of the simulated line (see line.h). Frame rules are
// the units' side of the wire format; must never call into the daemon's code.
#include "tools/upssim/line.h"

#include <algorithm>
#include <cstdio>

namespace upssim {

namespace {

// Turns the received byte stream into request frames and answers them for the simulated units.
// Line::feed runs a small state machine whose state and partial frame last from one call to the
// next; a finished frame goes to torva_poll, torva_frame or quelm_frame. The handler finds the
// addressed unit, counts and logs the frame, and answers through reply unless the unit is silent.
// UPS-off and command frames are also kept as records, whether or not the unit answers. A TORVA
// restart time arrives in a frame of its own and waits in the unit for the UPS-off frame that uses
// it.
constexpr uint8_t STX = 0x02, ETX = 0x03;
constexpr size_t kMaxQuelm = 300;   // longer than any request; a runaway frame is dropped
constexpr int64_t kGapMs = 1000;    // a pause this long abandons a partial frame

std::string restart_text(int r) { return r < 0 ? "none" : std::to_string(r); }

// A command is matched on its two letters and its whole data text, since the data can select the
// action: CA with "1" is code 7, with "0" code 8. torva_frame uses the same numbering for its
// frame codes.
struct QuelmCommand {
    const char* cmd;
    const char* data;
    int code;
};
constexpr QuelmCommand kQuelmCommands[] = {
    {"TG", "", 3},  {"TB", "005", 4}, {"TP", "", 5},  {"CD", "", 6},  {"CA", "1", 7},
    {"CA", "0", 8}, {"CB", "E", 9},   {"CB", "D", 10}, {"CB", "B", 11}, {"CB", "I", 12},
};

}  // namespace

// Ids must be unique on the line, addresses only among units on the same side of is_quelm, because
// find_addr searches one side alone. A TORVA and a QUELM unit may both have address 1. A refused
// unit leaves the list unchanged.
std::string Line::add_unit(const Unit& u) {
    for (const Unit& o : units) {
        if (o.id == u.id) return "unit id " + std::to_string(u.id) + " given twice";
        if (is_quelm(o.family) == is_quelm(u.family) && o.addr == u.addr)
            return "units " + std::to_string(o.id) + " and " + std::to_string(u.id) +
                   " share address " + std::to_string(u.addr);
    }
    units.push_back(u);
    return "";
}

// The pointer leads into the units vector, so it must not be kept across add_unit, which may
// reallocate it.
Unit* Line::unit(int id) {
    for (Unit& u : units)
        if (u.id == id) return &u;
    return nullptr;
}

Unit* Line::find_addr(bool quelm, int addr) {
    for (Unit& u : units)
        if (is_quelm(u.family) == quelm && u.addr == addr) return &u;
    return nullptr;
}

std::tm Line::now_tm() const {
    if (clock) return clock();
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Record numbers carry on from next_seq_ instead of restarting at 1. A pending TORVA restart time
// and a partly received frame also survive.
void Line::clear_counters() {
    counters = LineCounters{};
    records.clear();
    for (Unit& u : units) u.counters = UnitCounters{};
}

// Logs the collected stray bytes as one entry. feed calls it before starting a new frame, so the
// log keeps the order of the line, and again at the end of each call.
void Line::flush_junk() {
    if (junk_.empty()) return;
    counters.junk_bytes += static_cast<unsigned>(junk_.size());
    if (log) log("RX", junk_, "unrecognised");
    junk_.clear();
}

// Callers must test silent first: this counts and sends the answer without looking at that flag.
void Line::reply(Unit& u, const Bytes& b, const std::string& note) {
    u.counters.answers++;
    if (log) log("TX", b, "unit " + std::to_string(u.id) + " " + note);
    if (send) send(b, u.baud);
}

// The time stamp is the host's, even where clock gives the units another time.
void Line::add_record(Record r) {
    r.seq = next_seq_++;
    r.when = std::time(nullptr);
    records.push_back(std::move(r));
}

// Accepts pieces of any size, as rx_ and state_ carry a split frame over to the next call. A
// completed frame is handled, and its answer handed to send, before the next byte is looked at.
void Line::feed(const uint8_t* p, size_t n, int64_t now_ms) {
    // The pause is measured only when feed is called again, against the last call that brought
    // bytes. A gap of exactly 1000 ms keeps the partial frame; 1001 ms turns it into junk and the
    // new bytes are read from Idle.
    if (state_ != State::Idle && now_ms - last_ms_ > kGapMs) {
        junk_.insert(junk_.end(), rx_.begin(), rx_.end());
        rx_.clear();
        state_ = State::Idle;
    }
    if (n) last_ms_ = now_ms;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        counters.rx_bytes++;
        switch (state_) {
            case State::Idle:
                // The first byte alone decides the kind of frame: these two ranges are complete
                // one-byte polls, 0xB0..0xBF opens a five-byte frame, and STX one that runs to
                // ETX.
                if ((b >= 0xC0 && b <= 0xCF) || b >= 0xF0) {
                    flush_junk();
                    torva_poll(b);
                } else if (b >= 0xB0 && b <= 0xBF) {
                    flush_junk();
                    rx_.assign(1, b);
                    state_ = State::Torva5;
                } else if (b == STX) {
                    flush_junk();
                    rx_.assign(1, b);
                    state_ = State::Quelm;
                } else {
                    junk_.push_back(b);
                }
                break;
            case State::Torva5:
                // Length alone ends this frame, so a value byte such as 0x02 or 0xC1 starts
                // nothing new.
                rx_.push_back(b);
                if (rx_.size() == 5) {
                    state_ = State::Idle;
                    torva_frame();
                }
                break;
            case State::Quelm:
                rx_.push_back(b);
                if (b == ETX) {
                    state_ = State::Idle;
                    quelm_frame();
                } else if (rx_.size() >= kMaxQuelm) {
                    // The 300th byte may still be the closing ETX, as that test comes first; any
                    // other byte there makes the whole frame junk.
                    junk_.insert(junk_.end(), rx_.begin(), rx_.end());
                    rx_.clear();
                    state_ = State::Idle;
                }
                break;
        }
    }
    flush_junk();
}

void Line::torva_poll(uint8_t b) {
    counters.rx_frames++;
    Bytes frame{b};
    bool f0 = b >= 0xF0;
    // Both poll forms carry the address in the low four bits: 0xC3 and 0xF3 poll address 3.
    int addr = b - (f0 ? 0xF0 : 0xC0);
    Unit* u = find_addr(false, addr);
    if (!u) {
        counters.unaddressed++;
        if (log) log("RX", frame, "poll for address " + std::to_string(addr) + ": no unit");
        return;
    }
    u->counters.polls++;
    if (f0) u->counters.polls_f0++;
    if (log) log("RX", frame, "unit " + std::to_string(u->id) + " poll");
    if (u->silent) {
        u->counters.silent_drops++;
        return;
    }
    reply(*u, torva_status_answer(*u, b, now_tm()), "status answer");
}

void Line::torva_frame() {
    counters.rx_frames++;
    Bytes f = rx_;
    rx_.clear();
    static const uint8_t kExtPoll[5] = {0xB0, 0x67, 0x01, 0x00, 0x18};
    // Compared before the address is read, since the leading 0xB0 would otherwise select address 0
    // and send the poll down the command path.
    if (std::equal(f.begin(), f.end(), kExtPoll)) {
        // The extended poll names no address: the first unit that polls this way answers.
        Unit* u = nullptr;
        for (Unit& c : units)
            if (c.family == Family::Torva && torva_variant(c) == 2) {
                u = &c;
                break;
            }
        if (!u) {
            counters.unaddressed++;
            if (log) log("RX", f, "extended poll: no unit of variant 2");
            return;
        }
        u->counters.ext_polls++;
        if (log) log("RX", f, "unit " + std::to_string(u->id) + " extended poll");
        if (u->silent) {
            u->counters.silent_drops++;
            return;
        }
        reply(*u, torva_ext_answer(*u, now_tm()), "extended answer");
        return;
    }
    int addr = f[0] - 0xB0;
    Unit* u = find_addr(false, addr);
    if (!u) {
        counters.unaddressed++;
        if (log) log("RX", f, "frame for address " + std::to_string(addr) + ": no unit");
        return;
    }
    std::string who = "unit " + std::to_string(u->id) + " ";
    // A bad sum is met with silence, where quelm_frame would send a NAK.
    if (f[4] != torva_cmd_sum(f.data())) {
        u->counters.bad_check_rx++;
        if (log) log("RX", f, who + "bad sum");
        return;
    }
    // Low byte first: 0x2C 0x01 gives 300. The range is 0..65535, so a value can't be mistaken for
    // the -1 that means unset.
    int value = f[2] | (f[3] << 8);
    Record r;
    r.unit = u->id;
    r.family = u->family;
    r.frame = f;
    std::string note;
    // Restart and delay come in separate frames. 0x02 with 10 and then 0x01 with 60 give one
    // record, delay=60 restart=10; 0x01 clears the stored time, so a second one has no restart.
    // 0x06 discards a stored time unused.
    switch (f[1]) {
        case 0x06:
            r.kind = RecordKind::UpsOff;
            r.delay = value;
            u->pending_restart = -1;
            note = "ups off delay=" + std::to_string(value) + " restart=none";
            break;
        case 0x02:
            u->pending_restart = value;
            note = "restart time " + std::to_string(value);
            break;
        case 0x01:
            r.kind = RecordKind::UpsOff;
            r.delay = value;
            r.restart = u->pending_restart;
            u->pending_restart = -1;
            note = "ups off delay=" + std::to_string(value) + " restart=" + restart_text(r.restart);
            break;
        case 0x04: r.kind = RecordKind::Command; r.command = 4; break;
        case 0x05: r.kind = RecordKind::Command; r.command = 6; break;
        case 0x03: r.kind = RecordKind::Command; r.command = 11; break;
        default:
            u->counters.unknown_rx++;
            if (log) log("RX", f, who + "unknown frame code");
            return;
    }
    u->counters.command_frames++;
    if (r.kind == RecordKind::Command) {
        char t[8];
        std::snprintf(t, sizeof t, "0x%02X", f[1]);
        r.text = t;
        note = "command " + std::to_string(r.command) + " (" + r.text + ")";
    }
    if (log) log("RX", f, who + note);
    // A restart-time frame leaves both fields at -1 and makes no record, though it is acknowledged
    // like the others. Recording comes before the silent test so that a silent unit's commands
    // still show.
    if (r.delay >= 0 || r.command >= 0) add_record(std::move(r));
    if (u->silent) {
        u->counters.silent_drops++;
        return;
    }
    Bytes ack{kTorvaAck};
    reply(*u, ack, "acknowledge");
}

void Line::quelm_frame() {
    counters.rx_frames++;
    Bytes f = rx_;
    rx_.clear();
    size_t n = f.size();
    // Twelve bytes is a frame without data: STX, 0x20, address, two command letters, two length
    // characters, four check characters, ETX. The fixed offsets below rely on this minimum.
    if (n < 12 || f[1] != 0x20) {
        counters.malformed++;
        if (log) log("RX", f, "malformed QUELM frame");
        return;
    }
    // Address 0 travels as 0x21, so 0x23 means address 2.
    int addr = f[2] - 0x21;
    Unit* u = find_addr(true, addr);
    if (!u) {
        counters.unaddressed++;
        if (log) log("RX", f, "frame for address " + std::to_string(addr) + ": no unit");
        return;
    }
    std::string who = "unit " + std::to_string(u->id) + " ";
    char cmd[2] = {static_cast<char>(f[3]), static_cast<char>(f[4])};
    std::string cmds(cmd, 2);
    // Every refusal after the unit is known goes through here. silent wins over the NAK: nothing
    // is sent and naks doesn't rise.
    auto refuse = [&](const std::string& why) {
        if (log) log("RX", f, who + cmds + " " + why);
        if (u->silent) {
            u->counters.silent_drops++;
            return;
        }
        u->counters.naks++;
        reply(*u, quelm_nak(*u, cmd), "NAK");
    };
    uint32_t len = 0;
    // The stated length must fit the frame exactly, or the data and check offsets would be wrong:
    // TB with "005" has len 3 and n 15.
    if (!read_nibbles(&f[5], 2, len) || n != 12 + len) {
        counters.malformed++;
        u->counters.unknown_rx++;
        refuse("malformed (length)");
        return;
    }
    uint32_t got = 0;
    bool chars_ok = read_nibbles(&f[n - 5], 4, got);
    // Covers f[1] to the last data byte, leaving out STX, the four check characters and ETX. With
    // n 15 that is nine bytes, f[1] to f[9].
    uint16_t want = quelm_check(u->mode, &f[1], n - 6);
    bool good = chars_ok && got == want;
    // GI requests are always made with the byte sum; a raw GI may carry the CRC instead.
    if (cmds == "GI" && chars_ok)
        good = got == quelm_bytesum(&f[1], n - 6) || (u->mode == QuelmMode::Crc && got == want);
    if (!good) {
        u->counters.bad_check_rx++;
        refuse("bad check code");
        return;
    }
    std::string data(f.begin() + 7, f.begin() + 7 + len);
    Unit& un = *u;
    std::string answer;
    bool poll = true;
    if (cmds == "GI") { un.counters.gi++; answer = quelm_gi_data(un); }
    else if (cmds == "GN") { un.counters.gn++; answer = quelm_gn_data(un); }
    else if (cmds == "RS") { un.counters.rs++; answer = quelm_rs_data(un); }
    else if (cmds == "RE") { un.counters.re++; answer = quelm_re_data(un); }
    else if (cmds == "RC") { un.counters.rc++; answer = quelm_rc_data(un); }
    else poll = false;
    // Polls were counted above, so a refused or unanswered one still shows in its counter. They
    // make no record.
    if (poll) {
        if (un.nak) {
            refuse("(refusing)");
            return;
        }
        if (log) log("RX", f, who + cmds);
        if (un.silent) {
            un.counters.silent_drops++;
            return;
        }
        reply(un, quelm_answer(un, cmd, answer), cmds + " answer");
        return;
    }
    Record r;
    r.unit = un.id;
    r.family = un.family;
    r.frame = f;
    r.text = cmds + nibbles(2, len) + data;
    uint32_t d = 0, rs = 0;
    std::string note;
    // CS carries a delay, CR a delay and then a restart time, four characters each. A wrong length
    // or unreadable number falls through to the table, which holds neither command, and ends as
    // unknown.
    if (cmds == "CS" && len == 4 && read_nibbles(&f[7], 4, d)) {
        r.kind = RecordKind::UpsOff;
        r.delay = static_cast<int>(d);
        note = "ups off delay=" + std::to_string(d) + " restart=none";
    } else if (cmds == "CR" && len == 8 && read_nibbles(&f[7], 4, d) && read_nibbles(&f[11], 4, rs)) {
        r.kind = RecordKind::UpsOff;
        r.delay = static_cast<int>(d);
        r.restart = static_cast<int>(rs);
        note = "ups off delay=" + std::to_string(d) + " restart=" + std::to_string(rs);
    } else {
        for (const QuelmCommand& c : kQuelmCommands)
            if (cmds == c.cmd && data == c.data) {
                r.kind = RecordKind::Command;
                r.command = c.code;
                note = "command " + std::to_string(c.code) + " (" + r.text + ")";
                break;
            }
    }
    // Each match sets note, so an empty one means that nothing fitted.
    if (note.empty()) {
        un.counters.unknown_rx++;
        refuse("unknown command");
        return;
    }
    // Recorded whatever the unit then does with it: the record says what reached the line.
    un.counters.command_frames++;
    add_record(std::move(r));
    if (un.nak) {
        refuse(note + " (refusing)");
        return;
    }
    if (log) log("RX", f, who + note);
    if (un.silent) {
        un.counters.silent_drops++;
        return;
    }
    reply(un, quelm_answer(un, cmd, ""), "acknowledge");
}

}  // namespace upssim
