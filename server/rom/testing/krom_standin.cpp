/*
 * Answers the krom node's requests from values held in memory, so the ROM routines can be tested
 * without a ROM. Tests fill the variables, serial number, slots, functions and logs through the
 * setters, and ioctl looks the answers up in those same members, under the one mutex mu_. A
 * register block is copied in, changed according to the function number in AX, and copied back.
 * KromServer ties this to a served node, filling the variables before the server starts.
 */
#include "server/rom/testing/krom_standin.h"

#include <cerrno>
#include <cstring>

namespace torvex::testing {

void KromStandin::set(const std::string& name, std::vector<unsigned char> value) {
  std::lock_guard lock(mu_);
  vars_[name] = std::move(value);
}

void KromStandin::erase(const std::string& name) {
  std::lock_guard lock(mu_);
  vars_.erase(name);
}

// An absent variable and one stored empty both give an empty vector; has() tells them apart.
std::vector<unsigned char> KromStandin::get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  return it == vars_.end() ? std::vector<unsigned char>{} : it->second;
}

std::map<std::string, std::vector<unsigned char>> KromStandin::all() const {
  std::lock_guard lock(mu_);
  return vars_;
}

bool KromStandin::has(const std::string& name) const {
  std::lock_guard lock(mu_);
  return vars_.count(name) != 0;
}

void KromStandin::set_serial(std::string serial) {
  std::lock_guard lock(mu_);
  serial_ = std::move(serial);
}

void KromStandin::set_slot(int slot, SlotAnswer answer) {
  std::lock_guard lock(mu_);
  slots_[slot] = answer;
}

void KromStandin::set_function(int slot, int function, std::vector<unsigned char> record) {
  std::lock_guard lock(mu_);
  functions_[{slot, function}] = std::move(record);
}

std::string KromStandin::last_name() const {
  std::lock_guard lock(mu_);
  return last_name_;
}

