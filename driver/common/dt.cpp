// The health data table's typed queries and the kdt node.
#include "driver/common/dt.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "driver/common/asmdata.h"
#include "driver/common/cru.h"
#include "driver/common/nodes.h"
#include "driver/common/osc.h"
#include "driver/include/vqxhealth_ioctl.h"
#include "driver/linux/kasmw.h"

namespace vqxasm {

namespace {

// Where a kind of record lies in the table: the offset of the first record, the distance from one
// to the next, and how many there are.
struct Section {
  std::size_t records, size, count;
};
constexpr Section kPower{kDtPowerRecords, kDtPowerRecordSize, kDtPowerCount};
constexpr Section kTemp{kDtTempRecords, kDtTempRecordSize, kDtTempCount};
constexpr Section kFan{kDtFanRecords, kDtFanRecordSize, kDtFanCount};
constexpr Section kIndc{kDtIndcRecords, kDtIndcRecordSize, kDtIndcCount};
constexpr Section kVrm{kDtVrmRecords, kDtVrmRecordSize, kDtVrmCount};
constexpr Section kNvram{kDtNvramRecords, kDtNvramRecordSize, 2};
constexpr Section kEcc{kDtEccRecord, 16, 1};
constexpr Section kAsr{kDtAsrRecord, 15, 1};
constexpr std::uint8_t kCruProcessorInfo = 5;  // the CRU function of processor information

void debug(const char* text) {
  if (pInstanceData != nullptr && (pInstanceData->options & kOptDebug) != 0) kasmw_printf(kPrintDebug, "%s", text);
}

// The reply: natural size, then min(requested, natural, capacity - 2) bytes.
void DtCopyInfo(const std::uint8_t* request, std::uint8_t* reply, std::size_t capacity, std::size_t natural,
                const std::uint8_t* source) {
  // The reply's first two bytes give the natural size, not the copied one, so a caller can see
  // that it asked for too little: 5 requested of 13 gives a header of 13 and 5 bytes of data. The
  // capacity must be at least 2 or the subtraction below wraps; DtAcquireBuffer refuses less.
  const std::size_t requested = static_cast<std::size_t>(request[2] | request[3] << 8);
  std::size_t n = requested < natural ? requested : natural;
  if (n > capacity - 2) n = capacity - 2;
  reply[0] = static_cast<std::uint8_t>(natural);
  reply[1] = static_cast<std::uint8_t>(natural >> 8);
  std::memcpy(reply + 2, source, n);
}

// Position lookup: the ID as a 1-based position (0 gives 0).
int position(std::uint8_t id, std::size_t count) {
  // IDs 0 and 1 both mean the first record. With a count of 4, ID 4 gives index 3 and ID 5 gives
  // -1.
  const int index = id == 0 ? 0 : id - 1;
  return static_cast<std::size_t>(index) < count ? index : -1;
}

}  // namespace

// Finds a record's index by the ID in its byte 5, the first match winning, and falls back to the
// ID as a position when no record carries it. With record IDs 7, 3 and 9, ID 3 gives index 1 by
// match, and ID 2 also gives index 1, by position. The result is -1 when neither works.
int DtVerifyId(const AsmData* data, std::size_t records, std::size_t record_size, std::size_t count, std::uint8_t id) {
  for (std::size_t i = 0; i < count; ++i)
    if (id != 0 && data->table.u8(records + i * record_size + 5) == id) return static_cast<int>(i);
  return position(id, count);
}

namespace {
// The highest ID of each section, put into its header.
template <class Put>
void fill_in_max_ids(const DataTable& t, Put put) {
  // Records without an ID hold 0 in byte 5 and so never raise the maximum; a section with no IDs
  // gets 0 in its header.
  auto highest = [&](const Section& s) {
    std::uint8_t m = 0;
    for (std::size_t i = 0; i < s.count; ++i) {
      const std::uint8_t id = t.u8(s.records + i * s.size + 5);
      if (id > m) m = id;
    }
    return m;
  };
  put(kDtPowerHeader + 4, highest(kPower));
  put(kDtTempHeader + 2, highest(kTemp));
  put(kDtFanHeader + 3, highest(kFan));
  put(kDtVrmHeader + 2, highest(kVrm));
  put(kDtNvramHeader + 2, highest(kNvram));
  put(kDtEccHeader + 2, t.u8(kDtEccRecord + 5));
  put(kDtAsrHeader + 2, t.u8(kDtAsrRecord + 5));
}
}  // namespace

// Stores the maxima straight into the table and takes no lock itself. DtAcquireBuffer runs the
// same scan with its own put8, which may keep the values out of the table.
void DtthunkFillInMaxIds(AsmData* data) {
  DataTable& t = data->table;
  fill_in_max_ids(t, [&](std::size_t at, std::uint8_t v) { t.set_u8(at, v); });
}

// Makes the ROM calls that a query of type 1503 or 1902 needs, so that DtAcquireBuffer can use the
// answers later without calling the ROM under the table's lock. For other types, and on bad input,
// the answer stays in its default state.
void DtCallRom(AsmData* data, const std::uint8_t* request, std::size_t request_size, DtRomAnswer* answer) {
  *answer = DtRomAnswer();
  if (data == nullptr || request == nullptr || request_size < 2) return;
  const DataTable& t = data->table;
  const std::uint16_t type = static_cast<std::uint16_t>(request[0] | request[1] << 8);
  const std::uint8_t id = request_size > 8 ? request[8] : 0;
  if (type == 1503) {
    // The indicator's CRU request (its record's configuration bit only).
    const int index = DtVerifyId(data, kIndc.records, kIndc.size, kIndc.count, id);
    if (index < 0) return;
    const std::size_t r = kIndc.records + static_cast<std::size_t>(index) * kIndc.size;
    CruRequest& cru = answer->cru;
    cru.kind = 3;
    cru.function = request_size > 10 ? request[10] : 0;
    cru.sub = request_size > 11 ? request[11] : 0;
    // Bit 7 of the record's byte 11 becomes the switch in arg[1] that makes CruSetRegisterValues
    // load EBX for kind 3.
    cru.arg[1] = (t.u8(r + 11) & 0x80) != 0 ? 1 : 0;
    // Event 4 keeps this request out of the LED bookkeeping. If the call fails, state and status
    // are not written and stay 0.
    CruSetState(&cru, data, 4, 0);
  } else if (type == 1902 && (data->cru_support & (1u << 9)) != 0) {
    // The processors' power data: sub-functions 1, 2 and 4.
    const std::uint8_t subs[3] = {1, 2, 4};
    for (int k = 0; k < 3; ++k) {
      CruRequest cru;
      cru.function = kCruProcessorInfo;
      cru.sub = subs[k];
      // Success is kept beside each value, so that DtAcquireBuffer can report 0 for a sub-function
      // that failed.
      answer->processor_ok[k] = CruGetProcessorInfo(&cru) != 0;
      answer->processor[k] = static_cast<std::uint32_t>(cru.arg[0] | cru.arg[1] << 8 | cru.arg[2] << 16) |
                             static_cast<std::uint32_t>(cru.arg[3]) << 24;
    }
  }
}

// Answers one query: the switch on the type fills work and natural, and DtCopyInfo then builds the
// reply. Returns 0 on success and 1 on failure, in which case the reply is left untouched. With
// write false the table is not changed, and values the query would have set are laid over the
// bytes it reads.
std::uint8_t DtAcquireBuffer(AsmData* data, const std::uint8_t* request, std::size_t request_size, std::uint8_t* reply,
                             std::size_t capacity, const DtRomAnswer* rom, bool write) {
  if (data == nullptr || request == nullptr || reply == nullptr || capacity < 2 || request_size < 2) {
    debug("IOCTL Failed due to bad IOCTL data\n");
    return 1;
  }
  DtRomAnswer own;
  if (rom == nullptr) {
    // A caller that passes no answer gets the ROM calls made here, under whatever lock it holds.
    DtCallRom(data, request, request_size, &own);
    rom = &own;
  }
  DataTable& t = data->table;
  // What a query sets in the table: written when the caller holds the
  // table's lock, else only seen in the reply (a reader past a stalled
  // change writes nothing).
  struct Put {
    std::size_t at;
    std::uint8_t value;
  } puts[16];
  // Puts beyond the 16 places would be dropped without notice. The largest user now is type 1902
  // with 4 + 4 + 1 = 9; the maximum IDs take 7.
  std::size_t put_count = 0;
  auto put8 = [&](std::size_t at, std::uint8_t v) {
    if (write)
      t.set_u8(at, v);
    else if (put_count < sizeof puts / sizeof puts[0])
      puts[put_count++] = {at, v};
  };
  // Stores the low byte first, each byte as a put of its own, so that a read covering only part of
  // the value still picks up the right bytes.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) put8(at + static_cast<std::size_t>(k), static_cast<std::uint8_t>(v >> (8 * k)));
  };
  auto max_ids = [&] { fill_in_max_ids(t, put8); };
  const std::uint16_t type = static_cast<std::uint16_t>(request[0] | request[1] << 8);
  const std::uint8_t id = request_size > 8 ? request[8] : 0, sub = request_size > 9 ? request[9] : 0;
  // Starts as zeros, so bytes that a case doesn't set are reported as 0. Nothing checks a read
  // against this size: a new case must fit in 400 bytes. The largest fixed reply is 382, for type
  // 1706.
  std::uint8_t work[400] = {};
  bool ok = true;
  std::size_t natural = 0;
  // Bytes from..from+n of record index of section s.
  auto read = [&](std::size_t at, std::size_t n) {
    t.read(at, work, n);
    // Pending puts replace what was read from the table, so a case must do its puts before its
    // read. A put at offset at + 3 ends up in work[3].
    for (std::size_t k = 0; k < put_count; ++k)
      if (puts[k].at >= at && puts[k].at < at + n) work[puts[k].at - at] = puts[k].value;
    natural = n;
  };
  auto record = [&](const Section& s, int index, std::size_t from, std::size_t n) {
    // Takes the -1 of a failed lookup and turns it into a failed query, so the cases can pass a
    // lookup's result on unchecked.
    if (index < 0) {
      ok = false;
      return;
    }
    read(s.records + static_cast<std::size_t>(index) * s.size + from, n);
  };
  auto bytes = [&](std::size_t at, std::size_t n) { read(at, n); };
  auto lookup = [&](const Section& s) { return DtVerifyId(data, s.records, s.size, s.count, id); };
  // A sub-block of a power-supply record, Index2 choosing it.
  auto power_block = [&](std::size_t at, std::size_t n, std::size_t blocks) {
    const int index = lookup(kPower);
    const int b = position(sub, blocks);
    // A sub of 0 is refused here, although position() would take it as the first block. For type
    // 152, sub 3 gives b = 2 and reads 9 bytes from 157 + 2 * 9 = 175 of the supply's record.
    if (index < 0 || b < 0 || sub == 0) {
      ok = false;
      return;
    }
    record(kPower, index, at + static_cast<std::size_t>(b) * n, n);
  };
  switch (type) {
    case 51: bytes(kDtHead, 3); break;
    case 52: bytes(kDtHead + 3, 11); break;
    // The maxima go in before the header is read, since the reply must already show them.
    case 151: max_ids(); bytes(kDtPowerHeader, 5); break;
    case 162: record(kPower, lookup(kPower), 0, 13); break;
    case 159: record(kPower, lookup(kPower), 13, 3); break;
    case 158: record(kPower, lookup(kPower), 16, 5); break;
    case 156:
      record(kPower, lookup(kPower), 21, 136);
      // Without this test a failed lookup would leave an index of -1 for the arrays below.
      if (ok) {
        // The supply's own part: the severity of its last event and its
        // status code; then the chassis part: the event log's chassis
        // information and name.
        const int index = lookup(kPower);
        work[17] = data->lunv[index].severity;
        work[22] = static_cast<std::uint8_t>(data->supply_status[index]);
        work[18] = 1;
        work[19] = 0;
        work[20] = 0;
        std::memset(work + 23, 0, 32);
      }
      break;
    case 152: power_block(157, 9, 4); break;
    case 153: power_block(193, 46, 4); break;
    case 154: power_block(377, 3, 4); break;
    case 155: power_block(389, 3, 2); break;
    case 251: max_ids(); bytes(kDtTempHeader, 3); break;
    case 256: record(kTemp, lookup(kTemp), 0, 13); break;
    case 253: record(kTemp, lookup(kTemp), 13, 4); break;
    case 254: record(kTemp, lookup(kTemp), 17, 6); break;
    // This reply is put together from single table bytes and the sensor's event record instead of
    // being copied from one stretch of the table.
    case 252: {
      const int index = lookup(kTemp);
      if (index < 0) {
        ok = false;
        break;
      }
      const std::size_t r = kTemp.records + static_cast<std::size_t>(index) * kTemp.size;
      natural = 48;
      work[0] = t.u8(r + 1) & 1;
      work[5] = data->records[kClassSensor][index].event_severity;
      work[6] = 1;                            // chassis information
      // A record without an ID is reported by its 1-based position: index 2 gives 3.
      work[9] = t.u8(r + 5) != 0 ? t.u8(r + 5) : static_cast<std::uint8_t>(index + 1);
      work[10] = t.u8(r + 7) & 0x1F;
      work[11] = t.u8(r + 19);
      work[44] = t.u8(r + 21);
      break;
    }
    case 351: max_ids(); bytes(kDtFanHeader, 4); break;
    case 356: record(kFan, lookup(kFan), 0, 13); break;
    case 353: record(kFan, lookup(kFan), 13, 11); break;
    case 352: {
      const int index = lookup(kFan);
      if (index < 0) {
        ok = false;
        break;
      }
      const std::size_t r = kFan.records + static_cast<std::size_t>(index) * kFan.size;
      natural = 47;
      work[0] = t.u8(r + 1) & 1;
      work[5] = data->records[kClassFan][index].event_severity;
      work[6] = 1;
      work[9] = t.u8(r + 5);
      work[10] = t.u8(r + 7) & 0x1F;
      work[43] = t.u8(r + 17);
      work[44] = t.u8(r + 19);
      // On the DT_QUERY path kasmc_wqm_fixup replaces this byte with a 0 or 1 taken from the fan's
      // status bits.
      work[45] = t.u8(r + 25);
      work[46] = t.u8(r + 27);
      break;
    }
    case 451: {
      bytes(kDtVrmHeader, 3);
      std::uint8_t seen[256] = {};
      std::uint8_t distinct = 0;
      for (std::size_t i = 0; i < kVrm.count; ++i) {
        const std::uint8_t v = t.u8(kVrm.records + i * kVrm.size + 5);
        // Records sharing an ID count once and records without one don't count: IDs 1, 1, 2 and 0
        // give 2. The count goes into the reply only, not into the table. It can't overflow, as
        // there are just 255 nonzero IDs.
        if (v != 0 && !seen[v]) {
          seen[v] = 1;
          ++distinct;
        }
      }
      work[0] = distinct;
      break;
    }
    case 453: record(kVrm, lookup(kVrm), 13, 6); break;
    case 456: {
      // Every VRM record of the requested ID, merged into one.
      natural = 13;
      bool first = true;
      for (std::size_t i = 0; i < kVrm.count; ++i) {
        const std::size_t r = kVrm.records + i * kVrm.size;
        // Only records that carry the ID match; there is no fallback to position here. If none
        // does, the query still succeeds with 13 zero bytes.
        if (t.u8(r + 5) != id) continue;
        std::uint8_t rec[13];
        t.read(r, rec, 13);
        if (first) {
          std::memcpy(work, rec, 13);
          first = false;
          continue;
        }
        work[0] |= rec[0];
        work[3] |= rec[3];
        work[4] |= rec[4];
        std::uint8_t b1 = work[1];
        // Bits 0 and 2 are set in the result if either record has them. Bit 1 is taken over only
        // from a record that also has bit 0: 0x01 merged with 0x07 gives 0x07, but merged with
        // 0x06 gives 0x05.
        b1 = static_cast<std::uint8_t>((b1 & ~0x05) | ((work[1] | rec[1]) & 0x05));
        if (rec[1] & 1) b1 |= (rec[1] | work[1]) & 0x02;
        work[1] = b1;
        const std::uint8_t n = (work[9] >> 1) & 0x1F;
        // Bits 1 to 5 hold a number that drops by one for each further record merged, but not
        // below 1. A byte of 0x06 holds 3 and becomes 0x04, which holds 2; the other bits are
        // kept.
        if (n > 1) work[9] = static_cast<std::uint8_t>((work[9] & ~0x3E) | ((n - 1) << 1));
      }
      break;
    }
    case 753: bytes(kDtNvramHeader, 3); break;
    case 755: record(kNvram, lookup(kNvram), 0, 13); break;
    case 754: record(kNvram, lookup(kNvram), 13, 7); break;
    case 756: {
      const int index = lookup(kNvram);
      if (index < 0) {
        ok = false;
        break;
      }
      const std::size_t r = kNvram.records + static_cast<std::size_t>(index) * kNvram.size;
      std::size_t n = t.u16(r + 21);
      // The length stored in the record is cut to what fits behind the 23 bytes in front of the
      // data, so the read can't run into the next record. The cut length is then written over the
      // copied one, so that the reply agrees with its own size.
      if (n > kNvram.size - 23) n = kNvram.size - 23;
      t.read(r + 20, work, n + 3);
      work[1] = static_cast<std::uint8_t>(n);
      work[2] = static_cast<std::uint8_t>(n >> 8);
      natural = n + 3;
      break;
    }
    case 1051: bytes(kDtPowerSwitchHeader, 2); break;
    case 1052: bytes(kDtPowerSwitchEntry, 10); break;
    case 1071: bytes(kDtFurtherHeader, 2); break;
    case 1072: bytes(kDtFurtherEntry, 9); break;
    case 1151: max_ids(); bytes(kDtEccHeader, 4); break;
    case 1153: record(kEcc, lookup(kEcc), 0, 13); break;
    case 1152: record(kEcc, lookup(kEcc), 13, 3); break;
    case 1251: max_ids(); bytes(kDtAsrHeader, 3); break;
    case 1253: record(kAsr, lookup(kAsr), 0, 13); break;
    case 1252: record(kAsr, lookup(kAsr), 13, 2); break;
    case 1351: bytes(kDtShaftRevision, 39); break;
    case 1500:
      // Only the section's header is returned, but the ID must still name an indicator.
      if (lookup(kIndc) < 0) ok = false;
      else bytes(kDtIndcHeader, 3);
      break;
    case 1502: record(kIndc, lookup(kIndc), 0, 13); break;
    case 1501: record(kIndc, lookup(kIndc), 13, 5); break;
    case 1503: {
      const int index = lookup(kIndc);
      if (index < 0) {
        ok = false;
        break;
      }
      // The CRU request was made before the lock (DtCallRom).
      const std::size_t r = kIndc.records + static_cast<std::size_t>(index) * kIndc.size;
      // The read below starts at byte 13, so the status at byte 17 appears in work[4] and the
      // state at byte 14 in work[1]. The state is taken only for sub-function 4, the one for which
      // CruSetState stores it.
      put8(r + 17, rom->cru.status);
      if (rom->cru.sub == 4) put8(r + 14, rom->cru.state);
      record(kIndc, index, 13, 5);
      break;
    }
    case 1700:
    case 1701: {
      natural = type == 1700 ? 100 : 24;
      std::memset(work, 0, natural);
      // These functions return 0 for success and write their answer into work. DtReadLock takes no
      // table lock for these types.
      if ((type == 1700 ? ResMemGetConfig(data, work) : ResMemGetStatus(data, work)) != 0) ok = false;
      break;
    }
    case 1702:
    case 1705:
    case 1706:
    case 1707: {
      natural = type == 1702 ? 152 : type == 1705 ? 60 : type == 1706 ? 382 : 56;
      std::memset(work, 0, natural);
      // The buffer carries the indexes in as well as the answer out, so they are set after the
      // clearing and before the call. Only types 1706 and 1707 use a second index, at byte 4.
      work[0] = id;
      if (type >= 1706) work[4] = sub;
      const std::uint8_t r = type == 1702   ? ResMemGetCartridgeConfig(data, work)
                             : type == 1705 ? ResMemGetCartridgeStatus(data, work)
                             : type == 1706 ? ResMemGetDimmConfig(data, work)
                                            : ResMemGetDimmStatus(data, work);
      if (r != 0) ok = false;
      break;
    }
    case 1901: bytes(kDtPowerMgmtHeader, 4); break;
    case 1902: {
      // There is one record, so only IDs 0 and 1 are accepted.
      const int index = position(id, 1);
      if (index < 0) {
        ok = false;
        break;
      }
      // The processors' power data the ROM gave before the lock (DtCallRom).
      const std::size_t r = kDtPowerMgmtRecords;
      // Sub-function 1 fills bytes 9 to 12, sub-function 2 bytes 5 to 8, and the low byte of
      // sub-function 4 goes to byte 3. All lie within the 13 bytes read afterwards.
      put32(r + 9, rom->processor_ok[0] ? rom->processor[0] : 0);
      put32(r + 5, rom->processor_ok[1] ? rom->processor[1] : 0);
      put8(r + 3, rom->processor_ok[2] ? static_cast<std::uint8_t>(rom->processor[2]) : 0);
      bytes(r, 13);
      break;
    }
    case 2001:
      put8(kDtSysFeatHeader + 2, 1);
      bytes(kDtSysFeatHeader, 4);
      break;
    case 2002: {
      // Four entries of 4 bytes, chosen by position alone: ID 3 reads at offset 8.
      const int index = position(id, 4);
      if (index < 0) ok = false;
      else bytes(kDtSysFeatEntries + static_cast<std::size_t>(index) * 4, 4);
      break;
    }
    default:
      ok = false;
      break;
  }
  if (!ok) {
    debug("IOCTL Failed due bad mgmtinfo data\n");
    return 1;
  }
  DtCopyInfo(request, reply, capacity, natural, work);
  return 0;
}

