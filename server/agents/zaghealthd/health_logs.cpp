/*
 * Polls two ROM logs of 8-byte entries and mirrors them into objects. Each module sizes its log
 * once, on its first poll, and publishes a status object; while the driver reports no event log it
 * also publishes one object per non-empty entry. Entry objects are numbered by walk order, and
 * each pass records which ROM index stands behind a number. The set actions need that map to name
 * the right entry to the driver, so they work only after a poll has filled it. Objects are logged
 * when new or when their bytes changed.
 */
#include "server/agents/zaghealthd/health_logs.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/include/vqxhealth_ioctl.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/agents/zaghealthd/health_memtext.h"
#include "server/rom/rom.h"

namespace zaghealthd {

namespace romlog {
namespace {

constexpr std::uint32_t kRomLogs = 0xD8A2;

// Success takes three things: the node accepted the call, the carry flag is clear and AH is zero.
// The registers are updated in place, so callers read their results from the same structure.
bool call(const KromCall& krom, all_reg_t& regs) {
  if (krom(KROM_CALL_INT15, &regs) < 0) return false;
  return (regs.eflags.data & 1) == 0 && ((regs.eax.data >> 8) & 0xFF) == 0;
}

}  // namespace

// CX holds the log's length in bytes and DH the size of one entry: CX 0100h with DH 8 gives 256 /
// 8 = 32 entries. Both modules treat the -1 of a failed call as an empty log.
int size(const KromCall& krom, int log) {
  all_reg_t regs;
  clear_all_regs(&regs);
  regs.eax.data = kRomLogs;
  regs.ebx.data = static_cast<std::uint32_t>(log);
  regs.ecx.data = 0;
  if (!call(krom, regs)) return -1;
  const unsigned bytes = regs.ecx.data & 0xFFFF, each = (regs.edx.data >> 8) & 0xFF;
  // No entry size (or no bytes): an empty log, never a division by zero.
  return each == 0 ? 0 : static_cast<int>(bytes / each);
}

// A count of zero or less leaves the buffer alone. Otherwise it is resized and zeroed before the
// call, so even a failed read discards the earlier contents but keeps room for n entries.
bool read(const KromCall& krom, int log, int n, std::vector<std::uint8_t>& buffer, int* start) {
  if (n <= 0) return false;
  buffer.assign(static_cast<std::size_t>(n) * 8, 0);
  all_reg_t regs;
  clear_all_regs(&regs);
  regs.eax.data = kRomLogs;
  regs.ebx.data = static_cast<std::uint32_t>(log);
  regs.ecx.data = static_cast<std::uint32_t>(buffer.size());
  regs.esi.data = reinterpret_cast<std::uint64_t>(buffer.data());
  // ESI carries a buffer address here and not a plain number, so it needs the pointer opcode and
  // the buffer's length beside it.
  regs.esi.opcode = REG_OPCODE_POINTER;
  regs.esi.length = static_cast<std::uint32_t>(buffer.size());
  if (!call(krom, regs)) return false;
  *start = static_cast<int>(regs.edx.data & 0xFF);
  return true;
}

// With n = 4, start 2 gives 2, 1, 0, 3, and start 9 is pulled down to 3 and gives 3, 2, 1, 0. Each
// index appears exactly once, which lets the entry passes index the result by position.
std::vector<int> walk_order(int start, int n) {
  std::vector<int> order;
  if (n <= 0) return order;
  int at = start < 0 ? 0 : start >= n ? n - 1 : start;
  for (int k = 0; k < n; ++k) {
    order.push_back(at);
    at = at == 0 ? n - 1 : at - 1;
  }
  return order;
}

// Bit 7 is masked off because it is the repaired mark and not part of the type. The year is tested
// on its raw bits, since unpack_time turns a raw 0 into 2000. Bytes 4 to 7 play no part.
bool empty_crit(const std::uint8_t e[8]) {
  const memtext::PackedTime t = memtext::unpack_time(e + 1);
  return (e[0] & 0x7F) == 0 && t.hour == 0 && t.month == 0 && t.day == 0 && ((e[2] >> 6) | ((e[3] & 0x1F) << 2)) == 0;
}

// A zero count alone does not make an entry empty: one whose count was cleared by the set action
// keeps its time and address bytes and so stays published.
bool empty_corr(const std::uint8_t e[8]) {
  const memtext::PackedTime t = memtext::unpack_time(e + 1);
  return e[0] == 0 && t.hour == 0 && t.month == 0 && t.day == 0 && ((e[2] >> 6) | ((e[3] & 0x1F) << 2)) == 0 &&
         e[4] == 0 && e[5] == 0 && e[6] == 0 && e[7] == 0;
}

}  // namespace romlog

namespace {

constexpr unsigned long kEccRepairCrit = 37;
constexpr unsigned long kEccRepairCorr = 38;
constexpr const char* kReplaceText = "A correctable memory log entry indicates a memory module needs to be replaced.";
constexpr const char* kDisabledText =
    "The frequency of correctable memory errors is so high that correctable \nerror detection/correction has been "
    "disabled.\n";

// The item callbacks are plain functions without an instance, so these pointers lead them to the
// module. Each poll sets its pointer before it creates any object that carries the callback; until
// then a set is refused with -1.
CorrLogModule* g_corr = nullptr;
CritLogModule* g_crit = nullptr;

int corr_action(int phase, obj_t* obj, info_t* info, void* value, unsigned) {
  return g_corr ? g_corr->set_action(phase, obj, info, value) : -1;
}
int crit_action(int phase, obj_t* obj, info_t* info, void* value, unsigned) {
  return g_crit ? g_crit->set_action(phase, obj, info, value) : -1;
}

// N must match the data size given to create_obj, as that many bytes are compared and copied. A
// new object needs force: its saved copy starts as zeros, and all-zero data would otherwise look
// already written.
template <std::size_t N>
void write_if_changed(obj_t* obj, std::array<std::uint8_t, N>& written, bool force = false) {
  if (force || std::memcmp(written.data(), obj->data(), N) != 0) {
    log_data(obj);
    std::memcpy(written.data(), obj->data(), N);
  }
}

// "corr_log.12" gives 12. A name without a dot gives -1, which is never a key of index_of_, so the
// set actions refuse it.
int object_number(const obj_t* obj) {
  const char* dot = std::strrchr(obj->name, '.');
  return dot ? std::atoi(dot + 1) : -1;
}

}  // namespace

// ---------------------------------------------------------- correctable log

int CorrLogModule::replace_trap() { return agent_.env().trap(nullptr, nullptr, 0, kReplaceText, 6029); }

// Status is 1 when the driver could not answer, 2 without the feature or without entries, 3 when
// correction is inactive and 4 when it is active. The condition follows from it, except that it
// stays 1 while the driver has an event log.
int CorrLogModule::status_pass(int* status_out) {
  obj_t* obj = nullptr;
  bool created = false;
  if (first_) {
    std::uint32_t present = 0;
    feature_ = agent_.ioctl(&Nodes::kecc, ECC_PRESENT, &present) < 0 ? -1 : static_cast<int>(present);
    obj = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/corr_log_status").c_str(), 0, 12, 3);
    if (!obj) return -1;
    init_info(0, &obj->info()[0], "vqxHeCorrMemLogStatus", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, obj->data(),
              nullptr);
    init_info(1, &obj->info()[1], "vqxHeCorrMemLogCondition", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED,
              obj->data() + 4, nullptr);
    init_info(2, &obj->info()[2], "vqxHeCorrMemErrorCntThresh", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED,
              obj->data() + 8, nullptr);
    obj_set_int(obj, 2, agent_.memory_threshold());
    created = true;
    if (feature_ == 1) {
      // The entry count is fixed here for the module's lifetime; later reads and walks all use it.
      const int n = romlog::size(agent_.krom(), 1);
      n_ = n < 0 ? 0 : n;
      int start = 0;
      if (n_ > 0) romlog::read(agent_.krom(), 1, n_, entries_, &start);
    }
  } else {
    obj = agent_.find("corr_log_status");
    if (!obj) return -1;
  }
  int status, condition;
  if (feature_ == -1) {
    status = 1;
    condition = 1;
  } else if (feature_ == 0 || n_ == 0) {
    status = 2;
    condition = 1;
  } else {
    std::uint32_t active = 0;
    status = agent_.ioctl(&Nodes::kecc, ECC_ACTIVE, &active) < 0 ? 1 : active != 0 ? 4 : 3;
    if (agent_.driver().event_log_present != 0) {
      condition = 1;
    } else {
      int start = 0;
      if (status == 3) {
        condition = 3;
      } else if (!romlog::read(agent_.krom(), 1, n_, entries_, &start)) {
        condition = 4;
      } else {
        condition = 2;
        for (int i = 0; i < n_; ++i) {
          const std::uint8_t* e = &entries_[static_cast<std::size_t>(i) * 8];
          // replace_ comes from the entry pass of an earlier poll, because this pass runs first.
          // An entry that newly reaches the threshold therefore turns the condition to 3 one poll
          // later.
          if (!romlog::empty_corr(e) && e[0] >= agent_.memory_threshold() && replace_) condition = 3;
        }
      }
    }
  }
  obj_set_int(obj, 0, status);
  obj_set_int(obj, 1, condition);
  // Worked out before report_condition, which is handed the address of was_ok_ and can change it.
  const bool back_to_ok = condition == 2 && !was_ok_;
  agent_.report_condition(condition, kCorrLog, &was_ok_);
  if (back_to_ok) traps_ = 0;
  // The trap goes out on the first 3 and is armed again only by a return to 2: conditions 3, 3, 4,
  // 3 send one trap.
  if (condition == 3) {
    if (traps_ == 0) replace_trap();
    ++traps_;
  }
  write_if_changed(obj, written_status_, created);
  // Only a change from active to inactive counts. previous_status_ starts at 0, so correction
  // found inactive on the first poll sends nothing.
  if (previous_status_ == 4 && status == 3) {
    const int items[1] = {0};
    agent_.env().trap(obj, items, 1, kDisabledText, 6016);
  }
  previous_status_ = status;
  *status_out = status;
  return 0;
}

// Publishes the entries in walk order and works out replace_ afresh for the next status pass. If
// the read fails, the objects and replace_ stay as they were.
int CorrLogModule::entry_pass() {
  int start = 0;
  if (!romlog::read(agent_.krom(), 1, n_, entries_, &start)) return 0;
  replace_ = false;
  g_corr = this;
  const int m = agent_.memory_type(), threshold = agent_.memory_threshold();
  const std::vector<int> order = romlog::walk_order(start, n_);
  for (int k = 0; k < n_; ++k) {
    const int index = order[static_cast<std::size_t>(k)];
    const std::uint8_t* e = &entries_[static_cast<std::size_t>(index) * 8];
    if (romlog::empty_corr(e)) continue;
    // The number is the position in the walk and not the ROM index, so when the start moves the
    // same object takes on another entry. Empty entries are skipped and leave gaps in the
    // numbering.
    const std::string leaf = "corr_log." + std::to_string(k);
    obj_t* obj = agent_.find(leaf);
    bool created = false;
    if (!obj) {
      obj = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/" + leaf).c_str(), 1, 96, 6);
      if (!obj) return -1;
      char* d = obj->data();
      info_t* in = obj->info();
      init_info(0, &in[0], "vqxHeCorrMemErrIndex", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d, nullptr);
      init_info(1, &in[1], "vqxHeCorrMemErrCount", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, d + 4, corr_action);
      init_info(2, &in[2], "vqxHeCorrMemErrTime", 3, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + 8, nullptr);
      init_info(3, &in[3], "vqxHeCorrMemErrDdr", 2, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + 13, nullptr);
      init_info(4, &in[4], "vqxHeCorrMemErrSyndrome", 2, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + 11, nullptr);
      init_info(5, &in[5], "vqxHeCorrMemErrDesc", 80, ITEM_STRING, ACCESS_RD, STATE_ENABLED, d + 15, nullptr);
      created = true;
    }
    index_of_[k] = index;
    obj_set_int(obj, 0, index);
    obj_set_int(obj, 1, e[0]);
    obj_set_raw(obj, 2, e + 1, 3);
    // The log holds both words low byte first and the objects hold them high byte first: bytes
    // 34h, 12h are published as 12h, 34h.
    const std::uint8_t ddr[2] = {e[7], e[6]}, syndrome[2] = {e[5], e[4]};
    obj_set_raw(obj, 3, ddr, 2);
    obj_set_raw(obj, 4, syndrome, 2);
    bool replace = false;
    const std::string text = memtext::corr_description(e, m, threshold, &replace);
    if (replace) replace_ = true;
    obj_set_text(obj, 5, text.c_str(), text.size());
    write_if_changed(obj, written_[k], created);
  }
  return 0;
}

int CorrLogModule::poll() {
  g_corr = this;
  int status = 0;
  if (status_pass(&status) != 0) return -1;
  // Cleared only after the status pass succeeded, so a failed creation is tried again on the next
  // poll.
  first_ = false;
  if (agent_.driver().event_log_present == 0 && feature_ > 0 && n_ > 0) return entry_pass();
  return 0;
}

// Accepts only the value 0 for the count item. Phases other than 2 check the request and change
// nothing; phase 2 carries it out, and a count that is already 0 succeeds without a driver call.
int CorrLogModule::set_action(int phase, obj_t* obj, info_t* info, void* value) {
  if (!obj || !info || !value || info != &obj->info()[1]) return -1;
  std::int32_t v;
  std::memcpy(&v, value, 4);
  const int k = object_number(obj);
  auto it = index_of_.find(k);
  if (v != 0 || it == index_of_.end()) return -1;
  std::uint8_t* e = &entries_[static_cast<std::size_t>(it->second) * 8];
  if (romlog::empty_corr(e)) return -1;
  if (phase != 2 || e[0] == 0) return 0;
  // The driver goes first, so that a refusal leaves the entry and the object unchanged.
  if (agent_.ioctl(&Nodes::kecc, kEccRepairCorr, static_cast<unsigned long>(it->second)) < 0) return -1;
  e[0] = 0;
  obj_set_int(obj, 1, 0);
  // Byte 15 is the first character of the description, where a replacement request has its "!".
  obj->data()[15] = ' ';
  return 0;
}

// ---------------------------------------------------------- critical log

int CritLogModule::poll() {
  g_crit = this;
  obj_t* obj = nullptr;
  bool created = false;
  if (first_) {
    obj = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/crit_log_status").c_str(), 0, 264, 3);
    if (!obj) return -1;
    init_info(0, &obj->info()[0], "vqxHeCritLogSupported", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, obj->data(),
              nullptr);
    init_info(1, &obj->info()[1], "vqxHeCritLogCondition", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED,
              obj->data() + 4, nullptr);
    init_info(2, &obj->info()[2], "vqxHeLastCritErrorAbendMsg", 256, ITEM_STRING, ACCESS_RD, STATE_ENABLED,
              obj->data() + 8, nullptr);
    const int n = romlog::size(agent_.krom(), 0);
    n_ = n < 0 ? 0 : n;
    created = true;
    first_ = false;
  } else {
    obj = agent_.find("crit_log_status");
    if (!obj) return -1;
  }
  const bool no_log = agent_.driver().event_log_present == 0;
  int condition = 1;
  bool read_ok = false;
  if (n_ > 0) {
    // Item 0 depends on the entry count alone, 3 with entries and 2 without. The entries
    // themselves are read only when the driver has no event log; otherwise the condition stays 1.
    obj_set_int(obj, 0, 3);
    if (no_log) {
      int start = 0;
      read_ok = romlog::read(agent_.krom(), 0, n_, entries_, &start);
      if (!read_ok) {
        condition = 4;
      } else {
        condition = 2;
        for (int i = 0; i < n_; ++i) {
          const std::uint8_t* e = &entries_[static_cast<std::size_t>(i) * 8];
          // One entry without the repaired bit is enough for condition 3.
          if (!romlog::empty_crit(e) && !(e[0] & 0x80)) condition = 3;
        }
      }
    }
  } else {
    obj_set_int(obj, 0, 2);
  }
  obj_set_int(obj, 1, condition);
  agent_.report_condition(condition, kCritLog, &was_ok_);
  // The last abnormal end's text, inside its item.
  char abend[256] = {};
  if (no_log) {
    int length = sizeof abend - 1;
    if (get_ev("ABEND", abend, &length) != 0) std::memset(abend, 0, sizeof abend);
    abend[sizeof abend - 1] = '\0';
  }
  obj_set_text(obj, 2, abend, strnlen(abend, sizeof abend));
  write_if_changed(obj, written_status_, created);
  return no_log ? entry_pass() : 0;
}

int CritLogModule::entry_pass() {
  int start = 0;
  if (n_ <= 0 || !romlog::read(agent_.krom(), 0, n_, entries_, &start)) return 0;
  const int m = agent_.memory_type();
  // Shared by the whole walk, so that only the first shutdown cause met gets the star in its text.
  bool cause = false;
  std::vector<std::pair<int, int>> marks;
  const std::vector<int> order = romlog::walk_order(start, n_);
  for (int k = 1; k <= n_; ++k) {
    const int index = order[static_cast<std::size_t>(k - 1)];
    const std::uint8_t* e = &entries_[static_cast<std::size_t>(index) * 8];
    if (romlog::empty_crit(e)) continue;
    // Unrepaired entries of type 37 are gathered as pairs of bytes 4 and 5, which the description
    // prints as slot and cpu. They are handed over in one list after the loop, even when it is
    // empty.
    if ((e[0] & 0x7F) == 37 && !(e[0] & 0x80)) marks.emplace_back(e[4], e[5]);
    const std::string leaf = "crit_log." + std::to_string(k);
    obj_t* obj = agent_.find(leaf);
    bool created = false;
    if (!obj) {
      obj = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/" + leaf).c_str(), 1, 276, 6);
      if (!obj) return -1;
      char* d = obj->data();
      info_t* in = obj->info();
      init_info(0, &in[0], "vqxHeCriticalErrorIndex", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d, nullptr);
      init_info(1, &in[1], "vqxHeCriticalErrorStatus", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, d + 4, crit_action);
      init_info(2, &in[2], "vqxHeCriticalErrorType", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d + 8, nullptr);
      init_info(3, &in[3], "vqxHeCriticalErrorTime", 3, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + 12, nullptr);
      init_info(4, &in[4], "vqxHeCriticalErrorInfo", 4, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + 15, nullptr);
      init_info(5, &in[5], "vqxHeCriticalErrorDesc", 256, ITEM_STRING, ACCESS_RD, STATE_ENABLED, d + 19, nullptr);
      created = true;
    }
    index_of_[k] = index;
    obj_set_int(obj, 0, index);
    // A first byte of 8Ch is published as status 2 (repaired) and type 12 + 2 = 14.
    obj_set_int(obj, 1, (e[0] & 0x80) ? 2 : 1);
    obj_set_int(obj, 2, (e[0] & 0x7F) + 2);
    obj_set_raw(obj, 3, e + 1, 3);
    obj_set_raw(obj, 4, e + 4, 4);
    const std::string text = memtext::crit_description(e, m, &cause);
    obj_set_text(obj, 5, text.c_str(), text.size());
    write_if_changed(obj, written_[k], created);
  }
  agent_.post_cpu_marks(marks);
  return 0;
}

// Repair goes one way: only the value 2 is taken, and an entry already marked succeeds without a
// driver call. Setting bit 7 keeps the type, so 0Ch becomes 8Ch.
int CritLogModule::set_action(int phase, obj_t* obj, info_t* info, void* value) {
  if (!obj || !info || !value || info != &obj->info()[1]) return -1;
  std::int32_t v;
  std::memcpy(&v, value, 4);
  auto it = index_of_.find(object_number(obj));
  if (v != 2 || it == index_of_.end()) return -1;
  std::uint8_t* e = &entries_[static_cast<std::size_t>(it->second) * 8];
  if (romlog::empty_crit(e)) return -1;
  if (phase != 2 || (e[0] & 0x80)) return 0;
  if (agent_.ioctl(&Nodes::kecc, kEccRepairCrit, static_cast<unsigned long>(it->second)) < 0) return -1;
  e[0] |= 0x80;
  obj_set_int(obj, 1, 2);
  return 0;
}

}  // namespace zaghealthd
