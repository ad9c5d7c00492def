/*
 * Runs the log functions on a ring of variable-length entries reached one byte at a time through
 * Memory, with all lasting state in that memory. Each function loads the header into a local
 * Header, walks or changes the ring, and stores the header back if a pointer moved. Write equal to
 * oldest means empty, so logging always leaves one byte free and a full ring never looks empty.
 * call() and entries() validate first, since the walks rely on pointers inside the data area.
 * Walks also carry a step or byte budget, so damaged lengths cannot keep them going forever.
 */
#include "platform/iml/iml_store.h"

#include <algorithm>
#include <cstring>

namespace torvex::iml {

namespace {

// Little-endian reads from the caller's linear buffer; entries in the ring need byte_of instead,
// because they may wrap.
std::uint32_t u16_at(const std::uint8_t* e, int at) { return static_cast<std::uint32_t>(e[at] | e[at + 1] << 8); }
std::uint32_t u32_at(const std::uint8_t* e, int at) { return u16_at(e, at) | u16_at(e, at + 2) << 16; }

}  // namespace

// An end of 0 stands for 0x10000, which 16 bits cannot hold. usable_ is computed from end_, so it
// has to be declared after it.
Store::Store(Memory& memory, std::uint16_t base, std::uint16_t end)
    : memory_(memory),
      base_(base),
      end_(end == 0 ? 0x10000u : end),
      data_(static_cast<std::uint32_t>(base) + kHeaderSize),
      area_(0),
      threshold_(0),
      usable_(layout_ok(base, end_)) {
  if (usable_) {
    area_ = end_ - data_;
    // Four fifths of the whole range, header included: base 0 and end 1000 give 800, while the
    // entry area is 981 bytes.
    threshold_ = (end_ - base_) * 4 / 5;
  }
}

Store::Header Store::load() {
  Header h;
  h.write = get16(base_);
  h.oldest = get16(base_ + 2);
  h.newest = get16(base_ + 4);
  h.lowest = get16(base_ + 6);
  h.next = get16(base_ + 8) | static_cast<std::uint32_t>(get16(base_ + 10)) << 16;
  h.cursor = get16(base_ + 12);
  return h;
}

void Store::store(const Header& h) {
  put16(base_, static_cast<std::uint16_t>(h.write));
  put16(base_ + 2, static_cast<std::uint16_t>(h.oldest));
  put16(base_ + 4, static_cast<std::uint16_t>(h.newest));
  put16(base_ + 6, static_cast<std::uint16_t>(h.lowest));
  put16(base_ + 8, static_cast<std::uint16_t>(h.next));
  put16(base_ + 10, static_cast<std::uint16_t>(h.next >> 16));
  put16(base_ + 12, static_cast<std::uint16_t>(h.cursor));
}

// One subtraction is enough because k stays below the area's size. With entries in [19, 1019),
// step(1015, 10) is 1025 - 1000 = 25.
std::uint32_t Store::step(std::uint32_t a, std::uint32_t k) const {
  std::uint32_t r = a + k;
  if (r >= end_) r -= area_;
  return r;
}

// Bytes from one position forward to another, across the wrap if needed: in [19, 1019), from 1000
// to 29 is 19 + 10 = 29. Equal positions give 0, never a full ring.
std::uint32_t Store::used(std::uint32_t from, std::uint32_t to) const {
  return to >= from ? to - from : (end_ - from) + (to - data_);
}

std::uint32_t Store::length_of(std::uint32_t entry) {
  return static_cast<std::uint32_t>(byte_of(entry, 0) | byte_of(entry, 1) << 8);
}

std::uint32_t Store::number_of(std::uint32_t entry) {
  std::uint32_t n = 0;
  for (int k = 3; k >= 0; --k) n = n << 8 | byte_of(entry, 2 + static_cast<std::uint32_t>(k));
  return n;
}

std::uint32_t Store::after(const Header& h, std::uint32_t e) {
  const std::uint32_t l = length_of(e);
  // A length reaching past the write position counts as broken too, so a walk ends there instead
  // of jumping over its stop mark.
  if (l == 0 || l > kMaxEntry || l > used(e, h.write)) return h.write;
  return step(e, l);
}

void Store::clear(bool restart_numbers) {
  if (!usable_) return;
  // Loaded first so that the next number survives when numbering is not restarted.
  Header h = load();
  h.write = h.oldest = h.newest = h.lowest = h.cursor = data_;
  if (restart_numbers) h.next = 0;
  store(h);
  put(base_ + 14, 'L');
  put(base_ + 15, 'E');
  put16(base_ + 16, kVersion);
}

bool Store::validate() {
  if (!usable_) return false;
  const Header h = load();
  const bool sound = in_area(h.write) && in_area(h.oldest) && in_area(h.newest) && in_area(h.lowest) &&
                     get(base_ + 14) == 'L' && get(base_ + 15) == 'E' && get16(base_ + 16) == kVersion;
  if (!sound) {
    clear(true);
    return true;
  }
  // A bad cursor costs only the reading position, so it is reset without clearing the log.
  if (!in_area(h.cursor)) {
    Header fixed = h;
    fixed.cursor = h.lowest;
    store(fixed);
  }
  return false;
}

bool Store::full_validate() {
  if (!usable_) return false;
  if (validate()) return true;
  Header h = load();
  std::uint32_t a = h.oldest, total = 0, last = h.oldest;
  bool lowest = false, newest = false, cursor = false;
  while (a != h.write) {
    const std::uint32_t l = length_of(a);
    total += l;
    // The running total catches a walk that steps over the write position: it would circle on, but
    // is stopped once it has covered more than the area.
    if (l == 0 || l > kMaxEntry || total > area_) {
      clear(true);
      return true;
    }
    lowest = lowest || a == h.lowest;
    newest = newest || a == h.newest;
    cursor = cursor || a == h.cursor;
    last = a;
    a = step(a, l);
  }
  // The other pointers must name entries the walk met.
  if (!lowest || !newest || !cursor) {
    // An empty log meets no entry, so all three pointers fall back to the oldest position here.
    if (!lowest) h.lowest = h.oldest;
    if (!newest) h.newest = last;
    if (!cursor) h.cursor = h.lowest;
    store(h);
  }
  return false;
}

// Compares only the fields whose flags are set; with no flags, every whole entry matches. Byte 12,
// the first of the initial time, is not compared by the time flags.
bool Store::matches(std::uint32_t entry, const std::uint8_t* e, std::uint32_t e_size, std::uint32_t flags) {
  // Only whole entries take part: a match rewrites the count and update time.
  if (length_of(entry) < kEntryHead) return false;
  auto same = [&](std::uint32_t from, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k)
      if (byte_of(entry, from + k) != e[from + k]) return false;
    return true;
  };
  if ((flags & kMatchClass) && !same(8, 2)) return false;
  if ((flags & kMatchCode) && !same(10, 2)) return false;
  if ((flags & kMatchYear) && !same(13, 1)) return false;
  if ((flags & kMatchMonth) && !same(14, 1)) return false;
  if ((flags & kMatchDay) && !same(15, 1)) return false;
  if ((flags & kMatchHour) && !same(16, 1)) return false;
  if ((flags & kMatchMinute) && !same(17, 1)) return false;
  if ((flags & kMatchSeverity) && !same(7, 1)) return false;
  if (flags & kMatchData) {
    // A template claiming more free data than its buffer holds matches nothing.
    const std::uint32_t l = u16_at(e, 0);
    // Equal total lengths are required, so two entries without free data match each other, and a
    // longer entry never matches on a shared prefix.
    if (l > e_size || length_of(entry) != l) return false;
    if (l > kEntryHead && !same(kEntryHead, l - kEntryHead)) return false;
  }
  return true;
}