// Adjusts a finished reply for a few types; DT_QUERY runs it after DtAcquireBuffer has succeeded.
// Returns 0 also when there is nothing to adjust, and 1 makes the query fail.
std::uint8_t kasmc_wqm_fixup(AsmData* data, const std::uint8_t* request, std::size_t request_size, std::uint8_t* reply,
                             std::size_t reply_size) {
  if (request_size <= 1 || reply_size == 0 || data == nullptr || request == nullptr || reply == nullptr) return 0;
  const std::uint16_t type = static_cast<std::uint16_t>(request[0] | request[1] << 8);
  const std::uint8_t id = request_size > 8 ? request[8] : 0;
  // The data starts after the two size bytes, and n is the room left for it. Each write below
  // checks n first, because the caller may have asked for a short reply.
  std::uint8_t* d = reply + 2;
  const std::size_t n = reply_size > 2 ? reply_size - 2 : 0;
  DataTable& t = data->table;
  switch (type) {
    case DT_POWERSUPPLYPOWERDATA:
    case DT_POWERSUPPLYNUMBER: {
      const int index = DtVerifyId(data, kPower.records, kPower.size, 255, id);
      if (index < 0 || index > 4) {
        OSC_OutErr(kMsgWarning, type == DT_POWERSUPPLYPOWERDATA
                                    ? "(DT_POWERSUPPLYPOWERDATA) ucIndex > MGMT_MAX_POWER_SUPPLIES"
                                    : "(DT_POWERSUPPLYNUMBER) ucIndex > MGMT_MAX_POWER_SUPPLIES");
        return 1;
      }
      if (index < 4 && (t.u8(kPower.records + static_cast<std::size_t>(index) * kPower.size + 1) & 1) && n > 0) d[0] = 1;
      return 0;
    }
    case DT_TEMPERATURELM75DATA:
    case DT_TEMPERATURENUMBERS: {
      const int index = DtVerifyId(data, kTemp.records, kTemp.size, 255, id);
      if (index < 0 || index > 20) {
        OSC_OutErr(kMsgWarning, type == DT_TEMPERATURELM75DATA
                                    ? "(DT_TEMPERATURELM75DATA) ucIndex > MGMT_MAX_TERMAL_SENSORS"
                                    : "(DT_TEMPERATURENUMBERS) ucIndex > MGMT_MAX_THERMAL_SENSORS");
        return 1;
      }
      if (type == DT_TEMPERATURELM75DATA) {
        // A reading of 0x80 is reported as 0xFF. Here the reading is in the reply itself; the
        // other type takes it from byte 19 of the sensor's record.
        if (n > 11 && d[11] == 0x80) d[11] = 0xFF;
      } else if (index < 20 && t.u8(kTemp.records + static_cast<std::size_t>(index) * kTemp.size + 19) == 0x80 && n > 2) {
        d[2] = 0xFF;
      }
      return 0;
    }
    case 352: {
      const int index = DtVerifyId(data, kFan.records, kFan.size, 255, id);
      if (index < 0 || index >= 10) return 0;
      if (n > 45) d[45] = (data->records[kClassFan][index].status_bits & 0x04) != 0 ? 1 : 0;
      return 0;
    }
    default:
      return 0;
  }
}

