// The standard-equipment agent's EISA decoders: a function record (the input
// as the 320-byte record, zero-padded), its type text's keywords, the slot
// map, the PCI slot map, the name-list text and the board revision tables
// (the input itself).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "server/agents/zagstdeqd/stdeq_eisa.h"
#include "server/agents/zagstdeqd/stdeq_pci.h"

using namespace zagstdeqd;

// Feeds one input to independent decoders and checks the limits on what each returns. The function
// record is a zero-padded copy, because its decoder takes no length; the type text it yields then
// feeds the keyword and name-list look-ups. The table decoders get the raw input with its size and
// must cope with any length, zero included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, kEisaRecordSize> record{};
  std::memcpy(record.data(), data, std::min(size, record.size()));
  const EisaFunction f = decode_eisa_function(record.data());
  FUZZ_CHECK(f.type_text.size() <= 80);
  if (f.info & 0x40) {
    // The count includes the length byte at 115 itself: a value of 4 gives 5 bytes, and 255 gives
    // 256, cut to the 205 left in the record.
    FUZZ_CHECK(f.free_form.size() == std::min<std::size_t>(record[115] + 1u, kEisaRecordSize - 115));
    FUZZ_CHECK(f.memory.empty() && f.irqs.empty() && f.dmas.empty() && f.ports.empty() && f.inits.empty());
  }
  FUZZ_CHECK(f.memory.size() <= 9 && f.irqs.size() <= 7 && f.dmas.size() <= 4 && f.ports.size() <= 20);
  // Four bytes each from offset 260 on, so at most 15 fit in 320 bytes.
  FUZZ_CHECK(f.inits.size() <= (kEisaRecordSize - 260) / 4);
  for (const auto& i : f.irqs) FUZZ_CHECK(i.number < 16);
  for (const auto& d : f.dmas) FUZZ_CHECK(d.channel < 8 && (d.transfer == 8 || d.transfer == 16 || d.transfer == 32));
  for (const auto& p : f.ports) FUZZ_CHECK(p.address <= 0xFFFF);

  for (const char* keyword : {"ISA=MAP", "PCI", "CPU", "NPX", "SPD", "STEP"})
    FUZZ_CHECK(eisa_keyword_value(f.type_text, keyword).size() <= 14);

  const auto slots = eisa_slot_table(data, size);
  // Slot 0 is present with type 6 even for empty input; other slots are either 255 or a full
  // entry.
  FUZZ_CHECK(slots[0].physical == 0 && slots[0].type == 6);
  for (std::size_t i = 1; i < slots.size(); ++i)
    FUZZ_CHECK(slots[i].type == 255 || (slots[i].type >= 2 && slots[i].type <= 9 && slots[i].physical >= 1 &&
                                        slots[i].physical <= 15));

  const auto pci = eisa_pci_map_slots(data, size);
  // One leading byte, then at least three per entry: 7 bytes allow two. The max lets empty input
  // pass with no entries.
  FUZZ_CHECK(pci.size() * 3 + 1 <= std::max<std::size_t>(size, 1));
  for (const auto& s : pci) FUZZ_CHECK(s.device < 32 && s.function < 8);
  if (const auto name = eisa_listed_name(f.type_text)) FUZZ_CHECK(name->size() <= 77);

  const auto revisions = board_revision_entries(data, size);
  FUZZ_CHECK(revisions.size() <= size);
  for (const auto& r : revisions) FUZZ_CHECK(r.name.size() < 32 && r.current.size() <= 8);
  const std::string date = board_revision_date(data, size);
  // Twelve bytes are the least that give a date, and from there on one is always returned.
  FUZZ_CHECK(date.empty() == (size < 12));
  FUZZ_CHECK(date.empty() || date.size() == 8);
  if (size >= 2) {
    const auto rev = eisa_revision_text(data[0] | data[1] << 8);
    FUZZ_CHECK(!rev || rev->size() <= 7);
  }
  return 0;
}
