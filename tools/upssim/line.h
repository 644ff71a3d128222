// The shared serial line of the simulator: splits the received byte stream into request
// frames, hands each to the unit it addresses, records UPS-off and UPS-command frames and
// queues the answers. No I/O of its own: bytes come in through feed(), answers and log
// lines leave through callbacks.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tools/upssim/answers.h"
#include "tools/upssim/unit.h"

namespace upssim {

enum class RecordKind : uint8_t { UpsOff, Command };

// One UPS-off or UPS-command request seen on the line.
struct Record {
    unsigned seq = 0;
    RecordKind kind = RecordKind::UpsOff;
    int unit = -1;          // unit id
    Family family = Family::Torva;
    int delay = -1;         // UPS off: seconds
    int restart = -1;       // UPS off: minutes, -1 = no restart
    int command = -1;       // command code (3..12), -1 for UPS off
    std::string text;       // QUELM command text ("TB03005"), TORVA frame code ("0x04")
    Bytes frame;            // the frame as received
    std::time_t when = 0;
};

struct LineCounters {
    unsigned rx_bytes = 0;
    unsigned rx_frames = 0;    // recognised request frames
    unsigned junk_bytes = 0;   // bytes that started no frame
    unsigned unaddressed = 0;  // frames for an address no unit has
    unsigned malformed = 0;    // QUELM frames whose layout is broken
};

class Line {
public:
    using SendFn = std::function<void(const Bytes&, int baud)>;
    using LogFn = std::function<void(const char* dir, const Bytes&, const std::string& note)>;
    using ClockFn = std::function<std::tm()>;

    // Adds a unit; "" or an error (duplicate id, or address already used in its family).
    std::string add_unit(const Unit& u);
    Unit* unit(int id);

    // Bytes as read from the line; now_ms is a monotonic time used to drop a partial
    // frame after a pause of more than 1 s.
    void feed(const uint8_t* p, size_t n, int64_t now_ms);

    void clear_counters();  // counters of the line and every unit, and the records

    std::vector<Unit> units;
    std::vector<Record> records;
    LineCounters counters;
    SendFn send;    // answer bytes and the answering unit's baud rate
    LogFn log;      // every received frame ("RX") and sent frame ("TX") with a note
    ClockFn clock;  // the units' clock; local time when unset

private:
    enum class State : uint8_t { Idle, Torva5, Quelm };
    void flush_junk();
    void reply(Unit& u, const Bytes& b, const std::string& note);
    void torva_poll(uint8_t b);
    void torva_frame();
    void quelm_frame();
    void add_record(Record r);
    Unit* find_addr(bool quelm, int addr);
    std::tm now_tm() const;

    State state_ = State::Idle;
    Bytes rx_, junk_;
    int64_t last_ms_ = 0;
    unsigned next_seq_ = 1;
};

}  // namespace upssim