// The one mutex of the health data table. It is recursive because a DtTableHold may be opened
// inside another on the same thread, and timed so that readers and writers can give up. As a
// function's static it is built on first use.
std::recursive_timed_mutex& DtTableLock() {
  static std::recursive_timed_mutex lock;
  return lock;
}

namespace {
// Holds of the kernel thread counted as they begin (a hold nested in another
// is the same hold); the hold that kept a reader waiting 2 s, none = ~0.
std::atomic<std::uint64_t> holds{0};
// All ones means that no hold is marked. The counter starts at 0 and goes up by one, so it won't
// reach that value in practice.
std::atomic<std::uint64_t> stalled_hold{~std::uint64_t{0}};
thread_local int hold_depth = 0;
constexpr auto kReaderWait = std::chrono::seconds(2);
// The resilient-memory records: the ROM's answers, under a lock of their own.
bool rom_answered(std::uint16_t type) { return type >= 1700 && type <= 1707; }
}  // namespace

DtTableHold::DtTableHold() {
  DtTableLock().lock();
  // Counted once the lock is owned, and only for the outermost hold. Counting a nested one would
  // make a long hold look like a new one to DtReadLock, which would then wait the full 2 s again.
  if (hold_depth++ == 0) holds.fetch_add(1);
}
DtTableHold::~DtTableHold() {
  --hold_depth;
  DtTableLock().unlock();
}