// Moves every pointer off the entry about to be overwritten. When it was the last one left, oldest
// arrives at the write position, which log() takes as its sign to stop dropping.
void Store::drop_oldest(Header& h) {
  const std::uint32_t old = h.oldest;
  h.oldest = after(h, old);
  if (h.lowest == old) h.lowest = h.oldest;
  if (h.cursor == old) h.cursor = h.oldest;
  if (h.newest == old) h.newest = h.oldest;
}

// Either folds the entry into a stored match or appends it under the next number, dropping old
// entries to make room.
void Store::log(Regs& r) {
  const std::uint32_t len = r.ecx & 0xFFFF;
  if (r.buffer == nullptr || r.buffer_size < 2 || len > r.buffer_size || len < kEntryHead ||
      u16_at(r.buffer, 0) != len) {
    r.status = kBadLength;
    return;
  }
  if (len > kMaxEntry) {
    r.status = kNotFound;
    return;
  }
  Header h = load();
  const std::uint32_t flags = r.ebx & 0x1FF;
  if (flags != 0) {
    for (std::uint32_t a = h.lowest, steps = 0; a != h.write && steps < area_; a = after(h, a), ++steps) {
      if (!matches(a, r.buffer, r.buffer_size, flags)) continue;
      std::uint32_t count = 0;
      for (int k = 3; k >= 0; --k) count = count << 8 | byte_of(a, 24 + static_cast<std::uint32_t>(k));
      // Adds the caller's count to the stored one: 3 stored and 1 passed gives 4. Only the count
      // and update time change, and the caller gets the existing entry's number.
      count += u32_at(r.buffer, 24);
      for (std::uint32_t k = 0; k < 4; ++k) put(step(a, 24 + k), static_cast<std::uint8_t>(count >> (8 * k)));
      for (std::uint32_t k = 0; k < 6; ++k) put(step(a, 18 + k), r.buffer[18 + k]);
      r.edx = number_of(a);
      r.ebx = 0;
      r.status = kDone;
      return;
    }
  }
  const bool was_empty = h.write == h.oldest;
  const std::uint32_t start = h.write, number = h.next;
  std::uint32_t w = h.write;
  for (std::uint32_t k = 0; k < len; ++k) {
    // The byte after this one must stay free: drop the oldest entries in the way.
    while (!was_empty && step(w, 1) == h.oldest && h.oldest != start) drop_oldest(h);
    // The log's own number replaces bytes 2 to 5 of the caller's entry, low byte first; the
    // caller's buffer stays unchanged.
    const std::uint8_t v = (k >= 2 && k < 6) ? static_cast<std::uint8_t>(number >> (8 * (k - 2))) : r.buffer[k];
    put(w, v);
    w = step(w, 1);
  }
  h.write = w;
  // The new entry is the only one, either because the log was empty or because all others were
  // dropped.
  if (was_empty || h.oldest == start) {
    h.oldest = h.newest = h.lowest = h.cursor = start;
  } else {
    // Compared by number, not position: once numbering wraps from 0xFFFFFFFF to 0, the new entry
    // becomes the lowest and the newest stays.
    if (number_of(h.newest) < number) h.newest = start;
    if (number < number_of(h.lowest)) h.lowest = start;
  }
  h.next = number + 1;
  store(h);
  r.edx = number;
  r.ebx = used(h.oldest, h.write) >= threshold_ ? 1 : 0;
  r.status = kDone;
}