// Failures come in two kinds: a negative errno means the request itself failed and the caller's
// block is not written back, while a ROM refusal returns 0 with the carry flag set in the block.
long KromStandin::ioctl(devserve::File& file, unsigned long cmd, std::uint64_t arg) {
  if (cmd == KROM_PROBE) return fail_errno.load() ? -fail_errno.load() : 0;
  if (cmd == KROM_CALL_OTHER) {
    all_reg_t regs;
    if (file.copy_from_user(&regs, arg, sizeof regs) != 0) return -EFAULT;
    std::lock_guard lock(mu_);
    // Until set_other has been called, the block goes back as it came.
    if (other_) {
      regs.eax.data = (*other_)[0];
      regs.ebx.data = (*other_)[1];
      regs.ecx.data = (*other_)[2];
    }
    return file.copy_to_user(arg, &regs, sizeof regs) == 0 ? 0 : -EFAULT;
  }
  if (cmd != KROM_CALL_INT15) return -ENOTTY;
  // Counted before the injected failure, so calls() includes requests that fail with fail_errno;
  // probes and KROM_CALL_OTHER are not counted.
  ++calls_;
  if (int e = fail_errno.load()) return -e;
  all_reg_t regs;
  if (file.copy_from_user(&regs, arg, sizeof regs) != 0) return -EFAULT;

  // A refusal puts its code in AH, leaving AL alone, and sets bit 0 of EFLAGS, the carry flag.
  auto fail = [&](std::uint8_t code) {
    regs.eax.data = (regs.eax.data & ~0xFF00ull) | (std::uint64_t(code) << 8);
    regs.eflags.data |= 1;
  };
  // Cleared first, or a block reused after a refused call would still read as refused.
  regs.eflags.data &= ~1ull;
  const std::uint32_t function = regs.eax.data & 0xFFFF;
  // D8A0h passes, as its AL is A0h; E800h has AL 00h and ends here.
  if ((function & 0x80) == 0) return -EINVAL;  // the driver passes only AL with bit 7
  auto set16 = [](registers_t& r, std::uint32_t v) { r.data = (r.data & ~0xFFFFull) | (v & 0xFFFF); };
  if (function == ROM_SERIAL_NUMBER) {
    std::lock_guard lock(mu_);
    if (!serial_) {
      // Here the code goes in AL, not in AH as fail() would put it.
      regs.eax.data = (regs.eax.data & ~0xFFull) | 0x86;
      regs.eflags.data |= 1;
    } else if (regs.esi.opcode != REG_OPCODE_POINTER || regs.esi.length < 17) {
      fail(kRomNotSupported);
    } else {
      // A count byte, then at most 16 characters with no NUL added: a 20-character serial gives a
      // count of 16 and its first 16 characters.
      unsigned char answer[17] = {};
      const std::size_t n = serial_->size() < 16 ? serial_->size() : 16;
      answer[0] = static_cast<unsigned char>(n);
      std::memcpy(answer + 1, serial_->data(), n);
      if (file.copy_to_user(regs.esi.data, answer, sizeof answer) != 0) return -EFAULT;
    }
  } else if (function == ROM_ERROR_LOG) {
    std::lock_guard lock(mu_);
    auto it = logs_.find(static_cast<int>(regs.ebx.data & 0xFF));
    if (it == logs_.end()) {
      // CX 0 asks for sizes only: CX returns the log's total bytes and DH the size of one entry.
      fail(kRomNotSupported);
    } else if ((regs.ecx.data & 0xFFFF) == 0) {
      regs.eax.data &= ~0xFF00ull;  // AH 0: done
      set16(regs.ecx, static_cast<std::uint32_t>(it->second.entries.size()));
      regs.edx.data = (regs.edx.data & ~0xFF00ull) | (std::uint64_t(it->second.entry_size & 0xFF) << 8);
    } else {
      std::size_t n = regs.ecx.data & 0xFFFF;
      if (regs.esi.opcode != REG_OPCODE_POINTER) return -EINVAL;
      // The copy is held to the smallest of CX, the caller's buffer and the log: CX 100 with a
      // 64-byte buffer and 40 bytes stored copies 40.
      if (n > regs.esi.length) n = regs.esi.length;
      if (n > it->second.entries.size()) n = it->second.entries.size();
      if (n > 0 && file.copy_to_user(regs.esi.data, it->second.entries.data(), n) != 0) return -EFAULT;
      regs.eax.data &= ~0xFF00ull;
      regs.edx.data = (regs.edx.data & ~0xFFull) | (it->second.start & 0xFF);
    }
  } else if (function == ROM_EISA_SLOT) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(static_cast<int>(regs.ecx.data & 0xFF));
    if (it == slots_.end()) {
      fail(0x80);
    } else {
      set16(regs.eax, it->second.eax);
      set16(regs.ebx, it->second.ebx);
      set16(regs.ecx, it->second.ecx);
      set16(regs.edx, it->second.edx);
      set16(regs.edi, it->second.edi);
      set16(regs.esi, it->second.esi);
    }
  } else if (function == ROM_EISA_FUNCTION) {
    std::lock_guard lock(mu_);
    // CL is the slot and CH the function, so CX 0100h means slot 0, function 1.
    auto it = functions_.find({static_cast<int>(regs.ecx.data & 0xFF), static_cast<int>((regs.ecx.data >> 8) & 0xFF)});
    if (it == functions_.end() || regs.esi.opcode != REG_OPCODE_POINTER || regs.esi.length < it->second.size()) {
      fail(0x80);
    } else if (!it->second.empty() && file.copy_to_user(regs.esi.data, it->second.data(), it->second.size()) != 0) {
      return -EFAULT;
    } else {
      set16(regs.eax, 0);  // AH 0: the record is there
    }
  } else if ((function != ROM_READ_EV && function != ROM_WRITE_EV) || regs.esi.opcode != REG_OPCODE_POINTER ||
             regs.edi.opcode != REG_OPCODE_POINTER || regs.esi.length == 0 || regs.esi.length > 256) {
    fail(kRomNotSupported);
  } else {
    std::string name(regs.esi.length, '\0');
    if (file.copy_from_user(name.data(), regs.esi.data, name.size()) != 0) return -EFAULT;
    // As the driver does, the buffers go back to the caller when the call
    // ends: a read-only one fails it.
    if (file.copy_to_user(regs.esi.data, name.data(), name.size()) != 0) return -EFAULT;
    // Cuts the name at its first NUL, so a terminator counted in ESI's length does not become part
    // of the map key.
    name.resize(std::strlen(name.c_str()));
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so unknown names and refused writes show up too.
    last_name_ = name;
    std::uint32_t room = regs.ecx.data & 0xFFFF;
    if (regs.edi.length < room) room = regs.edi.length;
    if (function == ROM_WRITE_EV) {
      std::vector<unsigned char> value(room);
      if (room > 0 && file.copy_from_user(value.data(), regs.edi.data, room) != 0) return -EFAULT;
      if (room > 0 && file.copy_to_user(regs.edi.data, value.data(), room) != 0) return -EFAULT;
      if (refuse_writes.load())
        fail(kRomNotSupported);
      else
        vars_[name] = std::move(value);
    } else if (auto it = vars_.find(name); it == vars_.end()) {
      // An unknown variable reports length 0, which sets it apart from one that is merely too
      // large.
      regs.ecx.data &= ~0xFFFFull;
      fail(kRomNotFound);
    } else {
      const auto& value = it->second;
      // The full length is set before the room is checked: a 9-byte value read with room for 8 is
      // refused, yet CX says 9 and nothing is copied.
      regs.ecx.data = (regs.ecx.data & ~0xFFFFull) | (value.size() & 0xFFFF);
      if (value.size() > room) {
        fail(kRomBufferTooSmall);
      } else if (!value.empty() && file.copy_to_user(regs.edi.data, value.data(), value.size()) != 0) {
        return -EFAULT;
      }
    }
  }
  // Refusals also pass through here, since the caller learns of them only from the copied-back
  // flags and registers.
  if (file.copy_to_user(arg, &regs, sizeof regs) != 0) return -EFAULT;
  return 0;
}

void KromStandin::set_rom_log(int log, std::vector<unsigned char> entries, int start, int entry_size) {
  std::lock_guard lock(mu_);
  logs_[log] = RomLog{std::move(entries), start, entry_size};
}

void KromStandin::set_other(std::uint32_t eax, std::uint32_t ebx, std::uint32_t ecx) {
  std::lock_guard lock(mu_);
  other_ = std::array<std::uint32_t, 3>{eax, ebx, ecx};
}

KromServer::KromServer(std::map<std::string, std::vector<unsigned char>> vars) {
  for (auto& [name, value] : vars) rom->set(name, std::move(value));
  server.add_node(VQXHEALTH_KROM, rom, {.root_only = true});
  server.start();
}

}  // namespace torvex::testing