// Returns a lock that may not be owned: a reader goes on without it rather than hang. The caller
// must pass owns_lock() to DtAcquireBuffer as write, so that a query without the lock leaves the
// table alone.
std::unique_lock<std::recursive_timed_mutex> DtReadLock(std::uint16_t type) {
  std::unique_lock<std::recursive_timed_mutex> lock(DtTableLock(), std::defer_lock);
  if (rom_answered(type)) return lock;
  // Read before the wait, for comparison afterwards. If it is 7 before and after a wait that timed
  // out, hold 7 is marked; later readers then only try the lock until hold 8 begins, which they
  // wait for again.
  const std::uint64_t seen = holds.load();
  // The hold that stalled a reader still goes on: only try.
  if (stalled_hold.load() == seen) {
    // Getting the lock shows that the marked hold has ended, so the mark is removed.
    if (lock.try_lock()) stalled_hold = ~std::uint64_t{0};
    return lock;
  }
  if (lock.try_lock_for(kReaderWait)) return lock;
  // One hold kept it the whole time: the readers after it only try while
  // that hold goes on; the next hold is waited for again.
  if (holds.load() == seen) stalled_hold = seen;
  return lock;
}

// For changes. Unlike a reader, a writer must not go on without the lock, so the caller has to
// check owns_lock() and give up if it is false.
std::unique_lock<std::recursive_timed_mutex> DtWriteLock() {
  std::unique_lock<std::recursive_timed_mutex> lock(DtTableLock(), std::defer_lock);
  if (!lock.try_lock_for(kReaderWait)) OSC_OutErr(kMsgWarning, "The health data table is busy: nothing was changed.\n");
  return lock;
}

