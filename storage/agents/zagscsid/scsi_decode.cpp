/*
 * Builds SCSI command blocks and turns the raw answers, and the texts that describe controllers
 * and kernel hosts, into the numbers and strings the agent publishes. The functions do no device
 * access and keep no state between calls; apart from two callbacks for slots and driver texts,
 * they work on their arguments alone. Log pages go through find_log_param, on which the counter,
 * prediction and vendor decoders are built. For controllers, parse_lspci must fill the table
 * before map_hosts can attach host names to it. Tape write errors must be decoded before read
 * errors, which add to the same totals.
 */
#include "storage/agents/zagscsid/scsi_decode.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace zagscsid {

namespace {

// Marks a count the device did not supply. Stored in a signed 32-bit item it reads as -1.
constexpr std::uint32_t kUnknown = 0xFFFFFFFF;

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The pieces are views into the caller's text, which must outlive them. Blank lines inside the
// text are kept, so line i + 1 really is the next line, but a final newline adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The hexadecimal bytes of a configuration line "RR: b0 b1 ..." whose offset
// is `reg`; empty when the line is something else.
std::vector<int> config_bytes(std::string_view line, int reg) {
  // sscanf needs a terminated string, which a view is not, so a bounded copy is parsed.
  const std::string s(line.substr(0, 200));
  unsigned r = 0;
  int used = 0;
  // sscanf also returns 1 when the number is read but the colon does not follow. In that case %n
  // is never reached and used stays 0, which is why both are tested.
  if (std::sscanf(s.c_str(), "%x:%n", &r, &used) != 1 || used == 0 || static_cast<int>(r) != reg) return {};
  std::vector<int> out;
  const char* p = s.c_str() + used;
  unsigned v = 0;
  int n = 0;
  // Stops after 16 bytes, at the first text that is not hexadecimal, or at a number too large for
  // a byte.
  while (out.size() < 16 && std::sscanf(p, "%x%n", &v, &n) == 1 && v <= 0xFF) {
    out.push_back(static_cast<int>(v));
    p += n;
  }
  return out;
}

}  // namespace

// The caller must make sure that four bytes exist at off; nothing is checked here. The casts come
// before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t be32(Bytes b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) << 24 | static_cast<std::uint32_t>(b[off + 1]) << 16 |
         static_cast<std::uint32_t>(b[off + 2]) << 8 | static_cast<std::uint32_t>(b[off + 3]);
}

// ------------------------------------------------------------------ texts

std::string copy_printable(Bytes src, std::size_t max) {
  std::string out;
  // Stops at the first unprintable byte, so a zero byte ends the text. Blanks are printable and
  // stay, which keeps the padding of fixed-width fields.
  for (std::size_t i = 0; i < src.size() && out.size() < max && std::isprint(src[i]); ++i)
    out.push_back(static_cast<char>(src[i]));
  return out;
}

// Stricter than copy_printable: a blank or punctuation ends the copy, so "AB12-34" becomes "AB12"
// and a field that starts with a blank gives an empty string.
std::string copy_alnum(Bytes src, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < src.size() && out.size() < max && std::isalnum(src[i]); ++i)
    out.push_back(static_cast<char>(src[i]));
  return out;
}

// Looks at the first line only and returns a view into it. A line of blanks gives an empty view.
std::string_view skip_leading_blanks(std::string_view line) {
  line = line.substr(0, line.find('\n'));
  const auto first = line.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view{} : line.substr(first);
}

// ------------------------------------------------------------------ commands

