// One simulated UPS unit: its fixed identity (family, address, protocol options), its
// changeable state and its counters. Plain data; must never do I/O.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "tools/upssim/checks.h"

namespace upssim {

enum class Family : uint8_t { Torva = 14, Quelm21 = 21, Quelm30 = 30 };

inline bool is_quelm(Family f) { return f != Family::Torva; }
const char* family_name(Family f);  // "torva", "quelm21", "quelm30"

// What a unit received and sent, for the test that drives it.
struct UnitCounters {
    unsigned polls = 0;       // TORVA 0xC0+A or 0xF0+A
    unsigned polls_f0 = 0;    // of which in the 0xF0+A form
    unsigned ext_polls = 0;   // TORVA B0 67 01 00 18
    unsigned gi = 0, gn = 0, rs = 0, re = 0, rc = 0;  // QUELM requests
    unsigned command_frames = 0;  // UPS-off, restart and command frames
    unsigned answers = 0;         // frames sent (NAKs included)
    unsigned naks = 0;            // QUELM refusals sent
    unsigned bad_check_rx = 0;    // requests whose check code was wrong
    unsigned unknown_rx = 0;      // addressed to this unit but not understood
    unsigned silent_drops = 0;    // requests ignored while silent
};

struct Unit {
    // Identity, fixed at start.
    int id = 0;  // the number control commands use
    Family family = Family::Torva;
    int addr = 0;     // serial address: TORVA 0..15, QUELM 0..222 (byte 0x21 + addr)
    int baud = 2400;  // for the model text and output pacing
    QuelmMode mode = QuelmMode::Sum;
    int phases = 1;   // QUELM protocol character 0: '1'..'4'

    // Behaviour switches.
    bool silent = false;
    bool badcheck = false;
    bool nak = false;  // QUELM: refuse every request

    // TORVA identity: model code (bytes 2..3), firmware (4..5), byte 100 (bit 0 selects the
    // extended poll once code % 10 >= 4; it is a character of the identification text).
    int code = 103;
    int fw_num = 1234;
    uint8_t id_byte100 = '0';

    // QUELM identity (GI): two texts, firmware id, the other protocol characters.
    std::string id1, id2, fw_text = "QDF100";
    char layout_class = '1';
    char proto7 = '0';

    // State. Voltages, currents and frequencies in tenths; -1 runtime = no reading.
    int capacity = 100;  // %
    int runtime = 30;    // minutes
    int load[3] = {25, 0, 0};
    int in_v[3] = {2300, 0, 0}, out_v[3] = {2300, 0, 0}, byp_v[3] = {2300, 0, 0};
    int in_i[3] = {40, 0, 0}, out_i[3] = {109, 0, 0};
    int in_f = 500, out_f = 500, byp_f = 500;
    int batt_v = 2400;
    int batt_i = 0;
    int temp = 25;

    // Nominal values (QUELM GN; TORVA uses ah at bytes 74..75).
    int va = 10000, watts = 8000, nom_batt_v = 240, ah = 9, rating = 230, rating10 = 0;

    // Status bits. TORVA: answer bytes 19..34 (status 19..30, alarm word 31, alarm 32..34).
    // QUELM: the nibble values of the RS status characters (5 used by family 21, 12 by 30).
    uint8_t torva_status[16] = {};
    uint8_t quelm_status[12] = {};
    uint8_t quelm_rc[22] = {};           // RC answer bytes
    int sts_field[6] = {0, 0, 0, 0, 0, 0};  // family 30: 282, 284, 286, 296, 332, 334
    std::map<int, uint8_t> torva_raw;   // answer byte overrides (offset -> value)

    int pending_restart = -1;  // TORVA restart frame seen, waiting for its off frame
    UnitCounters counters;
};

// The model text a configuration names for this unit ([UPS_NN] Type): family prefix,
// sixth character ('3' only for the transfer switch), baud character, then "-UPSSIM".
std::string model_text(const Unit& u);

// TORVA poll variant the daemon derives from an answer of this unit.
int torva_variant(const Unit& u);
// Sets code and byte 100 so that the daemon derives variant v (0, 1 or 2).
void set_torva_variant(Unit& u, int v);

// Fills family defaults (model code, phases, texts) after the options were parsed.
void finish_defaults(Unit& u);

// Parses "ID:FAMILY[:OPTION]..." (see the README). Returns "" or an error text.
std::string parse_unit_spec(const std::string& desc, Unit& out);

}  // namespace upssim
