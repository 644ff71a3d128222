// Fuzzes what the configuration program reads and writes: a group event profile
// record (decoded, cleaned, checked, and for a sound record encoded back to the same
// record) and a text written by the configuration writer and read back by the reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/bytes.h"
#include "foundation/ini_keys.h"
#include "foundation/ini_reader.h"
#include "mervask/group_profile.h"
#include "mervask/ini_writer.h"

namespace {

void profile_record(const std::uint8_t* data, std::size_t size) {
    unsigned char rec[ProfileRecordSize] = {};
    std::memcpy(rec, data, size < sizeof rec ? size : sizeof rec);
    GroupEventRecord e;
    DecodeProfileRecord(rec, e);
    CleanProfileRecord(e);
    if (!ProfileRecordFault(e).empty()) return;
    unsigned char again[ProfileRecordSize];
    EncodeProfileRecord(e, again);
    GroupEventRecord back;
    DecodeProfileRecord(again, back);
    if (!(back == e)) std::abort();
}

// The text as the reader gives it back: control bytes as blanks, no leading quote.
std::string carried(std::string_view v) {
    std::string t;
    for (char c : v) t += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    std::size_t lead = t.find_first_not_of('"');
    return lead == std::string::npos ? std::string() : t.substr(lead);
}

void text_round_trip(const std::uint8_t* data, std::size_t size) {
    auto rec = std::make_unique<IniRecord>();
    std::memset(rec.get(), 0, sizeof *rec);
    JobRecord& j = rec->Jobs[0];
    bytes::text_put(j.File, sizeof j.File, std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string want = carried(bytes::text_view(j.File, sizeof j.File));
    const std::string text = JobsIniText(rec->Jobs);
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) return;
    auto back = std::make_unique<IniRecord>();
    std::memset(back.get(), 0, sizeof *back);
    EncodeINIStream(IniKindJobs, f, *back);
    std::fclose(f);
    if (bytes::text_view(back->Jobs[0].File, sizeof back->Jobs[0].File) != want) std::abort();
    if (back->Jobs[0].Execute != 0 || back->Jobs[1].Execute != 0) std::abort();  // nothing injected
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    profile_record(data, size);
    text_round_trip(data, size);
    return 0;
}