Cdb inquiry_cdb(std::uint8_t evpd, std::uint8_t page, std::uint8_t length) {
  return {0x12, evpd, page, 0, length, 0};
}
Cdb read_capacity_cdb() { return {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
// The allocation length is 4, just the header of the defect list. decode_defect_count works from
// the length given there, so the list itself is never transferred.
Cdb read_defect_cdb() { return {0x37, 0, 0x15, 0, 0, 0, 0, 0, 4, 0}; }
Cdb mode_sense_cdb(std::uint8_t dbd, std::uint8_t page, std::uint8_t length) {
  return {0x1A, dbd, page, 0, length, 0};
}
// The 0x40 sets the page control field to cumulative values, so page must be below 0x40. The
// answer is limited to 255 bytes.
Cdb log_sense_cdb(std::uint8_t page, std::uint8_t control) {
  return {0x4D, 0, static_cast<std::uint8_t>(0x40 | page), 0, 0, 0, 0, 0, 0xFF, control};
}

// ------------------------------------------------------------------ INQUIRY

Inquiry decode_inquiry(Bytes answer, std::size_t vendor_max, std::size_t product_max,
                       std::size_t revision_max) {
  // Copes with a short answer: a field that starts past the end is empty and one that is cut gives
  // what is there. The limit max can shorten a field but never reach into the next one; with a
  // limit of 7, "SEAGATE " loses its padding.
  auto field = [&](std::size_t off, std::size_t width, std::size_t max) {
    if (answer.size() <= off) return std::string{};
    return copy_printable(answer.subspan(off, std::min(width, answer.size() - off)), std::min(max, width));
  };
  return {field(8, 8, vendor_max), field(16, 16, product_max), field(32, 4, revision_max)};
}

// Skips the four-byte page header and takes at most 16 characters. An answer with nothing after
// the header gives an empty string.
std::string decode_serial(Bytes answer, std::size_t max) {
  if (answer.size() <= 4) return {};
  return copy_alnum(answer.subspan(4), std::min<std::size_t>(max, 16));
}

// ------------------------------------------------------------------ disks

int capacity_mib(std::uint32_t last_lba, std::uint32_t block_length) {
  // Splits the block length into an odd part and a power of two, so that the division by 2^20
  // becomes a single shift. For 520 bytes, 65 * 2^3, the result is 71132960 * 65 >> 17 = 35275. A
  // zero block length skips the loop and yields 0.
  std::uint64_t blk = block_length;
  int n = 0;
  while (blk != 0 && (blk & 1) == 0) {
    blk >>= 1;
    ++n;
  }
  // blk is odd (at most 32 bits) and last_lba below 2^32: the product fits.
  const unsigned __int128 product = static_cast<unsigned __int128>(blk) * last_lba;
  // A block length divisible by more than 2^20 needs a left shift instead, as a negative shift
  // count is undefined.
  const unsigned __int128 mib = n <= 20 ? product >> (20 - n) : product << (n - 20);
  // Very large capacities are held at INT_MAX rather than wrapping to a negative size.
  return mib > static_cast<unsigned __int128>(INT_MAX) ? INT_MAX : static_cast<int>(mib);
}

std::optional<int> decode_capacity(Bytes answer) {
  // The answer holds the last block address and then the block length, four bytes each, so fewer
  // than eight cannot be decoded.
  if (answer.size() < 8) return std::nullopt;
  return capacity_mib(be32(answer, 0), be32(answer, 4));
}

std::optional<int> decode_defect_count(Bytes answer) {
  if (answer.size() < 4) return std::nullopt;
  // The device may answer in another format than the one requested, so the entry size follows the
  // format in the answer: 8 bytes for 4 and 5, 4 bytes for 0. A length of 64 in format 5 means 8
  // defects.
  const int format = answer[1] & 7;
  const int length = answer[2] << 8 | answer[3];
  if (format == 4 || format == 5) return length / 8;
  if (format == 0) return length / 4;
  // A readable header with an unknown entry size gives -1, distinct from the empty result for a
  // short answer.
  return -1;
}

int decode_prefail_support(Bytes answer) {
  if (answer.size() < 4) return 2;
  // Byte 3 is the length of the block descriptors between the four-byte header and the page. With
  // one 8-byte descriptor the page starts at 12, so at least 15 bytes are needed.
  const std::size_t page = 4 + static_cast<std::size_t>(answer[3]);
  if (answer.size() < page + 3 || (answer[page] & 0x3F) != kInfoExceptionsModePage) return 2;
  // The tested bit disables exception reporting, so a set bit means 2 (not monitored) and a clear
  // one 3. A missing or different page also counts as 2.
  return (answer[page + 2] & 0x08) ? 2 : 3;
}

std::optional<Bytes> find_log_param(Bytes page, std::uint8_t code) {
  if (page.size() < 4) return std::nullopt;
  // Trusts neither length alone: the walk ends at the page's stated length or at the bytes really
  // received, whichever is smaller.
  const std::size_t end = std::min(page.size(), 4 + (static_cast<std::size_t>(page[2]) << 8 | page[3]));
  std::size_t pos = 4;
  while (pos + 4 <= end) {
    const std::size_t n = page[pos + 3];
    // A parameter that claims to run past the end stops the search, so the returned view stays
    // inside the page.
    if (pos + 4 + n > end) break;
    // Compares just the low byte of the two-byte parameter code. The view points into the caller's
    // buffer and may be empty when the parameter has no data.
    if (page[pos + 1] == code) return page.subspan(pos + 4, n);
    pos += 4 + n;
  }
  return std::nullopt;
}

std::uint32_t log_param_value(Bytes page, std::uint8_t code) {
  const auto v = find_log_param(page, code);
  // An absent parameter is unknown, whereas one that is present with an unhandled length, such as
  // zero or five bytes, gives 0.
  if (!v) return kUnknown;
  switch (v->size()) {
    case 1: return (*v)[0];
    case 2: return static_cast<std::uint32_t>((*v)[0]) << 8 | (*v)[1];
    case 3: return static_cast<std::uint32_t>((*v)[0]) << 16 | static_cast<std::uint32_t>((*v)[1]) << 8 | (*v)[2];
    case 4:
    case 8: return be32(*v, 0);
    default: return 0;
  }
}

std::optional<Counter64> log_param_counter(Bytes page, std::uint8_t code) {
  const auto v = find_log_param(page, code);
  // An empty parameter is refused here because the loop below would not run and ones would stay
  // true.
  if (!v || v->empty() || v->size() > 8) return std::nullopt;
  std::uint64_t value = 0;
  bool ones = true;
  // Collects up to eight big-endian bytes and notes whether each was 0xFF. The flag is needed
  // because a two-byte FF FF gives just 65535, which cannot be told from a real count by its
  // value.
  for (std::uint8_t b : *v) {
    value = value << 8 | b;
    ones = ones && b == 0xFF;
  }
  return Counter64{static_cast<std::uint32_t>(value >> 32), static_cast<std::uint32_t>(value), ones};
}

std::uint32_t add_counts(std::uint32_t a, std::uint32_t b) {
  // An unknown b leaves the running sum as it was, and an unknown a stays unknown even if b is
  // known.
  return (a == kUnknown || b == kUnknown) ? a : a + b;
}

Prediction decode_failure_prediction(Bytes page) {
  Prediction p;
  if (const auto v = find_log_param(page, 0)) {
    // The copy is padded with zeros, so a parameter shorter than two bytes can still be tested. An
    // empty one reads as 0x00 and gives code 1. If parameter 0 is absent, the code keeps its
    // initial value.
    std::uint8_t sense[8] = {};
    std::memcpy(sense, v->data(), std::min<std::size_t>(v->size(), 8));
    if (sense[0] == 0x5D)
      p.code = sense[1] == 0xFF ? 4 : 2;
    else if (sense[0] == 0x00)
      p.code = 1;
    else if (sense[0] == 0x0B)
      p.code = 3;
  }
  // When parameter 3 is absent the unknown marker becomes -1 minutes.
  p.minutes = static_cast<int>(log_param_value(page, 3));
  return p;
}

namespace {
// Bytes processed, as sectors of 512 bytes in two 32-bit halves.
void sectors(Bytes page, std::uint32_t& high, std::uint32_t& low) {
  const auto c = log_param_counter(page, 5);
  // An absent counter leaves the caller's two halves untouched.
  if (!c) return;
  if (c->all_ones) {
    high = low = kUnknown;
  } else {
    // Divides the 64-bit value by 512 across two halves: the low 9 bits of the high half move to
    // the top of the low half. For 2^32 + 512 bytes, high 1 and low 0x200 give 1 + 2^23 = 8388609
    // sectors and a high half of 0.
    low = c->low >> 9 | c->high << 23;
    high = c->high >> 9;
  }
}
}  // namespace

// An absent error parameter overwrites the old count with the unknown marker, while the sector
// halves keep their old values in that case.
void decode_disk_write_errors(Bytes page, DiskCounters& c) {
  c.hard_write = log_param_value(page, 6);
  c.corrected_write = log_param_value(page, 3);
  sectors(page, c.high_write, c.low_write);
}

void decode_disk_read_errors(Bytes page, DiskCounters& c) {
  c.hard_read = log_param_value(page, 6);
  c.ecc_reads = log_param_value(page, 4);
  c.corrected_read = log_param_value(page, 3);
  sectors(page, c.high_read, c.low_read);
}

// The status is the index, so the order of the texts is fixed, and disk_status_condition must gain
// an entry whenever this table does. A number outside the table gives an empty text.
const char* disk_status_text(int status) {
  static const char* const texts[] = {"",
                                      "Unknown",
                                      "OK",
                                      "Failed",
                                      "Not Configured",
                                      "Bad Cable",
                                      "Missing Was OK",
                                      "Missing Was Failed",
                                      "Predictive Failure",
                                      "Missing Was Predictive Failure",
                                      "Offline",
                                      "Missing Was Offline",
                                      "Hard Error"};
  return status >= 0 && status < static_cast<int>(std::size(texts)) ? texts[status] : "";
}

// Reduces a status to a condition of 2 ok, 3 degraded or 4 failed, with 1 for unknown. Status 8,
// predictive failure, gives 3, and status 3, failed, gives 4.
int disk_status_condition(int status) {
  static const int conditions[] = {0, 1, 2, 4, 1, 4, 4, 4, 3, 4, 4, 4, 3};
  return status >= 0 && status < static_cast<int>(std::size(conditions)) ? conditions[status] : 0;
}

// ------------------------------------------------------------------ tapes

void decode_tape_write_errors(Bytes page, TapeCounters& c) {
  // Assigns each field, which starts a new set of totals. Calling this after
  // decode_tape_read_errors would discard the read side.
  c.rewrites = log_param_value(page, 2);
  c.total_errors = log_param_value(page, 3);
  c.bytes = log_param_value(page, 5);
  c.uncorrectable = log_param_value(page, 6);
}

void decode_tape_read_errors(Bytes page, TapeCounters& c) {
  c.rereads = log_param_value(page, 2);
  // Adds to what the write page left behind, so that page must have been decoded into the same
  // counters first.
  c.total_errors = add_counts(c.total_errors, log_param_value(page, 3));
  c.bytes = add_counts(c.bytes, log_param_value(page, 5));
  c.uncorrectable = add_counts(c.uncorrectable, log_param_value(page, 6));
  // Must come last, when uncorrectable covers both pages. With 1 corrected write, 7 corrected
  // reads and 1 hard read this gives 1 + 7 + 1 = 9.
  c.total_errors = add_counts(c.total_errors, c.uncorrectable);
}

std::array<std::uint8_t, 4> vendor_param(Bytes page, std::uint8_t code) {
  // Always gives four bytes. Short or absent parameters are filled with zeros, so a caller cannot
  // tell an absent parameter from one that is zero.
  std::array<std::uint8_t, 4> out{};
  if (const auto v = find_log_param(page, code)) std::copy_n(v->begin(), std::min<std::size_t>(v->size(), 4), out.begin());
  return out;
}

TapeStatus decode_tape_status(std::uint8_t b0) {
  // Starts from an ok drive that needs no cleaning. Bit 0 asks for a new cleaning tape and either
  // of bits 1 and 2 for cleaning; a value of 0x03 sets both requests and condition 3. The status
  // itself stays 2.
  TapeStatus s{2, 2, 3, 3};
  if (b0 & 0x01) {
    s.clean_replace = 2;
    s.condition = 3;
  }
  if (b0 & 0x06) {
    s.clean_required = 2;
    s.condition = 3;
  }
  return s;
}

LibraryStatus decode_library_status(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  // Each table is indexed by a two-bit field, so the mask keeps the index within its four entries.
  // For b0 = 0x08 the door index is 1, giving 3, open; for b1 = 0x05 the state is 2 and the
  // temperature 3.
  static const int door[] = {4, 3, 2, 2};
  static const int state[] = {1, 2, 3, 4};
  static const int level[] = {2, 3, 4, 5};
  static const int hot_swap[] = {2, 3, 4, 1};
  LibraryStatus s{};
  s.door = door[(b0 >> 3) & 3];
  // A library's condition is the same number as its state; the door and the temperature do not
  // affect it.
  s.state = s.condition = state[b1 & 3];
  s.temperature = level[(b1 >> 2) & 3];
  s.redundancy = level[b2 & 3];
  s.hot_swap = hot_swap[(b2 >> 2) & 3];
  return s;
}

std::optional<int> decode_element_count(Bytes answer) {
  if (answer.size() < 14) return std::nullopt;
  // Offset 12 is the storage element count when the mode page directly follows the four-byte
  // header, so the request must get an answer without block descriptors.
  return answer[12] << 8 | answer[13];
}

int tape_type_by_product(std::string_view product) {
  struct Row {
    std::string_view start;
    int code;
  };
  static constexpr Row rows[] = {{"4326XX 27871-XXX", 2}, {"4586XX 28887-XXX", 3}, {"Python 27871-XXX", 4},
                                 {"SDX-500C", 15},        {"SDX-400C", 14}};
  // Matches the start of the product text, so trailing padding does no harm. Case counts, and no
  // match gives type 1.
  for (const Row& r : rows)
    if (product.substr(0, r.start.size()) == r.start) return r.code;
  return 1;
}

int tape_type_by_name(std::string_view name) {
  struct Row {
    std::string_view text;
    int code;
  };
  static constexpr Row rows[] = {{"4/8GB SLR DRV", 10},    {"12/24GB DAT DRV", 11}, {"12/24GB DAT 6 AL", 12},
                                 {"16/32GB MLR DRV", 13},  {"AIT 35", 14},          {"AIT 50", 15},
                                 {"20/40GB DAT DRV", 16},  {"40/80GB DLT DRV", 17}, {"20/40GB DAT 8 AL", 18},
                                 {"100GB SDLT DRV", 19},   {"AIT 35, LVD", 20},     {"TORVEX", 21}};
  // The first row found anywhere in the name wins, so row order matters. "TORVEX   40/80GB DLT DRV
  // " contains two of the texts and gets 17, because the general "TORVEX" row comes last.
  for (const Row& r : rows)
    if (contains(name, r.text)) return r.code;
  return 1;
}

int magazine_size(std::string_view name) {
  if (contains(name, "12/24GB DAT 8 AL")) return 8;
  if (contains(name, "40GB DLT1 DRV")) return 16;
  if (contains(name, "AIT 35, LVD AL")) return 8;
  return 1;
}

// Indexed by status like the disk texts. Status 3 has an empty text of its own, and numbers
// outside the table are empty as well.
const char* tape_status_text(int status) {
  static const char* const texts[] = {"", "Unknown", "OK", "", "Failed", "Offline", "Missing", "Missing", "Missing"};
  return status >= 0 && status < static_cast<int>(std::size(texts)) ? texts[status] : "";
}

const char* library_state_text(int state) {
  static const char* const texts[] = {"", "Unknown", "Ok", "Degraded", "Failed", "Offline"};
  return state >= 0 && state < static_cast<int>(std::size(texts)) ? texts[state] : "";
}

// ------------------------------------------------------------------ conditions

int combine_condition(int running, int next) {
  // Folds one condition into a roll-up that starts at 2. An ok part changes nothing, and an
  // unknown one shows as 1 only while the rest is ok. So 2, then 1, then 3, then 1 gives 1, 3, 3
  // in turn.
  if (next == 2) return running;
  if (next < 2 || next > 4) return running == 2 ? 1 : running;
  return running < next ? next : running;
}

// ------------------------------------------------------------------ traps

TrapText scsi_trap(int trap_id, int number, std::string_view text) {
  char buf[256] = {};
  // Bounds the text and terminates it for the format calls, which also cut the message to the
  // buffer. The disk and door traps use text and the others use number, so a caller must fill the
  // one that its trap needs.
  const std::string s(text.substr(0, 255));
  TrapText t;
  switch (trap_id) {
    case 5008:
      std::snprintf(buf, sizeof buf, "Tape drive cleaning required: Status is now %d\n", number);
      // Item numbers are positions in the item table of the object sent with the trap, so a change
      // in that table's order has to be repeated here.
      t.items = {8};
      break;
    case 5009:
      std::snprintf(buf, sizeof buf, "Tape drive cleaning tape needs replacing. Status is now %d\n", number);
      t.items = {9};
      break;
    case 5013:
      std::snprintf(buf, sizeof buf, "Tape library %s door opened", s.c_str());
      t.items = {10};
      break;
    case 5014:
      std::snprintf(buf, sizeof buf, "Tape library %s door closed", s.c_str());
      t.items = {10};
      break;
    case 5017:
      std::snprintf(buf, sizeof buf, "SCSI Physical Drive Status Changed: Status is now %s\n", s.c_str());
      t.items = {8, 0, 1, 2, 5, 3, 4, 29};
      break;
    case 5018:
      std::snprintf(buf, sizeof buf, "Tape Library Status Changed: Status is now %d\n", number);
      t.items = {0, 1, 2, 3, 9, 16, 10, 12};
      break;
    case 5019:
      std::snprintf(buf, sizeof buf, "Tape Drive Status Changed: Status is now %d\n", number);
      t.items = {0, 1, 2, 3, 11, 13, 7, 14};
      break;
    default:
      // An unlisted trap number gives an empty text and adds no items.
      break;
  }
  t.text = buf;
  return t;
}

// ------------------------------------------------------------------ controllers

int controller_model(std::uint32_t key) {
  // The key is the first configuration word: vendor in the low half, device in the high half.
  // 0x00C09005 is therefore device 0x00C0 of vendor 0x9005 and gives 12.
  const std::uint32_t vendor = key & 0xFFFF, device = key >> 16;
  if (vendor == 0x1000) {
    switch (device) {
      case 0x0001: return 4;
      case 0x0003: return 6;
      case 0x000F: return 8;
      case 0x000C:
      case 0x0012: return 10;
      case 0x000A:
      case 0x000B: return 11;
      default: return 1;
    }
  }
  if (vendor == 0x9005 && (device == 0x0080 || device == 0x00C0)) return 12;
  if (vendor == 0x110E && (device == 0x1044 || device == 0x1144)) return 2;
  if (vendor == 0x110E && (device == 0x3044 || device == 0x3144)) return 5;
  return 1;
}

std::vector<PciController> parse_lspci(std::string_view text, const std::function<int(int, int)>& slot_of,
                                       std::size_t* more_out) {
  std::vector<PciController> out;
  std::size_t more = 0;
  int adaptec = 0, symbios = 0;
  const auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!contains(line, "SCSI")) continue;
    unsigned bus = 0, dev = 0, fn = 0;
    const std::string head(line.substr(0, 16));
    // The line must start with bus:device.function in hexadecimal, within the PCI limits of 32
    // devices and 8 functions. Other lines that mention SCSI are passed over.
    if (std::sscanf(head.c_str(), "%x:%x.%x", &bus, &dev, &fn) != 3 || bus > 0xFF || dev > 0x1F || fn > 7)
      continue;
    // Controllers beyond the table's limit are counted for the caller but take no part in the
    // vendor ordinals.
    if (out.size() >= kMaxPciControllers) {
      ++more;
      continue;
    }
    PciController c;
    c.bus = static_cast<int>(bus);
    c.device = static_cast<int>(dev);
    c.function = static_cast<int>(fn);
    // Without a lookup function, or when it returns a number that does not fit a byte, the
    // controller is marked as having no slot.
    c.slot = slot_of ? slot_of(c.bus, c.device) : kNoSlot;
    if (c.slot < 0 || c.slot > 255) c.slot = kNoSlot;
    if (contains(line, "Adaptec")) {
      c.vendor_kind = kAdaptec;
      // Ordinals count from 0 per vendor in listing order. map_hosts uses the Adaptec ones to
      // place a host whose PCI location is not known.
      c.vendor_ordinal = adaptec++;
    } else if (contains(line, "Symbios")) {
      c.vendor_kind = kSymbios;
      c.vendor_ordinal = symbios++;
    }
    // The configuration dump is expected straight after the heading: offset 00 on the next line
    // and 10 on the one after. If a line is absent or has another offset, the field keeps its
    // default.
    const auto b00 = i + 1 < lines.size() ? config_bytes(lines[i + 1], 0x00) : std::vector<int>{};
    if (b00.size() >= 4)
      c.model = controller_model(static_cast<std::uint32_t>(b00[3]) << 24 | static_cast<std::uint32_t>(b00[2]) << 16 |
                                 static_cast<std::uint32_t>(b00[1]) << 8 | static_cast<std::uint32_t>(b00[0]));
    const auto b10 = i + 2 < lines.size() ? config_bytes(lines[i + 2], 0x10) : std::vector<int>{};
    // Bit 0 of a base address register marks an I/O address. The bytes 01 e8 give 0xe800; a memory
    // address has the bit clear and is ignored.
    if (b10.size() >= 2 && (b10[0] & 1)) c.io_base = (b10[0] & 0xFE) | b10[1] << 8;
    out.push_back(c);
  }
  if (more_out) *more_out = more;
  return out;
}