// Finds the first entry numbered EDX or higher that fits the template. EDX returns the number
// found, so a caller must pass that number plus 1 to move on.
void Store::read_next(Regs& r) {
  Header h = load();
  if (h.write == h.oldest) {
    r.status = kNotFound;
    return;
  }
  std::uint32_t a = h.cursor;
  // The cursor only shortens the search; a request below its entry's number starts again from the
  // lowest.
  if (a == h.write || r.edx < number_of(a)) a = h.lowest;
  std::uint32_t steps = 0;
  while (a != h.write && number_of(a) < r.edx && steps++ < area_) a = after(h, a);
  const std::uint32_t flags = r.ebx & 0x1FF;
  // The template shares the buffer with the answer, so a successful read overwrites it.
  if (flags != 0 && r.buffer != nullptr && r.buffer_size >= kEntryHead) {
    while (a != h.write && !matches(a, r.buffer, r.buffer_size, flags) && steps++ < area_) a = after(h, a);
  }
  if (a == h.write || steps >= area_) {
    r.status = kNotFound;
    return;
  }
  h.cursor = a;
  store(h);
  const std::uint32_t l = length_of(a);
  if ((r.ecx & 0xFFFF) < l || r.buffer == nullptr || r.buffer_size < l) {
    // Reports the length needed and leaves EDX alone, so the call can be repeated with a larger
    // buffer.
    r.ecx = (r.ecx & 0xFFFF0000u) | l;
    r.status = kBadLength;
    return;
  }
  for (std::uint32_t k = 0; k < l; ++k) r.buffer[k] = byte_of(a, k);
  r.ecx = (r.ecx & 0xFFFF0000u) | l;
  r.edx = number_of(a);
  r.status = kDone;
}

