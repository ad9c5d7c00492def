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

std::string KromStandin::last_name() const {
  std::lock_guard lock(mu_);
  return last_name_;
}

long KromStandin::ioctl(devserve::File& file, unsigned long cmd, std::uint64_t arg) {
  if (cmd != KROM_CALL_INT15) return -ENOTTY;
  ++calls_;
  if (int e = fail_errno.load()) return -e;
  all_reg_t regs;
  if (file.copy_from_user(&regs, arg, sizeof regs) != 0) return -EFAULT;

  auto fail = [&](std::uint8_t code) {
    regs.eax.data = (regs.eax.data & ~0xFF00ull) | (std::uint64_t(code) << 8);
    regs.eflags.data |= 1;
  };
  regs.eflags.data &= ~1ull;
  if ((regs.eax.data & 0xFFFF) != ROM_READ_EV || regs.esi.opcode != REG_OPCODE_POINTER ||
      regs.edi.opcode != REG_OPCODE_POINTER || regs.esi.length == 0 || regs.esi.length > 256) {
    fail(kRomNotSupported);
  } else {
    std::string name(regs.esi.length, '\0');
    if (file.copy_from_user(name.data(), regs.esi.data, name.size()) != 0) return -EFAULT;
    name.resize(std::strlen(name.c_str()));
    std::lock_guard lock(mu_);
    last_name_ = name;
    auto it = vars_.find(name);
    std::uint32_t room = regs.ecx.data & 0xFFFF;
    if (regs.edi.length < room) room = regs.edi.length;
    if (it == vars_.end()) {
      regs.ecx.data &= ~0xFFFFull;
      fail(kRomNotFound);
    } else {
      const auto& value = it->second;
      regs.ecx.data = (regs.ecx.data & ~0xFFFFull) | (value.size() & 0xFFFF);
      if (value.size() > room) {
        fail(kRomBufferTooSmall);
      } else if (!value.empty() && file.copy_to_user(regs.edi.data, value.data(), value.size()) != 0) {
        return -EFAULT;
      }
    }
  }
  if (file.copy_to_user(arg, &regs, sizeof regs) != 0) return -EFAULT;
  return 0;
}

KromServer::KromServer(std::map<std::string, std::vector<unsigned char>> vars) {
  for (auto& [name, value] : vars) rom->set(name, std::move(value));
  server.add_node(VQXHEALTH_KROM, rom, {.root_only = true});
  server.start();
}

}  // namespace torvex::testing