std::vector<int> ioport_bases(std::string_view ioports, std::string_view driver) {
  std::vector<int> bases;
  // An empty name would be found in each line and match the whole table.
  if (driver.empty()) return bases;
  for (std::string_view line : split_lines(ioports)) {
    if (bases.size() >= kMaxIoBases) break;
    if (!contains(line, driver)) continue;
    const std::string rest(skip_leading_blanks(line).substr(0, 64));
    unsigned start = 0;
    // Takes the start of a range such as "e800-e8ff". The order of the listing is kept, because
    // map_hosts pairs the bases with hosts by position.
    if (std::sscanf(rest.c_str(), "%x-", &start) == 1) bases.push_back(static_cast<int>(start));
  }
  return bases;
}

std::optional<int> aic_pci_location(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    const auto at = line.find("PCI");
    if (at == std::string_view::npos) continue;
    const std::string from(line.substr(at, 64));
    unsigned bus = 0, dev = 0, fn = 0;
    if (std::sscanf(from.c_str(), "PCI %x/%x/%x", &bus, &dev, &fn) != 3) continue;
    // Packs the location as bus, device, function, one byte each, just as name_by_io_or_pci builds
    // its key. "PCI 0/5/1" gives 0x0501.
    return static_cast<int>((bus & 0xFF) << 16 | (dev & 0xFF) << 8 | (fn & 0xFF));
  }
  return std::nullopt;
}