// Overwrites an entry in place. The number inside the buffer must equal EDX, so the stored number
// cannot change.
void Store::modify(Regs& r) {
  const std::uint32_t len = r.ecx & 0xFFFF;
  if (r.buffer == nullptr || len > r.buffer_size || len < kEntryHead || u16_at(r.buffer, 0) != len ||
      u32_at(r.buffer, 2) != r.edx) {
    r.status = kBadLength;
    return;
  }
  Header h = load();
  std::uint32_t a = h.oldest, steps = 0;
  while (a != h.write && number_of(a) != r.edx && steps++ < area_) a = after(h, a);
  if (a == h.write || steps >= area_) {
    r.status = kNotFound;
    return;
  }
  const std::uint32_t stored = length_of(a);
  // The buffer may be longer than the stored entry but not shorter: 40 bytes over a stored 32
  // write bytes 2 to 31 and ignore the rest.
  if (stored > len) {
    r.status = kBadLength;
    return;
  }
  // The stored length word stays: the walk through the log depends on it.
  for (std::uint32_t k = 2; k < stored; ++k) put(step(a, k), r.buffer[k]);
  r.status = kDone;
}

// Copies the used bytes in order from the oldest entry, so the wrap disappears from the result.
// ECX counts at its full 32 bits here, and an empty log succeeds even without a buffer.
void Store::read_entire(Regs& r) {
  const Header h = load();
  const std::uint32_t n = used(h.oldest, h.write);
  if ((r.ecx & 0xFFFF'FFFF) < n || (n > 0 && (r.buffer == nullptr || r.buffer_size < n))) {
    r.ecx = n;
    r.status = kBadLength;
    return;
  }
  for (std::uint32_t k = 0; k < n; ++k) r.buffer[k] = get(step(h.oldest, k));
  r.ecx = n;
  r.status = kDone;
}

void Store::call(Regs& r) {
  if (!usable_) {
    r.status = kNotOffered;
    return;
  }
  // The result is not needed: if the log was cleared, the function simply runs on an empty one.
  validate();
  switch (r.eax & 0xFFFF) {
    case 0xE800:
      log(r);
      break;
    case 0xE801:
      read_next(r);
      break;
    case 0xE802:
      modify(r);
      break;
    case 0xE803:
      // BX of 0 restarts numbering; any other value empties the log but keeps the next number.
      clear((r.ebx & 0xFFFF) == 0);
      r.status = kDone;
      break;
    case 0xE804:
      read_entire(r);
      break;
    default:
      r.status = kNotOffered;
      break;
  }
}

std::vector<std::vector<std::uint8_t>> Store::entries() {
  std::vector<std::vector<std::uint8_t>> out;
  if (!usable_) return out;
  validate();
  const Header h = load();
  std::uint32_t steps = 0;
  for (std::uint32_t a = h.oldest; a != h.write && steps < area_; a = after(h, a), ++steps) {
    const std::uint32_t l = length_of(a);
    if (l == 0 || l > kMaxEntry) break;
    std::vector<std::uint8_t> e(l);
    for (std::uint32_t k = 0; k < l; ++k) e[k] = byte_of(a, k);
    out.push_back(std::move(e));
  }
  return out;
}

// Reads the header as it stands, without validating; an unusable layout also answers 0.
std::uint32_t Store::next_number() { return usable_ ? load().next : 0; }

}  // namespace torvex::iml
