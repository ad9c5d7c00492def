// Decoders of the SCSI agent: everything it takes from SCSI command answers,
// driver /proc texts, the "lspci -x" listing and the ROM's slot map, and the
// tables that turn codes into MIB values. Pure functions, no I/O.
//
// Every decoder is bounded by what it is given: a short answer or a malformed
// line gives the "unknown" result the agent documents, never a read past the
// end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zagscsid {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t be32(Bytes b, std::size_t off);  // caller has checked the length

// ------------------------------------------------------------------ texts

// Characters from the start of src while they are printable (resp.
// alphanumeric), at most max.
std::string copy_printable(Bytes src, std::size_t max);
std::string copy_alnum(Bytes src, std::size_t max);
// The rest of one line from its first non-blank character (blanks and tabs
// skipped; the line ends at a newline or the end of the text).
std::string_view skip_leading_blanks(std::string_view line);

// ------------------------------------------------------------------ commands
// Command descriptor blocks the agent sends.

using Cdb = std::vector<std::uint8_t>;
Cdb inquiry_cdb(std::uint8_t evpd, std::uint8_t page, std::uint8_t length);
Cdb read_capacity_cdb();
Cdb read_defect_cdb();
Cdb mode_sense_cdb(std::uint8_t dbd, std::uint8_t page, std::uint8_t length);
// LOG SENSE of `page` (cumulative values), 255 bytes; control byte as given.
Cdb log_sense_cdb(std::uint8_t page, std::uint8_t control = 0);

inline constexpr std::size_t kInquiryLength = 96;
inline constexpr std::size_t kSerialLength = 64;
inline constexpr std::size_t kLogLength = 255;
inline constexpr std::uint8_t kSerialPage = 0x80;
inline constexpr std::uint8_t kVendorInquiryPage = 0xCC;
inline constexpr std::uint8_t kWriteErrorPage = 0x02;
inline constexpr std::uint8_t kReadErrorPage = 0x03;
inline constexpr std::uint8_t kInfoExceptionsPage = 0x2F;
inline constexpr std::uint8_t kVendorLogPage = 0x3E;
inline constexpr std::uint8_t kInfoExceptionsModePage = 0x1C;
inline constexpr std::uint8_t kElementAddressModePage = 0x1D;
// LOG SENSE results that count as success for the tape pages.
inline bool log_status_ok(int status) { return status == 0 || status == 34; }

// ------------------------------------------------------------------ INQUIRY

struct Inquiry {
  std::string vendor;    // bytes 8-15
  std::string product;   // bytes 16-31
  std::string revision;  // bytes 32-35
};
// Standard layout (also the vendor page CCh): each field its printable run,
// at most the given number of characters (and at most its width).
Inquiry decode_inquiry(Bytes answer, std::size_t vendor_max, std::size_t product_max,
                       std::size_t revision_max);
// Unit serial number page: the alphanumeric run from byte 4, at most
// min(max, 16) characters.
std::string decode_serial(Bytes answer, std::size_t max);

// ------------------------------------------------------------------ disks

// Capacity in MiB of last block address x block length, in 64-bit arithmetic,
// clamped to what a signed 32-bit item holds.
int capacity_mib(std::uint32_t last_lba, std::uint32_t block_length);
// From the 8 bytes of READ CAPACITY; nullopt when shorter.
std::optional<int> decode_capacity(Bytes answer);
// Used reallocations from the READ DEFECT DATA header: format 4 or 5 gives
// length / 8, format 0 length / 4, another format -1; nullopt when short.
std::optional<int> decode_defect_count(Bytes answer);
// Failure-prediction support from the MODE SENSE answer of the informational
// exceptions page: 3 when the page is there and its DEXCPT bit is clear, else 2.
int decode_prefail_support(Bytes answer);

// LOG SENSE pages. A page is {code, subpage, length (2 bytes, big-endian),
// parameters}; a parameter is {code (2 bytes), control byte, length n, n
// value bytes}. Walks stop at the page length, at the bytes received and at
// the first parameter that does not fit.
std::optional<Bytes> find_log_param(Bytes page, std::uint8_t code);  // matches the code's low byte
// Value by its length: 1 the byte; 2, 3 big-endian; 4 and 8 the big-endian
// value of the first four bytes; any other length 0. Missing: 0xFFFFFFFF.
std::uint32_t log_param_value(Bytes page, std::uint8_t code);
struct Counter64 {
  std::uint32_t high = 0, low = 0;
  bool all_ones = false;
};
// A counter of 1 to 8 bytes as a big-endian number (all_ones when every byte
// is FFh); nullopt when the parameter is missing, empty or longer than 8.
std::optional<Counter64> log_param_counter(Bytes page, std::uint8_t code);
// a + b, unless either is 0xFFFFFFFF (unknown): then a.
std::uint32_t add_counts(std::uint32_t a, std::uint32_t b);

struct Prediction {
  int code = 0;      // 4 none, 2 failure predicted, 3 warning, 1 no error, 0 unknown
  int minutes = -1;  // parameter 3, -1 when missing
};
Prediction decode_failure_prediction(Bytes page);