std::vector<int> host_numbers(const std::vector<std::string>& entries) {
  std::vector<int> hosts;
  for (const std::string& e : entries) {
    // Accepts plain decimal names; the limit of nine digits keeps stoi below the int range, so it
    // cannot throw.
    if (e.empty() || e.size() > 9 || !std::all_of(e.begin(), e.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    hosts.push_back(std::stoi(e));
  }
  // The numeric sort puts 10 after 2, which a sort by text would not, and brings duplicates
  // together for unique. map_hosts depends on this ascending order.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

namespace {
std::string host_name(int host) { return "scsi" + std::to_string(host); }

bool name_by_io_or_pci(std::vector<PciController>& table, int io, int key, int host) {
  for (PciController& c : table) {
    // A key of 0 selects the search by I/O base, and any other key the search by PCI location. A
    // base of 0 never matches, since it is what controllers without an I/O address hold.
    const bool match = key == 0 ? (io != 0 && c.io_base == io)
                                : (io == 0 && (c.bus << 16 | c.device << 8 | c.function) == key);
    if (match) {
      c.host = host_name(host);
      return true;
    }
  }
  return false;
}
}  // namespace

void map_hosts(std::vector<PciController>& table, const std::vector<DriverHosts>& drivers,
               std::string_view ioports, const std::function<std::string(int)>& aic_text) {
  for (const DriverHosts& d : drivers) {
    const bool ncr = contains(d.driver, "ncr53c8xx");
    if (ncr || contains(d.driver, "sym53c8xx")) {
      const auto bases = ioport_bases(ioports, ncr ? "ncr53c8xx" : "sym53c8xx");
      // The first host takes the first I/O range of the driver, the second host the next. Surplus
      // hosts or ranges are left unpaired.
      for (std::size_t i = 0; i < d.hosts.size() && i < bases.size(); ++i)
        name_by_io_or_pci(table, bases[i], 0, d.hosts[i]);
    } else if (contains(d.driver, "aic7xxx")) {
      int ordinal = 0;
      for (int host : d.hosts) {
        // A host whose text is unavailable or names no PCI location gets the marker value, so the
        // search by location finds nothing and the ordinal decides.
        const int key = aic_text ? aic_pci_location(aic_text(host)).value_or(kNoPciLocation) : kNoPciLocation;
        if (!name_by_io_or_pci(table, 0, key, host))
          for (PciController& c : table)
            if (c.vendor_kind == kAdaptec && c.vendor_ordinal == ordinal) c.host = host_name(host);
        // Advances for hosts found by location too, so that the ordinal stays in step with the
        // controllers. With hosts 10 and 11, host 11 has ordinal 1 and falls to the second Adaptec
        // controller.
        ++ordinal;
      }
    }
  }
}

int attached_devices(std::string_view proc_scsi) {
  int n = 0;
  // The kernel's listing has one line with "Host" for each device, so the count is of devices, not
  // of host adapters.
  for (std::string_view line : split_lines(proc_scsi))
    if (contains(line, "Host")) ++n;
  return n;
}

int bus_index(Bytes map, int slot, int device, int function) {
  // The map is a run of three-byte entries: bus index, slot, device-function number. Device 14,
  // function 1 is looked up as 14 * 8 + 1 = 0x71.
  const int devfn = device * 8 + function;
  for (std::size_t i = 0; i + 3 <= map.size(); i += 3)
    if (map[i + 1] == (slot & 0xFF) && map[i + 2] == (devfn & 0xFF)) return static_cast<std::int8_t>(map[i]);
  // With an empty map or no matching entry, the functions of a card are numbered from 1.
  return function + 1;
}

}  // namespace zagscsid
