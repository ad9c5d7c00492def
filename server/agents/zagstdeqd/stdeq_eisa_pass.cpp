// The EISA pass of the inventory walk: the system board's slot map, each
// slot's configuration and each function's record through the ROM's EISA
// services on the health driver's ROM node, the slot, func, mem, irq, dma,
// port, free and init objects, processors from the ROM table or the
// functions' type texts, the board revision tables and the product name.
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "driver/include/vqxhealth_ioctl.h"
#include "platform/devseam/devseam.h"
#include "server/agents/zagstdeqd/stdeq_agent.h"
#include "server/agents/zagstdeqd/stdeq_eisa.h"
#include "server/agents/zagstdeqd/stdeq_objects.h"
#include "server/rom/rom.h"

namespace zagstdeqd {
using namespace objects;
namespace {

// The slot size ends with its last item, 286 + 4. The function size is larger than its items,
// which end at 130: the raw 320-byte record follows them, giving 450.
constexpr unsigned kSlotSize = 290, kFuncSize = 450;
// Byte offsets in a processor object's data. The name takes 256 bytes from 8, so it ends where the
// speed begins.
constexpr unsigned kCpuSlotAt = 4, kCpuNameAt = 8, kCpuSpeedAt = 264, kCpuStepAt = 268, kCpuStatusAt = 272,
                   kCpuDesignerAt = 280, kCpuSocketAt = 284, kCpuThresholdAt = 288;

// Joins the numbers with dots to form an object's name: "mem" with {2, 0, 1} gives "mem.2.0.1".
std::string index_name(const char* kind, std::initializer_list<int> numbers) {
  std::string name = kind;
  for (int n : numbers) name += "." + std::to_string(n);
  return name;
}

}  // namespace

// Maps a physical slot to its row in the slot table, the number used in object names. With row 3
// holding physical slot 5, 5 gives 3. A number above 16 comes back unchanged, and a slot that no
// present row holds gives 0, the same answer as for the system board.
int Agent::eisa_position(int physical) const {
  if (physical > 16) return physical;
  for (int i = 0; i < 16; ++i)
    if (eisa_slots_[static_cast<std::size_t>(i)].physical == physical && eisa_slots_[static_cast<std::size_t>(i)].type != 255)
      return i;
  return 0;
}

// Reads one slot's configuration and packs the returned registers into 12 bytes. Returns 0 for a
// configured slot, -2 for status 0x83, which the walk shows as an empty slot, -3 for status 0xEE,
// and -1 for a failed open, a failed call or another status. Callers depend on telling these
// apart: -2 lets a search go on, while -1 ends the whole pass.
int Agent::read_eisa_slot(int physical, std::uint8_t config[12]) {
  std::memset(config, 0, 12);
  const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
  if (fd < 0) {
    log("ReadSlotInfo: cannot open device %s\n", VQXHEALTH_KROM);
    return -1;
  }
  all_reg_t regs;
  clear_all_regs(&regs);
  const int r = read_slot_config(physical, &regs, fd, true);
  // Closed before the result is looked at, so the failure return does not leak the descriptor.
  torvex::dev_close(fd);
  if (r != 0) {
    log("ReadSlotInfo: get EISA Slot %d config info ROM call failed!\n", physical);
    return -1;
  }
  const auto w = [](const registers_t& reg) { return static_cast<std::uint16_t>(reg.data & 0xFFFF); };
  const std::uint16_t ax = w(regs.eax), bx = w(regs.ebx), cx = w(regs.ecx), dx = w(regs.edx), di = w(regs.edi),
                      si = w(regs.esi);
  // The status from AH comes first, then AL, BX, CX, DH, DL, DI and SI. Later code relies on these
  // places: byte 6 is the number of functions, bytes 2-3 the utility's revision and bytes 8-11 the
  // compressed board ID.
  config[0] = static_cast<std::uint8_t>(ax >> 8);
  config[1] = static_cast<std::uint8_t>(ax);
  std::memcpy(config + 2, &bx, 2);
  std::memcpy(config + 4, &cx, 2);
  config[6] = static_cast<std::uint8_t>(dx >> 8);
  config[7] = static_cast<std::uint8_t>(dx);
  std::memcpy(config + 8, &di, 2);
  std::memcpy(config + 10, &si, 2);
  // The bytes are filled in before the status is judged, so a caller that gets -2 or -3 can still
  // look at config.
  switch (config[0]) {
    case 0x00: return 0;
    case 0x83: return -2;
    case 0xEE: return -3;
    default: return -1;
  }
}

// Reads one function's record into a caller's buffer of 320 bytes, cleared first so that a failure
// before the call leaves zeros. Unlike the slot read, every non-zero status becomes -1, with the
// code kept only in the log.
int Agent::read_eisa_function(int physical, int function, std::uint8_t record[kEisaRecordSize]) {
  std::memset(record, 0, kEisaRecordSize);
  const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
  if (fd < 0) {
    log("ReadFunctionInfo: cannot open device %s\n", VQXHEALTH_KROM);
    return -1;
  }
  all_reg_t regs;
  clear_all_regs(&regs);
  const int r = read_function_config(physical, function, record, &regs, fd, true);
  torvex::dev_close(fd);
  if (r != 0) {
    log("ReadFunctionInfo: get EISA Slot %d, Function %d Config info ROM call failed!\n", physical, function);
    return -1;
  }
  // The call can succeed while the ROM reports an error, so the status in AH is checked separately
  // from r.
  const int status = static_cast<int>((regs.eax.data >> 8) & 0xFF);
  if (status != 0) {
    log("ReadFunctionInfo: get EISA Slot %d, Function %d Config info failed! Return code: %d\n", physical, function,
        status);
    return -1;
  }
  return 0;
}

// Builds a processor or coprocessor object from a type text that starts with "CPU" or "NPX"; other
// text returns 0 and changes nothing. A coprocessor belongs to the last processor seen, so the
// functions must be offered in record order, and an "NPX" before the first "CPU" is ignored.
int Agent::cpu_from_text(const std::string& text, int slot) {
  if (text.rfind("CPU", 0) == 0) {
    const int n = eisa_cpu_count_++;
    // Coprocessors are numbered within their processor, so the count starts again with each new
    // one.
    eisa_fpu_count_ = 0;
    obj_t* obj = cpu(n, true);
    if (obj == nullptr) return -1;
    char* d = obj->data();
    put_int(d, kCpuSlotAt, slot);
    put_int(d, kCpuSocketAt, 1);
    put_int(d, kCpuThresholdAt, 2);
    put_int(d, kCpuDesignerAt, 1);
    put_int(d, kCpuStatusAt, 1);
    // Status stays 1 when the variable cannot be read. Otherwise bit n stands for processor n: a
    // mask of 0x2 gives processor 1 status 4 and raises the condition, while processor 0 gets 2.
    std::uint8_t mask[4] = {};
    int length = sizeof mask;
    if (get_ev("JXHCPF", mask, &length) == 0) {
      std::uint32_t bits;
      std::memcpy(&bits, mask, 4);
      // Shifting a 32-bit value by 32 or more is undefined, so processors from 32 on count as not
      // failed.
      const bool failed = n < 32 && ((bits >> n) & 1);
      put_int(d, kCpuStatusAt, failed ? 4 : 2);
      if (failed) set_misc_condition(3);
    }
    const CpuText t = parse_cpu_text(text);
    put_text(d, kCpuNameAt, 256, t.name);
    put_int(d, kCpuSpeedAt, t.speed);
    put_int(d, kCpuStepAt, t.step);
    // The status is read back from the object, so the segment gets the value left by the mask
    // check above.
    segment_.register_cpu(n, slot, 1, get_int(d, kCpuStatusAt));
    cpu_units_.push_back(n);
    eisa_last_cpu_ = n;
    return log_data(obj);
  }
  if (text.rfind("NPX", 0) == 0 && eisa_last_cpu_ >= 0) {
    const auto t = parse_fpu_text(text);
    if (!t) return 0;
    obj_t* owner = find("cpu." + std::to_string(eisa_last_cpu_));
    obj_t* f = fpu(eisa_last_cpu_, eisa_fpu_count_++, true);
    if (f == nullptr || owner == nullptr) return -1;
    char* d = f->data();
    put_int(d, 8, slot);
    put_text(d, 12, 256, t->name);
    // strnlen keeps the read inside the 256-byte name field even if no terminator is found there.
    const std::string owner_name(owner->data() + kCpuNameAt, strnlen(owner->data() + kCpuNameAt, 256));
    // Only an exact "80386" gets the value 3 and no speed of its own; with other processors the
    // coprocessor takes over the owner's speed.
    if (owner_name == "80386") {
      put_int(d, 272, 3);
    } else {
      put_int(d, 268, get_int(owner->data(), kCpuSpeedAt));
      put_int(d, 272, 2);
    }
    return log_data(f);
  }
  return 0;
}

// Publishes a decoded record as objects named by slot row, function and, for the lists, entry
// number. A record has either one free-form object or list objects, as the decoder returns before
// the lists when it finds free-form data. The first object that fails ends the work with -1, and
// those already made stay.
int Agent::eisa_entry_objects(int s, int f, const EisaFunction& fn) {
  // The decoder stores at least the length byte when the record is free-form, so a block without
  // data still gets its object.
  if (!fn.free_form.empty()) {
    const Item items[] = {{"vqxSeEisaFreeFormSlotIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
                          {"vqxSeEisaFreeFormFunctIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
                          {"vqxSeEisaFreeFormValue", 206, ITEM_RAW, ACCESS_RD, 8, nullptr}};
    obj_t* obj = row(index_name("free", {s, f}), 214, items, 3);
    if (obj == nullptr) return -1;
    put_int(obj->data(), 0, s);
    put_int(obj->data(), 4, f);
    std::memcpy(obj->data() + 8, fn.free_form.data(), fn.free_form.size());
    // The item is declared with its full 206 bytes, so the length really used has to be set for
    // each record.
    obj->info()[2].bytes_inuse = static_cast<std::uint16_t>(fn.free_form.size());
    return log_data(obj);
  }
  // Writes the values one after another, 4 bytes each, without looking at the item offsets. Items,
  // size, count and values must therefore agree: the memory table has 11 items at 0, 4, up to 40,
  // and a size of 44. A new column means changing all four.
  auto table = [&](const char* kind, int a, unsigned size, const Item* items, unsigned count,
                   std::initializer_list<std::int64_t> values) {
    obj_t* obj = row(index_name(kind, {s, f, a}), size, items, count);
    if (obj == nullptr) return -1;
    unsigned at = 0;
    for (std::int64_t v : values) {
      // Going through uint32 keeps all 32 bits of an unsigned value above 0x7FFFFFFF, such as a
      // port mask of 0xFFFFFFFF.
      put_int(obj->data(), at, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
      at += 4;
    }
    return log_data(obj);
  };
  for (std::size_t a = 0; a < fn.memory.size(); ++a) {
    const Item items[] = {
        {"vqxSeEisaMemSlotIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeEisaMemFunctIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSeEisaMemAllocIndex", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSeEisaMemStartAddr", 4, ITEM_UNSIGNED, ACCESS_RD, 12, nullptr},
        {"vqxSeEisaMemSize", 4, ITEM_UNSIGNED, ACCESS_RD, 16, nullptr},
        {"vqxSeEisaMemShare", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
        {"vqxSeEisaMemType", 4, ITEM_SIGNED, ACCESS_RD, 24, nullptr},
        {"vqxSeEisaMemCache", 4, ITEM_SIGNED, ACCESS_RD, 28, nullptr},
        {"vqxSeEisaMemAccess", 4, ITEM_SIGNED, ACCESS_RD, 32, nullptr},
        {"vqxSeEisaMemDecode", 4, ITEM_SIGNED, ACCESS_RD, 36, nullptr},
        {"vqxSeEisaMemDataSize", 4, ITEM_SIGNED, ACCESS_RD, 40, nullptr},
    };
    const EisaMemory& m = fn.memory[a];
    // The list holds 64-bit values so that int and uint32 members fit without narrowing; the
    // size_t index would narrow inside braces and needs its cast.
    if (table("mem", static_cast<int>(a), 44, items, 11,
              {s, f, static_cast<std::int64_t>(a), m.start_kb, m.size_kb, m.share, m.type, m.cache, m.access, m.decode,
               m.data_size}) != 0)
      return -1;
  }
  for (std::size_t a = 0; a < fn.irqs.size(); ++a) {
    const Item items[] = {
        {"vqxSeEisaIntSlotIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeEisaIntFunctIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSeEisaIntAllocIndex", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSeEisaIntNum", 4, ITEM_SIGNED, ACCESS_RD, 12, nullptr},
        {"vqxSeEisaIntShare", 4, ITEM_SIGNED, ACCESS_RD, 16, nullptr},
        {"vqxSeEisaIntTrigger", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
    };
    const EisaIrq& i = fn.irqs[a];
    if (table("irq", static_cast<int>(a), 24, items, 6, {s, f, static_cast<std::int64_t>(a), i.number, i.share, i.trigger}) != 0)
      return -1;
  }
  for (std::size_t a = 0; a < fn.dmas.size(); ++a) {
    const Item items[] = {
        {"vqxSeEisaDmaSlotIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeEisaDmaFunctIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSeEisaDmaAllocIndex", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSeEisaDmaChannel", 4, ITEM_SIGNED, ACCESS_RD, 12, nullptr},
        {"vqxSeEisaDmaShare", 4, ITEM_SIGNED, ACCESS_RD, 16, nullptr},
        {"vqxSeEisaDmaTiming", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
        {"vqxSeEisaDmaXfer", 4, ITEM_SIGNED, ACCESS_RD, 24, nullptr},
        {"vqxSeEisaDmaXferCount", 4, ITEM_SIGNED, ACCESS_RD, 28, nullptr},
    };
    const EisaDma& d = fn.dmas[a];
    // Both widths are published because transfer is 32 for two different codes and only the count
    // column separates them.
    if (table("dma", static_cast<int>(a), 32, items, 8,
              {s, f, static_cast<std::int64_t>(a), d.channel, d.share, d.timing, d.transfer, d.transfer_count}) != 0)
      return -1;
  }
  for (std::size_t a = 0; a < fn.ports.size(); ++a) {
    const Item items[] = {
        {"vqxSeEisaPortSlotIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeEisaPortFunctIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSeEisaPortAllocIndex", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSeEisaPortAddr", 4, ITEM_SIGNED, ACCESS_RD, 12, nullptr},
        {"vqxSeEisaPortShare", 4, ITEM_SIGNED, ACCESS_RD, 16, nullptr},
        {"vqxSeEisaPortSize", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
    };
    const EisaPortRange& p = fn.ports[a];
    if (table("port", static_cast<int>(a), 24, items, 6, {s, f, static_cast<std::int64_t>(a), p.address, p.share, p.size}) != 0)
      return -1;
  }
  for (std::size_t a = 0; a < fn.inits.size(); ++a) {
    const Item items[] = {
        {"vqxSeEisaInitSlotIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeEisaInitFunctIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSeEisaInitAllocIndex", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSeEisaInitUseMask", 4, ITEM_UNSIGNED, ACCESS_RD, 12, nullptr},
        {"vqxSeEisaInitAccess", 4, ITEM_UNSIGNED, ACCESS_RD, 16, nullptr},
        {"vqxSeEisaInitAddr", 4, ITEM_UNSIGNED, ACCESS_RD, 20, nullptr},
        {"vqxSeEisaInitValue", 4, ITEM_UNSIGNED, ACCESS_RD, 24, nullptr},
        {"vqxSeEisaInitMask", 4, ITEM_UNSIGNED, ACCESS_RD, 28, nullptr},
    };
    const EisaPortInit& i = fn.inits[a];
    // An entry without a mask is published with use_mask 1 and mask 0, so a reader must look at
    // use_mask before the mask.
    if (table("init", static_cast<int>(a), 32, items, 8,
              {s, f, static_cast<std::int64_t>(a), i.use_mask, i.access, i.address, i.value, i.mask}) != 0)
      return -1;
  }
  return 0;
}

// Writes the dates of the two revision tables into the system information and makes one object for
// each current board that can be placed in a slot. Without a current table only the previous date
// is written, and the result is still 0. An empty previous table is fine: it decodes to no
// entries, and each board then shows "N/A".
int Agent::board_revisions(const std::vector<std::uint8_t>& current, const std::vector<std::uint8_t>& previous) {
  obj_t* si = find("sinfo");
  if (si == nullptr) return -1;
  char* d = si->data();
  // The two dates are neighbouring 9-byte fields, 839 to 847 and 848 to 856, each just wide enough
  // for "mm/dd/yy" and its terminator.
  if (!current.empty()) put_text(d, 839, 9, board_revision_date(current.data(), current.size()));
  if (!previous.empty()) put_text(d, 848, 9, board_revision_date(previous.data(), previous.size()));
  if (current.empty()) return 0;
  const auto cur = board_revision_entries(current.data(), current.size());
  const auto prev = board_revision_entries(previous.data(), previous.size());
  // Boards are paired by slot and name together, since a name such as "Processor 1" can occur in
  // more than one slot.
  auto previous_of = [&](const BoardRevision& b) -> std::string {
    for (const auto& p : prev)
      if (p.slot == b.slot && p.name == b.name) return p.current;
    return "N/A";
  };
  // A riser board is not a main board, so it is listed under slot 0 with a number from 1 up.
  auto is_main = [](const BoardRevision& b) { return b.name.rfind("Slot ", 0) == 0 || b.name == "System Board"; };
  auto write = [&](const BoardRevision& b, int number) {
    // The tables give physical slots while the objects are named by row, hence the conversion here
    // and in the index field.
    obj_t* obj = boardrev(eisa_position(b.slot), number, true);
    if (obj == nullptr) return -1;
    char* o = obj->data();
    put_int(o, 0, eisa_position(b.slot));
    put_int(o, 4, number);
    put_text(o, 8, 17, b.name);
    put_text(o, 25, 9, b.current);
    put_text(o, 34, 9, previous_of(b));
    return log_data(obj);
  };
  // The main board of a slot gets number 0 and the others follow from 1 in table order. Entries of
  // a slot without a main board are left out, as are those with a slot outside 0 to 15.
  for (int s = 0; s < 16; ++s) {
    const BoardRevision* main_board = nullptr;
    for (const auto& b : cur)
      if (b.slot == s && is_main(b)) {
        main_board = &b;
        break;
      }
    if (main_board == nullptr) continue;
    if (write(*main_board, 0) != 0) return -1;
    int number = 1;
    for (const auto& b : cur)
      if (b.slot == s && !is_main(b) && write(b, number++) != 0) return -1;
  }
  return 0;
}

// Looks for the system board's PCI map from the last function back to the first, so the last match
// wins. An unreadable slot, a record that fails to read before a match, or no match gives an empty
// map.
std::vector<PciSlot> Agent::eisa_pci_slot_map() {
  std::uint8_t config[12];
  if (read_eisa_slot(0, config) != 0) return {};
  for (int f = config[6] - 1; f >= 0; --f) {
    std::uint8_t record[kEisaRecordSize];
    if (read_eisa_function(0, f, record) != 0) break;
    const EisaFunction fn = decode_eisa_function(record);
    if ((fn.info & 0x40) == 0 || eisa_keyword_value(fn.type_text, "PCI") != "MAP") continue;
    // The block is passed with its leading length byte, unlike the ISA map in eisa_pass(), which
    // is passed without it.
    return eisa_pci_map_slots(fn.free_form.data(), fn.free_form.size());
  }
  return {};
}

// Finds a name in the list board's type texts, where the function number is the physical slot
// asked about: function 5 names slot 5. fe00_board_ is -2 before the search, -1 when no such board
// was found, and otherwise its slot, so the scan of up to 240 slots is not repeated for each
// unknown board.
std::optional<std::string> Agent::listed_board_name(int physical) {
  if (fe00_board_ == -2) {  // searched once per pass
    fe00_board_ = -1;
    for (int s = 16; s <= 255; ++s) {
      std::uint8_t config[12];
      const int r = read_eisa_slot(s, config);
      // An empty slot does not end the search, but any other failure does.
      if (r == -2) continue;
      if (r != 0) break;
      std::uint32_t compressed;
      std::memcpy(&compressed, config + 8, 4);
      if (eisa_id_text(compressed) == "@@@FE00") {
        fe00_board_ = s;
        break;
      }
    }
  }
  if (fe00_board_ < 0) return std::nullopt;
  std::uint8_t record[kEisaRecordSize];
  if (read_eisa_function(fe00_board_, physical, record) != 0) return std::nullopt;
  return eisa_listed_name(decode_eisa_function(record).type_text);
}

// Walks the slot table in row order and publishes each slot, its functions and their entries, then
// the board revisions and, without an appliance, the product name. The slot map must be settled
// first, because eisa_position() and the row numbers in object names depend on it. A slot read of
// -1 or a slot object that cannot be made ends the pass with -1 before those last two steps; a
// function that cannot be read is merely skipped.
int Agent::eisa_pass() {
  // Starts with only the system board present, so if no map is found the walk covers row 0 alone.
  eisa_slots_ = eisa_slot_table(nullptr, 0);
  fe00_board_ = -2;
  eisa_cpu_count_ = 0;
  eisa_last_cpu_ = -1;
  // The slot map: the system board's last function typed ISA=MAP with free-form data.
  {
    std::uint8_t config[12];
    if (read_eisa_slot(0, config) == 0) {
      for (int f = config[6] - 1; f >= 0; --f) {
        std::uint8_t record[kEisaRecordSize];
        if (read_eisa_function(0, f, record) != 0) break;
        const EisaFunction fn = decode_eisa_function(record);
        // At least two bytes are needed: the length byte, which is skipped below, and one byte of
        // the map.
        if (eisa_keyword_value(fn.type_text, "ISA") != "MAP" || fn.free_form.size() < 2) continue;
        eisa_slots_ = eisa_slot_table(fn.free_form.data() + 1, fn.free_form.size() - 1);
        break;
      }
    }
  }
  std::vector<std::uint8_t> current_revs, previous_revs;
  for (int s = 0; s < 16; ++s) {
    const EisaSlotRow rowinfo = eisa_slots_[static_cast<std::size_t>(s)];
    // Rows of type 6 other than the system board are left out when slot_occupied() reports their
    // physical slot.
    if (rowinfo.type == 255 || (rowinfo.type == 6 && s != 0 && slot_occupied(rowinfo.physical))) continue;
    std::uint8_t config[12];
    const int r = read_eisa_slot(rowinfo.physical, config);
    if (r == -1) return -1;
    // Bits 4 and 5 of the second byte are tested as one number: 0x20 gives 2 and the row gets no
    // object.
    if (r == -3 || ((config[1] >> 4) & 3) == 2) continue;
    const Item items[] = {
        {"vqxSeEisaSlotIndex", 4, ITEM_UNSIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeEisaSlotRaw", 12, ITEM_RAW, ACCESS_RD, 4, nullptr},
        {"vqxSeEisaSlotBoardId", 8, ITEM_STRING, ACCESS_RD, 16, nullptr},
        {"vqxSeEisaSlotBoardName", 256, ITEM_STRING, ACCESS_RD, 24, nullptr},
        {"vqxSeEisaSlotCfRev", 6, ITEM_STRING, ACCESS_RD, 280, nullptr},
        {"vqxSeEisaSlotType", 4, ITEM_UNSIGNED, ACCESS_RD, 286, nullptr},
    };
    obj_t* slot = row(index_name("slot", {s}), kSlotSize, items, 6);
    if (slot == nullptr) return -1;
    char* d = slot->data();
    put_int(d, 0, s);
    put_int(d, 286, rowinfo.type);
    int functions = 0;
    // An empty slot still gets an object, with 0xFE as its first raw byte and the rest zero. Its
    // function count stays 0, so the loop below does not run.
    if (r == -2) {
      std::memset(d + 4, 0, 12);
      d[4] = static_cast<char>(0xFE);
      put_text(d, 24, 256, "(Empty)");
      put_text(d, 280, 6, "0.00");
    } else {
      std::memcpy(d + 4, config, 12);
      std::uint32_t compressed;
      std::memcpy(&compressed, config + 8, 4);
      const std::string id = eisa_id_text(compressed);
      put_text(d, 16, 8, id);
      // A BX outside the forms gives an empty revision, not the previous slot's.
      put_text(d, 280, 6, eisa_revision_text(config[2] | (config[3] << 8)).value_or(""));
      int found = 0;
      std::string name = boardids_.name("BOARD", id, &found);
      // The system's own list is asked only when the ID is unknown; if it has no name either, the
      // text returned by the lookup stays.
      if (found == 0)
        if (auto listed = listed_board_name(rowinfo.physical)) name = *listed;
      put_text(d, 24, 256, name);
      if (s == 0) eisa_system_board_ = id;
      functions = config[6];
    }
    for (int f = 0; f < functions; ++f) {
      std::uint8_t record[kEisaRecordSize];
      if (read_eisa_function(rowinfo.physical, f, record) != 0) continue;
      const EisaFunction fn = decode_eisa_function(record);
      const Item fitems[] = {
          {"vqxSeEisaFunctSlotIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
          {"vqxSeEisaFunctIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
          {"vqxSeEisaFunctStatus", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
          {"vqxSeEisaFunctType", 81, ITEM_STRING, ACCESS_RD, 12, nullptr},
          {"vqxSeEisaFunctCfgRev", 6, ITEM_STRING, ACCESS_RD, 93, nullptr},
          {"vqxSeEisaFunctSels", 27, ITEM_RAW, ACCESS_RD, 99, nullptr},
          {"vqxSeEisaFunctInfo", 4, ITEM_UNSIGNED, ACCESS_RD, 126, nullptr},
      };
      obj_t* func = row(index_name("func", {s, f}), kFuncSize, fitems, 7);
      if (func == nullptr) continue;
      char* o = func->data();
      put_int(o, 0, s);
      put_int(o, 4, f);
      put_int(o, 8, (fn.info & 0x80) ? 2 : 3);
      char rev[8];
      // Modulo 100 holds each part to two digits, so the text is five characters and fits the
      // 6-byte field: bytes 6 = 5 and 7 = 2 give "02.05".
      std::snprintf(rev, sizeof rev, "%02d.%02d", record[7] % 100, record[6] % 100);
      put_text(o, 93, 6, rev);
      // Copies 26 bytes to 99-124; the item is 27 bytes long, so its last byte, 125, is set to
      // zero.
      std::memcpy(o + 99, record + 8, 26);
      o[125] = 0;
      put_int(o, 126, fn.info);
      if (fn.info & 0x01) {
        put_text(o, 12, 81, fn.type_text);
        std::uint8_t table[104];
        unsigned size = sizeof table;
        // The ROM's processor table takes precedence, and the type text is used only when that
        // record cannot be read and the ROM node is usable. The size is clamped to the buffer
        // before the table is parsed.
        if (rom_record_first(13, table, &size) == 0)
          rom_table_cpus(table, std::min<unsigned>(size, sizeof table));
        else if (rom_node_ok())
          cpu_from_text(fn.type_text, rowinfo.physical);
      }
      // The whole record goes after the declared items, from 130 to the object's end at 450.
      std::memcpy(o + 130, record, kEisaRecordSize);
      // The result is ignored, so a failed entry object does not keep the function itself from
      // being logged.
      eisa_entry_objects(s, f, fn);
      log_data(func);
      if (!fn.free_form.empty() && fn.free_form.size() > 1) {
        // The length byte is dropped because the table decoders count their offsets from the first
        // data byte. A later function with the same prefix replaces the earlier table.
        std::vector<std::uint8_t> table(fn.free_form.begin() + 1, fn.free_form.end());
        if (fn.type_text.rfind("OTH,CURREV", 0) == 0) current_revs = table;
        if (fn.type_text.rfind("OTH,PREREV", 0) == 0) previous_revs = table;
      }
    }
    log_data(slot);
  }
  // Runs after the walk because the two tables may sit in different functions or slots and must
  // both be at hand to pair the boards.
  board_revisions(current_revs, previous_revs);
  if (!appliance_.present()) eisa_product_name();
  return 0;
}

// Sets the product name from ROM record 16 or, without it, from the IDs of the system board and
// the board that holds processor 0. It needs slot.0, that processor and its slot object to exist,
// so it must follow the walk; if one is absent it returns -1 even when the ROM gave a name.
int Agent::eisa_product_name() {
  char* si = sinfo_values_;
  if (si == nullptr) return -1;
  // One byte more than the size offered to the read, so a name that fills all 256 bytes still ends
  // in a zero.
  char record[257] = {};
  unsigned size = 256;
  const bool named = rom_record_first(16, record, &size) == 0;
  obj_t* cpu0 = cpu(0, false);
  obj_t* slot0 = find("slot.0");
  if (cpu0 == nullptr || slot0 == nullptr) return -1;
  // The processor stores a physical slot, while slot objects are named by row.
  obj_t* board = find("slot." + std::to_string(eisa_position(get_int(cpu0->data(), kCpuSlotAt))));
  if (board == nullptr) return -1;
  std::string name;
  if (named) {
    name.assign(record, strnlen(record, std::min<unsigned>(size, 256)));
  } else {
    // The ID field is 8 bytes wide, and the bound keeps the read from running into the board name
    // behind it.
    const std::string system(slot0->data() + 16, strnlen(slot0->data() + 16, 8));
    const std::string processor(board->data() + 16, strnlen(board->data() + 16, 8));
    name = boardids_.machine_name(system, processor);
    // A looked-up name that starts with this prefix is replaced by a generic one; a name from the
    // ROM record is kept as it is.
    if (name.rfind("VQX", 0) == 0) name = "Torvex Personal Computer";
  }
  // Cut to 255 characters to leave room for the terminator in the 256-byte field.
  put_text(si, sinfo::kProductName, 256, name.substr(0, 255));
  return 0;
}

}  // namespace zagstdeqd