struct DiskCounters {
  std::uint32_t hard_write, corrected_write, hard_read, ecc_reads, corrected_read;
  std::uint32_t high_write, low_write, high_read, low_read;  // sectors of 512 bytes
};
// Fold one page into the counters (only the page's own fields change).
void decode_disk_write_errors(Bytes page, DiskCounters& c);
void decode_disk_read_errors(Bytes page, DiskCounters& c);

// Disk status (index) -> text of the log line and condition (0: unchanged).
const char* disk_status_text(int status);
int disk_status_condition(int status);

// ------------------------------------------------------------------ tapes

struct TapeCounters {
  std::uint32_t rewrites, rereads, total_errors, uncorrectable, bytes;
};
void decode_tape_write_errors(Bytes page, TapeCounters& c);
void decode_tape_read_errors(Bytes page, TapeCounters& c);

// The first four value bytes of a parameter of the vendor log page (zero
// where the parameter is shorter or missing).
std::array<std::uint8_t, 4> vendor_param(Bytes page, std::uint8_t code);

struct TapeStatus {
  int condition, status, clean_replace, clean_required;
};
TapeStatus decode_tape_status(std::uint8_t b0);
inline constexpr TapeStatus kTapeFailed{4, 4, 1, 1};

struct LibraryStatus {
  int state, condition, door, temperature, redundancy, hot_swap;
};
LibraryStatus decode_library_status(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);
inline constexpr LibraryStatus kLibraryFailed{5, 4, 1, 1, 1, 1};
inline constexpr int kDoorClosed = 2;
inline constexpr int kDoorOpen = 3;

// Storage elements of a MODE SENSE answer of the element address page
// (bytes 12-13); nullopt when shorter.
std::optional<int> decode_element_count(Bytes answer);

int tape_type_by_product(std::string_view product);
int tape_type_by_name(std::string_view name);
int magazine_size(std::string_view name);

const char* tape_status_text(int status);
const char* library_state_text(int state);

// ------------------------------------------------------------------ conditions

// Rolls `next` into `running`: a worse condition (3 before 2, 4 before 3)
// wins; a value outside 2-4 only replaces ok (as 1).
int combine_condition(int running, int next);

// ------------------------------------------------------------------ traps

struct TrapText {
  std::string text;
  std::vector<int> items;
};
// Text and item numbers of a trap. `number` fills the %d of 5008, 5009,
// 5018 and 5019, `text` the %s of 5013, 5014 (serial number) and 5017
// (status text). Another trap number gives an empty text and no items.
TrapText scsi_trap(int trap_id, int number, std::string_view text);

// ------------------------------------------------------------------ controllers

inline constexpr std::size_t kMaxPciControllers = 32;
inline constexpr int kNoSlot = 255;
enum VendorKind { kOtherVendor = 0, kAdaptec = 1, kSymbios = 2 };

struct PciController {
  int bus = 0, device = 0, function = 0;
  int slot = kNoSlot;
  int model = 1;
  std::string host;  // "scsiN" once a driver's entry names it
  int io_base = 0;   // start of BAR0 when it is an I/O range
  int vendor_kind = kOtherVendor;
  int vendor_ordinal = 0;
};

// Model code of the first four configuration bytes (device id << 16 | vendor id).
int controller_model(std::uint32_t key);
// SCSI controllers of an "lspci -x" listing: header lines naming "SCSI",
// each followed by its "00:" and "10:" configuration lines. slot_of(bus,
// device) gives the slot (255 none). At most kMaxPciControllers entries;
// more_out (when given) receives the number of controllers left out.
std::vector<PciController> parse_lspci(std::string_view text,
                                       const std::function<int(int bus, int device)>& slot_of,
                                       std::size_t* more_out = nullptr);

inline constexpr std::size_t kMaxIoBases = 30;
// Start addresses of the /proc/ioports ranges whose line names the driver,
// in file order (at most kMaxIoBases).
std::vector<int> ioport_bases(std::string_view ioports, std::string_view driver);
// bus << 16 | device << 8 | function from the first line of an aic7xxx host
// text that holds "PCI b/d/f"; nullopt when none.
std::optional<int> aic_pci_location(std::string_view text);
inline constexpr int kNoPciLocation = 0x0F0F0F;

// Host numbers of a driver's /proc/scsi directory entries (names that are
// whole decimal numbers), ascending.
std::vector<int> host_numbers(const std::vector<std::string>& entries);

struct DriverHosts {
  std::string driver;      // directory name under /proc/scsi
  std::vector<int> hosts;  // ascending
};
// Names the controllers of the table after the driver hosts: an ncr53c8xx or
// sym53c8xx host by the I/O range of the same position in /proc/ioports, an
// aic7xxx host by the PCI location in its text (aic_text(host)), else by its
// ordinal among the Adaptec controllers.
void map_hosts(std::vector<PciController>& table, const std::vector<DriverHosts>& drivers,
               std::string_view ioports, const std::function<std::string(int host)>& aic_text);

// Number of devices /proc/scsi/scsi lists (its lines holding "Host").
int attached_devices(std::string_view proc_scsi);

// Bus index of a controller from the ROM's slot map (three-byte entries
// {bus index, slot, device * 8 + function}): the first entry of that slot
// and device/function; without one, function + 1.
int bus_index(Bytes map, int slot, int device, int function);

}  // namespace zagscsid
