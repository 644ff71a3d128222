// Consistent copies of a unit's record. Every writer of a record's measured data (the
// decoders' commit, the engines' link state, the status-word rebuild, a network unit's
// stored reply) holds RecordWrite for the record while it writes; in-daemon readers copy
// under the same lock; a reader in another process (the viewer) uses the record's
// sequence count, odd while a write is under way, and retries a torn copy.
#pragma once
#include <cstdint>

struct DeviceRecord;

class RecordWrite {
public:
    explicit RecordWrite(DeviceRecord& rec);
    ~RecordWrite();
    RecordWrite(const RecordWrite&) = delete;
    RecordWrite& operator=(const RecordWrite&) = delete;

private:
    DeviceRecord* rec_;
    bool counts_;  // the outermost write of this record in this thread
};

// The record lock for a reader of a few fields that writers change together (the flag
// byte and firmware id of a UPS off's restart rule), whatever the slot's settings (an
// unnamed slot too). Counts no write.
class RecordRead {
public:
    explicit RecordRead(const DeviceRecord& rec);
    ~RecordRead();
    RecordRead(const RecordRead&) = delete;
    RecordRead& operator=(const RecordRead&) = delete;
};

// The one call for every in-daemon reader (GET_DEVDATA, GET_STATUS, browse, pages): a
// consistent copy of slot's record with the daemon's own settings laid over the shown
// ones. False (out untouched) when the slot is unused or absent.
bool unit_record_copy(int slot, DeviceRecord& out);

// A copy of a record that another process writes, retried while the sequence count shows
// a write under way or moved during the copy. False when no clean copy came in `tries`
// attempts (out then holds the last, possibly torn, one).
bool record_copy_consistent(const DeviceRecord& shared, DeviceRecord& out, int tries = 1000);

// The sequence count as a reader sees it.
std::uint32_t record_seq_of(const DeviceRecord& rec);
