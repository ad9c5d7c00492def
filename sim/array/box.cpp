/*
 * Plays the SCSI side of a simulated array box: a command block and an address pair come in, and
 * data or check-condition sense goes out in a BoxOutcome. At the controller address, array command
 * blocks are unpacked into command, unit and block for Controller::bmic, once a pending reset or
 * not-ready sense has had its turn. An address on a bus is tried as a tape, then as the enclosure
 * processor, then as a disk, while {0x40, n} picks a logical drive. The storage behind all of them
 * has one non-recursive mutex, so it is held here just around code that does not lock it again.
 */
#include "sim/array/box.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/array/bmic.h"
#include "sim/profile.h"

namespace torvex::sim::array {

// Separators are dropped wherever they stand, so the 16 hex digits left are what counts. Each pair
// goes through parse_uint with a 0x prefix, and a pair that is not hexadecimal gives nullopt.
std::optional<Wwn> parse_wwn(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != ':' && c != ' ') hex += c;
  if (hex.size() != 16) return std::nullopt;
  Wwn w{};
  for (int i = 0; i < 8; ++i) {
    auto v = parse_uint("0x" + hex.substr(2 * i, 2), 255);
    if (!v) return std::nullopt;
    w[i] = static_cast<std::uint8_t>(*v);
  }
  return w;
}

// Fills 18 bytes of fixed-format sense: byte 7 says 10 more bytes follow the first 8. moved goes
// back to 0, so call this after any data was placed, not before.
void check_condition(BoxOutcome& o, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  o.status = 0x02;
  o.sense.assign(18, 0);
  o.sense[0] = 0x70;
  o.sense[2] = key;
  o.sense[7] = 10;
  o.sense[12] = asc;
  o.sense[13] = ascq;
  o.moved = 0;
}

