// The cost of one status pass at full size: 16 units with sensors, 32 sensors, 10 groups
// of 8 members with 64 events of six conditions each (every condition holds, so every one
// is evaluated, the redundancy test included), measured in-process on the engine over a
// private shared block. Also counts the heap allocations made during the measured passes
// (there should be none). Measures and reports only.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "trelvane/device_setup.h"
#include "trelvane/status_test.h"

namespace {

std::atomic<long> g_allocations{0};
std::atomic<bool> g_counting{false};

int no_shutdown(int) { return 0; }

void configure() {
    INI = IniRecord{};
    INI.System.EventLog = 0;
    INI.System.EnabledGroups = 1;
    INI.Network.Port = 0;  // a private block
    for (int d = 0; d < MaxUps; ++d) {
        UpsRecord& u = INI.Ups[d];
        bytes::text_put(u.Name, sizeof u.Name, "unit-" + std::to_string(d));
        bytes::text_put(u.Type, sizeof u.Type, "TORVA-2-3000");
        u.Connection = 2;  // counted, never polled: only this program writes the records
        u.HaveSensor = 1;
    }
    for (int s = 0; s < MaxSensors; ++s) {
        SensorRecord& r = INI.Sensors[s];
        bytes::text_put(r.Name, sizeof r.Name, "sensor-" + std::to_string(s));
        r.IndexUPS = static_cast<std::uint8_t>(s % MaxUps);
        r.IndexSensor = static_cast<std::uint8_t>(1 + s / MaxUps);
        r.SensorType = static_cast<std::uint8_t>(s % 3 == 2 ? 2 : 1);
        r.TempThrUp = 550;
        r.TempThrDown = 300;
        r.HumThrUp = 80;
        r.HumThrDown = 20;
        r.DgOutputEnableUps = 1;
    }
    // Conditions that all hold: no member overloaded, on bypass, ... (exactly 0 of them),
    // and no redundancy overload at levels 1 and 2.
    const std::uint16_t types[MaxGroupConditions] = {7, 9, 24, 11, 13, 24};
    const std::uint16_t prios[MaxGroupConditions] = {0, 0, 1, 0, 0, 2};
    for (int g = 0; g < MaxGroups; ++g) {
        GroupRecord& gr = INI.Groups[g];
        bytes::text_put(gr.Name, sizeof gr.Name, "group-" + std::to_string(g));
        for (int k = 0; k < MaxGroupMembers; ++k) *GroupMemberPtr(gr, k) = static_cast<std::uint16_t>(1 + (g + k) % MaxUps);
        gr.AllowedBatteryShutdown = 1;
        gr.AllowedSystemShutdown = 1;
        gr.BatteryRuntimeShutdown = 5;
        gr.SystemShutdownDelay = 10;
        gr.RedundancyLevel = 1;
        for (GroupEventRecord& e : gr.Events) {
            std::uint16_t* t[] = {&e.Type1, &e.Type2, &e.Type3, &e.Type4, &e.Type5, &e.Type6};
            std::uint16_t* p[] = {&e.Priority1, &e.Priority2, &e.Priority3, &e.Priority4, &e.Priority5, &e.Priority6};
            for (int c = 0; c < MaxGroupConditions; ++c) {
                *t[c] = types[c];
                *p[c] = prios[c];
            }
        }
    }
}

void fill_records() {
    for (int d = 0; d < MaxUps; ++d) {
        DeviceRecord& r = *SM_DEV[d];
        r.status_word = 0;
        r.runtime_min = 30;
        r.dd.nominal_va = 10;
        for (int ph = 0; ph < 3; ++ph) r.dd.out_load[ph] = 20;
        for (int n = 0; n < SENSOR_COUNT; ++n) {
            SensorEntry& e = r.dd.sensors[n];
            e.state = 0;
            e.aux = 0x02 | 40;  // humidity 42 %, input closed
            sensor_set_temp(e, 215);
        }
    }
}

}  // namespace

void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int passes = smoke ? 200 : 20000;

    char templ[] = "/tmp/trv_bench_pass_XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::snprintf(ProgramDir, sizeof ProgramDir, "%s/", templ);
    configure();
    if (AllocText() != 0 || alloc_SM(2) != 0) {
        std::fprintf(stderr, "no shared block\n");
        return 1;
    }
    SetShutdownProcedure(no_shutdown);
    FillShared();
    fill_records();

    std::uint32_t now = 1'700'000'000u;
    for (int i = 0; i < 50; ++i) MainUPSStatusTest(++now);  // warm up: events settle

    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(passes));
    g_counting = true;
    for (int i = 0; i < passes; ++i) {
        const double t0 = bench::now_s();
        MainUPSStatusTest(++now);
        us.push_back((bench::now_s() - t0) * 1e6);
    }
    g_counting = false;

    const double p50 = bench::median(us), p99 = bench::percentile(us, 99), top = bench::maximum(us);
    bench::row("status pass, full size: median", p50, -1, " us", "< 1000 us", p50 < 1000 ? 1 : 0, 1);
    bench::row("status pass, full size: p99", p99, -1, " us", "< 1000 us", p99 < 1000 ? 1 : 0, 1);
    bench::row("status pass, full size: max", top, -1, " us", "-", -1, 1);
    bench::row("status pass: heap allocations", static_cast<double>(g_allocations.load()), -1, "", "0",
               g_allocations.load() == 0 ? 1 : 0, 0);
    bench::note("status pass: 16 units, 32 sensors, 10 groups x 64 events x 6 conditions, " + std::to_string(passes) +
                " passes");

    clear_SM();
    FreeText();
    std::filesystem::remove_all(templ);
    return 0;
}