// Handles the three table commands and returns 0 on success and 1 on failure. Structures and data
// go to and from the caller through the kasmw copy functions, outside the table's lock.
int kasmc_dt_ioctl(unsigned command, unsigned long argument, InstanceData* inst) {
  AsmData* data = inst->asm_data;
  switch (command) {
    case DT_QUERY: {
      DT_IOCTL q;
      if (kasmw_get_ubuff(argument, &q, sizeof q) != 0) return 1;
      if (q.hdr.size > kDtMaxQuery) return 1;
      const std::size_t size = q.hdr.size;
      std::uint8_t request[kDtRequestSize] = {};
      request[0] = static_cast<std::uint8_t>(q.hdr.DT_Type);
      request[1] = static_cast<std::uint8_t>(q.hdr.DT_Type >> 8);
      request[2] = static_cast<std::uint8_t>(size);
      request[3] = static_cast<std::uint8_t>(size >> 8);
      // The caller counts from 0, while a request's IDs count from 1, so Index 0 becomes ID 1. An
      // Index of 255 wraps to 0, which the lookups treat as the first record.
      request[8] = static_cast<std::uint8_t>(q.hdr.Index + 1);
      request[9] = static_cast<std::uint8_t>(q.hdr.Index2 + 1);
      if (q.hdr.DT_Type == 1503) {
        request[10] = q.Index3;
        request[11] = q.Index4;
      }
      const std::uint16_t type = q.hdr.DT_Type;
      if (type == 1702 || type == 1705 || type == 1706 || type == 1707) {
        // The indexes come from the caller's record, read no further than size.
        std::uint8_t head[5] = {};
        const std::size_t want = size < sizeof head ? size : sizeof head;
        // For these types the indexes in the caller's record replace the ones from the header,
        // without the added 1. If the record can't be read, the header's values stay.
        if (want > 0 && kasmw_get_ubuff(q.pData, head, want) == 0) {
          request[8] = head[0];
          if (type >= 1706 && want > 4) request[9] = head[4];
        }
      }
      const std::size_t capacity = size + 2;
      auto* reply = static_cast<std::uint8_t*>(kasmw_malloc(size + 3));
      if (reply == nullptr) return 1;
      // All size bytes go back to the caller even when the answer is shorter, so the rest must be
      // zero and not old heap contents.
      std::memset(reply, 0, size + 3);
      reply[0] = static_cast<std::uint8_t>(size);
      reply[1] = static_cast<std::uint8_t>(size >> 8);
      int result = 0;
      {
        // The ROM's part first, then the table under its lock.
        DtRomAnswer rom;
        DtCallRom(data, request, kDtRequestSize, &rom);
        const auto table = DtReadLock(type);
        // The lock ends with this block, before the copy to the caller, which may take long. The
        // fixup runs only on a reply that was really built.
        if (DtAcquireBuffer(data, request, kDtRequestSize, reply, capacity, &rom, table.owns_lock()) != 0 ||
            kasmc_wqm_fixup(data, request, kDtRequestSize, reply, capacity) != 0)
          result = 1;
      }
      if (result == 0 && size > 0 && kasmw_put_ubuff(q.pData, reply + 2, size) != 0) result = 1;
      kasmw_free(reply, size + 3);
      return result;
    }
    case DT_RAW: {
      auto* raw = static_cast<dt_raw_t*>(kasmw_malloc(sizeof(dt_raw_t)));
      if (raw == nullptr) return 1;
      int result = kasmw_get_ubuff(argument, raw, sizeof *raw) != 0 ? 1 : 0;
      if (result == 0) {
        {
          DtRomAnswer rom;
          DtCallRom(data, raw->request, sizeof raw->request, &rom);
          const auto table = DtReadLock(static_cast<std::uint16_t>(raw->request[0] | raw->request[1] << 8));
          // The result is not passed on: after a failed query the reply goes back with the bytes
          // it came in with. The fixup of DT_QUERY isn't applied here, so raw replies show the
          // table's own values.
          DtAcquireBuffer(data, raw->request, sizeof raw->request, raw->reply, sizeof raw->reply, &rom,
                          table.owns_lock());
        }
        if (kasmw_put_ubuff(argument, raw, sizeof *raw) != 0) result = 1;
      }
      kasmw_free(raw, sizeof(dt_raw_t));
      return result;
    }
    case DT_EXCHANGE: {
      dt_exchange_t x;
      if (kasmw_get_ubuff(argument, &x, sizeof x) != 0) return 1;
      dt_exchange_item_t item;
      // When one of these conditions fails, nothing is exchanged, and x is still copied back as it
      // came.
      if (x.operation == 1 && data != nullptr && kasmw_get_ubuff(x.item, &item, sizeof item) == 0 &&
          item.sensor < kDtTempCount) {
        // The sensor is a record number counted from 0, not an ID, so it is used without a lookup.
        // Byte 21 is the one that type 252 reports in work[44].
        const std::size_t at = kDtTempRecords + item.sensor * kDtTempRecordSize + 21;
        std::uint8_t old = 0;
        {
          // A change: made only under the lock (never past a stalled one).
          const auto table = DtWriteLock();
          if (!table.owns_lock()) return 1;
          // The old value is read and the new one stored under one lock, so no other lock holder
          // can change the byte in between. The old value then goes back in the item.
          old = data->table.u8(at);
          data->table.set_u8(at, item.value);
        }
        item.value = old;
        item.reserved = 0;
        kasmw_put_ubuff(x.item, &item, sizeof item);
      }
      return kasmw_put_ubuff(argument, &x, sizeof x) != 0 ? 1 : 0;
    }
    default:
      return 1;
  }
}

}  // namespace vqxasm