namespace {

// Copies without padding or a terminator; the caller prepares the field with zeros or blanks
// first.
void put_text(std::uint8_t* out, std::size_t n, const std::string& s) { std::memcpy(out, s.data(), std::min(n, s.size())); }

// Cuts the answer to the caller's length and records in moved what was really copied. Nothing is
// touched for a length of 0.
void put_bytes(BoxOutcome& o, std::uint8_t* data, std::uint32_t length, const std::uint8_t* from, std::size_t n) {
  o.moved = static_cast<std::uint32_t>(std::min<std::size_t>(length, n));
  if (o.moved > 0) std::memcpy(data, from, o.moved);
}

// Vital product data pages of the controller: 0 (the list), 0x80 (serial),
// 0xC0 (world-wide names: node, port 0, port 1).
void vpd_page(Controller& c, std::uint8_t page, std::uint8_t* data, std::uint32_t length, BoxOutcome& o) {
  std::uint8_t p[64] = {};
  p[0] = 0x0C;
  p[1] = page;
  const Identity& id = c.identity();
  switch (page) {
    case 0x00:
      p[3] = 3;
      p[4] = 0x00, p[5] = 0x80, p[6] = 0xC0;
      put_bytes(o, data, length, p, 7);
      o.what = "inquiry page 0x00";
      return;
    case 0x80:
      // At most 40 serial characters, so header and text (44 bytes) stay inside the 64-byte page,
      // and the length byte matches what is sent.
      p[3] = static_cast<std::uint8_t>(std::min<std::size_t>(id.serial.size(), 40));
      put_text(p + 4, 40, id.serial);
      put_bytes(o, data, length, p, 4u + p[3]);
      o.what = "inquiry page 0x80";
      return;
    case 0xC0: {
      p[3] = 36;
      // Three entries of 12 bytes, each a 4-byte head and an 8-byte name, make the 36 in the
      // length byte. Both ports report the same port name.
      const std::uint8_t* names[3] = {id.wwnn.data(), id.wwpn.data(), id.wwpn.data()};
      for (int k = 0; k < 3; ++k) {
        std::uint8_t* d = p + 4 + 12 * k;
        d[3] = 8;
        std::memcpy(d + 4, names[k], 8);
      }
      put_bytes(o, data, length, p, 40);
      o.what = "inquiry page 0xc0";
      return;
    }
    default:
      check_condition(o, 0x05, 0x24);
      o.what = "inquiry page unsupported";
  }
}

// Vendor commands 0xC0: 1 device state, 3 unique ids, 7 bus information.
void vendor(Controller& c, const std::uint8_t* cdb, std::uint8_t* data, std::uint32_t length, BoxOutcome& o) {
  std::vector<std::uint8_t> r;
  switch (cdb[1]) {
    case 1:
      r.assign(28, 0);
      // The length in the header leaves out the header itself: 28 - 4 = 24.
      r[3] = 24;
      r[4] = 1, r[5] = 1;  // default and current mode
      r[6] = c.identity().redundancy == 2 ? 1 : 0;  // path status: a standby path is not online
      o.what = "device state";
      break;
    case 3:
      r.assign(32, 0);
      std::memcpy(r.data(), c.identity().wwnn.data(), 8);
      std::memcpy(r.data() + 8, c.identity().wwpn.data(), 8);
      o.what = "unique ids";
      break;
    case 7:
      r.assign(513, 0);
      o.what = "bus information bus " + std::to_string(cdb[7]);
      break;
    default:
      check_condition(o, 0x05, 0x20);
      o.what = "vendor command unsupported";
      return;
  }
  put_bytes(o, data, length, r.data(), r.size());
}

// The commands whose block number carries a drive in its top byte. box_command uses this to
// translate bus-and-drive ids and to tell a missing drive from other failures.
bool drive_command(std::uint8_t command) {
  return command == bmic::kIdentifyPhysicalDrive || command == bmic::kDriveMonitorData ||
         command == bmic::kDriveThresholds || command == bmic::kMonitoredFlags || command == bmic::kReturnErrorLog;
}

// A tape drive on one of the box's buses: standard inquiry (sequential
// access), its serial number page 80h, the maker's page CCh when the drive
// has one, log pages 2, 3 and 3Eh (the controller's), TEST UNIT READY; unit
// attentions and a lasting sense on demand. False when no tape is there.
bool tape_command(Controller& c, int bus, int target, const std::uint8_t* cdb, std::uint8_t* data,
                  std::uint32_t length, BoxOutcome& o) {
  const std::uint8_t op = cdb[0];
  {
    // The lock ends with this block. LOG SENSE falls out of it on purpose, since Controller::scsi
    // takes the same mutex and would deadlock otherwise.
    std::lock_guard<std::mutex> g(c.storage()->mu);
    Tape* t = nullptr;
    for (Tape& x : c.storage()->tapes)
      if (x.present && x.bus == bus && x.target == target) t = &x;
    if (t == nullptr) return false;
    o.what = "tape " + std::to_string(bus) + "." + std::to_string(target) + " command " + std::to_string(op);
    // Each counted attention uses up one command, whatever the command is, and comes before the
    // lasting sense. With a count of 2, two commands answer 6/29 and the third sees the sense
    // state or the drive.
    if (t->unit_attentions > 0) {
      --t->unit_attentions;
      check_condition(o, 0x06, 0x29);
      return true;
    }
    if (t->sense == "not-ready") return check_condition(o, 0x02, 0x04, 0x01), true;
    if (t->sense == "gone") return check_condition(o, 0x05, 0x25), true;
    if (t->sense == "no-answer") return check_condition(o, 0x04, 0x05), true;
    if (op == 0x00) return true;
    if (op == 0x12) {
      std::uint8_t p[96] = {};
      const bool evpd = (cdb[1] & 1) != 0;
      const bool has_cc = !t->page_cc_product.empty();
      // Standard data and page CCh share one layout; only the three texts differ. A drive without
      // a page CCh product refuses that page like any unknown one.
      if (!evpd || cdb[2] == 0xCC) {
        if (evpd && !has_cc) return check_condition(o, 0x05, 0x24), true;
        p[0] = 0x01;
        p[1] = 0x80;  // removable medium
        p[2] = 3;
        p[4] = 91;
        std::memset(p + 8, ' ', 28);
        put_text(p + 8, 8, evpd ? "TORVEX" : t->vendor);
        put_text(p + 16, 16, evpd ? t->page_cc_product : t->product);
        put_text(p + 32, 4, evpd ? t->page_cc_revision : t->revision);
        p[41] = has_cc ? 0x0C : 0x00;
        p[43] = t->subtype;
        put_bytes(o, data, std::min<std::uint32_t>(length, cdb[4]), p, sizeof p);
      } else if (cdb[2] == 0x80) {
        const std::size_t n = std::min<std::size_t>(t->serial.size(), 92);
        p[0] = 0x01;
        p[1] = 0x80;
        p[3] = static_cast<std::uint8_t>(n);
        std::memcpy(p + 4, t->serial.data(), n);
        // The allocation length in byte 4 of the command limits the answer as well as the caller's
        // buffer.
        put_bytes(o, data, std::min<std::uint32_t>(length, cdb[4]), p, 4 + n);
      } else {
        check_condition(o, 0x05, 0x24);
      }
      return true;
    }
    if (op != 0x4D) return check_condition(o, 0x05, 0x20), true;
  }
  // LOG SENSE: the controller builds the pages.
  std::vector<std::uint8_t> page(1024, 0);
  // LOG SENSE has a two-byte allocation length in bytes 7 and 8, high byte first.
  const std::uint32_t want = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(cdb[7]) << 8 | cdb[8]);
  // scsi counts buses from 1, so the bus is raised again here. It refuses pages other than 2, 3
  // and 3Eh, which becomes an invalid-field sense.
  if (c.scsi(bus + 1, target, cdb, 10, page.data(), page.size()) != 0) return check_condition(o, 0x05, 0x24), true;
  // The real size is the 4-byte header plus the page length in bytes 2 and 3. For page 2 that is 4
  // + 30 = 34 of the 1024 bytes.
  const std::size_t n = 4u + (static_cast<std::size_t>(page[2]) << 8 | page[3]);
  put_bytes(o, data, want, page.data(), n);
  return true;
}

}  // namespace

// The vendor and product fields are blanked before the texts go in, so short names are padded as
// INQUIRY data requires and longer ones are cut at 8 and 16 characters.
void put_inquiry(BoxOutcome& o, std::uint8_t* data, std::uint32_t length, std::uint8_t type, const std::string& vendor,
                 const std::string& product) {
  std::uint8_t inq[96] = {};
  inq[0] = type;
  inq[2] = 3;
  inq[4] = 91;
  std::memset(inq + 8, ' ', 24);
  put_text(inq + 8, 8, vendor);
  put_text(inq + 16, 16, product);
  std::memcpy(inq + 32, "1.00", 4);
  put_bytes(o, data, length, inq, sizeof inq);
}

// Locks inside the calls it makes, so the caller must not hold the storage mutex. An outcome with
// status 0 and moved 0 is a plain success without data, as for TEST UNIT READY.
BoxOutcome box_command(Controller& c, const BoxFace& face, int first, int second, const std::uint8_t* cdb,
                       std::uint8_t* data, std::uint32_t length) {
  BoxOutcome o;
  const std::uint8_t op = cdb[0];
  if (first == 0 && second == 0) {
    if (op == 0x26 || op == 0x27) {
      const std::uint8_t command = cdb[6];
      // Bytes 2 to 5 form the block number, high byte first. Controller::bmic looks for a drive in
      // the top byte, which is why the identify command's drive in byte 5 is moved up there.
      std::uint32_t block = static_cast<std::uint32_t>(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
      // The drive of identify physical drive travels in the last detail byte.
      if (command == bmic::kIdentifyPhysicalDrive) block = static_cast<std::uint32_t>(cdb[5]) << 24;
      const std::uint32_t transfer = static_cast<std::uint32_t>(cdb[7]) << 8 | cdb[8];
      const std::uint32_t n = std::min(transfer, length);
      o.what = Controller::describe(command, cdb[1], block) + " length " + std::to_string(transfer);
      // A drive id with bit 7 set names bus (bits 4-6) and drive (bits 0-3):
      // the controller's drive index.
      const std::uint8_t id = static_cast<std::uint8_t>(block >> 24);
      // Turns a bus-and-drive id into the index bmic expects. Id 0x93 is bus 1, drive 3: index 10
      // on the small map (7 per bus), 19 with 16 drives per bus. The log text above keeps the id
      // as it was sent.
      if (drive_command(command) && (id & 0x80))
        block = static_cast<std::uint32_t>(c.drive_index((id >> 4) & 7, id & 0x0F) & 0x7F) << 24 | (block & 0xFFFFFF);
      std::uint8_t key = 0, asc = 0, ascq = 0;
      // Asked before the command runs, so a reset or not-ready controller does not carry it out.
      if (c.pending_sense(key, asc, ascq)) {
        check_condition(o, key, asc, ascq);
        o.what += " -> sense " + std::to_string(key) + "/" + std::to_string(asc) + "/" + std::to_string(ascq);
        return o;
      }
      // A transfer shorter than the reply gets the reply's first bytes.
      std::vector<std::uint8_t> reply(std::max<std::size_t>(n, bmic::transfer_length(command)), 0);
      // The caller's bytes go in first because blinking LEDs reads its record from this buffer;
      // for the other commands bmic clears it.
      if (n > 0) std::memcpy(reply.data(), data, n);
      const int r = c.bmic(command, cdb[1], block, reply.data(), reply.size());
      if (n > 0) std::memcpy(data, reply.data(), n);
      if (r != 0) {
        o.what += " failed " + std::to_string(r);
        // Result 3 of a drive command means an empty bay. Every other failure, such as a forced
        // one or an unknown command, becomes the hardware-error sense.
        if (drive_command(command) && r == 3)
          check_condition(o, 0x05, 0x3A);  // no drive in that bay
        else
          check_condition(o, 0x04, 0x44);
        return o;
      }
      o.moved = n;
      return o;
    }
    if (op == 0x12) {
      if (cdb[1] & 0x01) {
        vpd_page(c, cdb[2], data, length, o);
      } else {
        put_inquiry(o, data, length, face.type, face.vendor, face.product);
        o.what = "inquiry";
      }
      return o;
    }
    if (op == 0xC0) {
      vendor(c, cdb, data, length, o);
      return o;
    }
    check_condition(o, 0x05, 0x20);
    o.what = "unsupported";
    return o;
  }
  // A tape on one of the box's buses (it takes the storage's lock itself).
  if (first >= 1 && first != 0x40 && tape_command(c, first - 1, second, cdb, data, length, o)) return o;
  // Taken after the tape attempt, which locks the same mutex, and then held to the end because
  // units, boxes and drives are read below.
  std::lock_guard<std::mutex> g(c.storage()->mu);
  if (first == 0x40) {
    o.what = "logical drive " + std::to_string(second);
    // Units count from 0 here but from 1 in control commands, so {0x40, 0} is unit 1. A deleted
    // unit keeps its slot and must be refused explicitly.
    if (static_cast<std::size_t>(second) >= c.storage()->units.size() ||
        c.storage()->units[static_cast<std::size_t>(second)].deleted)
      check_condition(o, 0x05, 0x25);
    else if (op == 0x12)
      put_inquiry(o, data, length, 0x00, "TORVEX", "LOGICAL VOLUME");
    else if (op != 0x00)
      check_condition(o, 0x05, 0x20);
    return o;
  }
  const int bus = first - 1, target = second;
  if (target == bmic::ses::kTarget && op == 0x08 && bus >= 0) {
    // The enclosure processor: a page read {0x08, 0, 0, page, length, 0}.
    o.what = "enclosure page " + std::to_string(cdb[3]) + " bus " + std::to_string(bus);
    // Left uninitialised: enclosure_page clears it before filling it, and on a refusal nothing of
    // it is copied. An allocation length of 0 asks for 256 bytes.
    std::uint8_t page[bmic::ses::kPageSize];
    if (!c.enclosure_page(bus, cdb[3], page, sizeof page))
      check_condition(o, 0x05, 0x24);
    else
      put_bytes(o, data, std::min<std::uint32_t>(length, cdb[4] == 0 ? 256u : cdb[4]), page, sizeof page);
    return o;
  }
  o.what = "drive " + std::to_string(bus) + "." + std::to_string(target);
  const int index = c.drive_index(bus, target);
  // The index alone does not prove the address: {0, 8} gives bus -1, and on the small map -7 + 8
  // is index 1, a real drive. The bus < 0 test keeps that from answering.
  auto it = c.storage()->drives.find(index);
  if (bus < 0 || it == c.storage()->drives.end() || !it->second.present)
    check_condition(o, 0x05, 0x25);
  else if (op == 0x12)
    put_inquiry(o, data, length, 0x00, "TORVEX", it->second.model);
  else if (op != 0x00)
    check_condition(o, 0x05, 0x20);
  return o;
}

}  // namespace torvex::sim::array
