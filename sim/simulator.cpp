#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/shell_quote.h"
#include "platform/root.h"
#include "platform/trust.h"

namespace torvex::sim {

namespace fs = std::filesystem;

// ---- module registry ----

namespace {
// Made on first use and not freed, so registration works from static initialisers in whatever
// order they run, and nothing is destroyed at exit while still in use.
std::vector<RegisteredModule>& registry() {
  static auto* r = new std::vector<RegisteredModule>;
  return *r;
}

// Reads errno on entry, so it has to follow the failing call directly; where a close() comes
// between, the callers save errno first and throw themselves.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// A name that is already registered is refused with false and the first factory stays in place.
bool register_module(const char* name, ModuleFactory factory) {
  for (auto& m : registry())
    if (m.name == name) return false;
  registry().push_back({name, factory});
  return true;
}

// Returns a copy sorted by name, so the order in which modules are built, laid out and started
// does not depend on the order of registration.
std::vector<RegisteredModule> registered_modules() {
  auto r = registry();
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return r;
}

// ---- ROM call buffers ----

bool RomBuffers::read_edi(void* to, std::size_t n, std::size_t offset) const {
  // The accessors for EDI and ESI share this pattern: the copy is tried only once the range test
  // on the caller's stated buffer size has passed, and a copy result other than 0 turns into
  // false.
  return in(call_.edi_size, n, offset) && mem_.copy_from_user(to, call_.regs.edi + offset, n) == 0;
}
bool RomBuffers::write_edi(const void* from, std::size_t n, std::size_t offset) const {
  return in(call_.edi_size, n, offset) && mem_.copy_to_user(call_.regs.edi + offset, from, n) == 0;
}
bool RomBuffers::read_esi(void* to, std::size_t n, std::size_t offset) const {
  return in(call_.esi_size, n, offset) && mem_.copy_from_user(to, call_.regs.esi + offset, n) == 0;
}
bool RomBuffers::write_esi(const void* from, std::size_t n, std::size_t offset) const {
  return in(call_.esi_size, n, offset) && mem_.copy_to_user(call_.regs.esi + offset, from, n) == 0;
}
// Here max does not count the terminator: with max 8 and a 32-byte buffer, 9 bytes are read, so
// eight characters and their '\0' fit. A ninth character leaves no '\0' and gives false. On
// failure, out is left as it was.
bool RomBuffers::esi_string(std::string& out, std::size_t max) const {
  const std::size_t n = std::min<std::size_t>(call_.esi_size, max + 1);
  std::string buf(n, '\0');
  if (n == 0 || !read_esi(buf.data(), n)) return false;
  const auto end = buf.find('\0');
  if (end == std::string::npos) return false;
  out = buf.substr(0, end);
  return true;
}

// Bit 0 of EFLAGS is the carry flag, by which a ROM call tells failure: AH 0 clears it, another
// value sets it, and the other flags keep their state.
void rom_status(bios::Regs& regs, std::uint8_t ah) {
  bios::set_ah(regs, ah);
  if (ah == 0)
    regs.eflags &= ~1u;
  else
    regs.eflags |= 1u;
}

// ---- BIOS node ----

class BiosNode : public devserve::NodeHandler {
 public:
  explicit BiosNode(Simulator& sim) : sim_(sim) {}
  // Works on a copy of the caller's call block. The block, with the registers the service changed,
  // is written back only when the result is not negative, so a failed call leaves the caller's
  // memory alone.
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd != bios::VQXBIOS_CALL) return -ENOTTY;
    bios::Call call;
    if (f.get_user(call, arg) != 0) return -EFAULT;
    int r = sim_.bios_call(f, call);
    if (r < 0) return r;
    return f.put_user(arg, call);
  }

 private:
  Simulator& sim_;
};

// ---- hardware node ----

// Each open file is a caller of the router; one of them (the driver) reads
// the machine's events.
class HwNode : public devserve::NodeHandler {
 public:
  explicit HwNode(HwRouter& hw) : hw_(hw) {}
  // The atomic counter gives each open file its own number from 1 up, and a closed file's number
  // is not handed out again, so the router cannot take a new caller for an old one.
  int open(devserve::File& f) override {
    static std::atomic<std::uint64_t> next{1};
    f.private_data = std::make_shared<std::uint64_t>(next++);
    return 0;
  }
  void release(devserve::File& f) override { hw_.release(id(f)); }
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    return hw_.handle(id(f), cmd, arg, f);
  }
  // Hands over one whole event per read, however large the buffer; a buffer smaller than an event
  // is refused before an event is taken. When next_event() yields none, the read returns 0 and not
  // an error.
  ssize_t read(devserve::File& f, std::uint64_t buf, size_t count) override {
    if (count < sizeof(hw::Event)) return -EINVAL;
    hw::Event e;
    if (!hw_.next_event(id(f), e, 250, [&f] { return f.closing(); })) return 0;
    return f.put_user(buf, e) == 0 ? static_cast<ssize_t>(sizeof e) : -EFAULT;
  }

 private:
  // Relies on open() having stored the number in private_data; there is no test for a file without
  // one.
  static std::uint64_t id(devserve::File& f) { return *std::static_pointer_cast<std::uint64_t>(f.private_data); }
  HwRouter& hw_;
};

// "/dev/port": the same port space as Linux offers it, a byte read or write
// at the port's offset (positioned reads and writes only). Offsets past the
// last port end the transfer, as the kernel's node does.
class PortNode : public devserve::NodeHandler {
 public:
  explicit PortNode(HwRouter& hw) : hw_(hw) {}
  // Ports are read one byte at a time in rising order, before the copy to the caller, so the reads
  // have taken place even when the answer is -EFAULT. At or past the last port n is 0 and the read
  // reports end of file.
  ssize_t pread(devserve::File& f, std::uint64_t buf, size_t count, std::uint64_t offset) override {
    const size_t n = span(count, offset);
    std::vector<std::uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(hw_.port_in(static_cast<std::uint16_t>(offset + i), 1));
    if (n != 0 && f.copy_to_user(buf, bytes.data(), n) != 0) return -EFAULT;
    return static_cast<ssize_t>(n);
  }
  // The caller's bytes are fetched in full first, so a bad buffer gives -EFAULT before a single
  // port has been written.
  ssize_t pwrite(devserve::File& f, std::uint64_t buf, size_t count, std::uint64_t offset) override {
    const size_t n = span(count, offset);
    std::vector<std::uint8_t> bytes(n);
    if (n != 0 && f.copy_from_user(bytes.data(), buf, n) != 0) return -EFAULT;
    for (size_t i = 0; i < n; ++i) hw_.port_out(static_cast<std::uint16_t>(offset + i), 1, bytes[i]);
    return static_cast<ssize_t>(n);
  }

 private:
  // Cuts a transfer at port 0xFFFF: 4 bytes at offset 0xFFFE become 2, and offset 0x10000 gives 0.
  // Testing the offset first keeps the subtraction from wrapping round.
  static size_t span(size_t count, std::uint64_t offset) {
    constexpr std::uint64_t kPorts = 0x10000;
    return offset >= kPorts ? 0 : static_cast<size_t>(std::min<std::uint64_t>(count, kPorts - offset));
  }
  HwRouter& hw_;
};

// The service is copied under mu_ and called without it: the BIOS32 directory service locks mu_
// itself, and std::mutex must not be locked twice by one thread. An address nobody registered
// gives -ENOENT.
int Simulator::bios_call(const devserve::UserMemory& caller, bios::Call& call) {
  BiosService service;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = bios_.find(call.entry);
    if (it == bios_.end()) return -ENOENT;
    service = it->second;
  }
  return service(caller, call);
}

// ---- Simulator ----

Simulator::Simulator(Profile profile, std::vector<std::string> only_modules)
    : profile_(std::move(profile)), module_names_(std::move(only_modules)) {
  // An empty name list selects all registered modules; otherwise a module is built only if its
  // name is listed.
  for (auto& m : registered_modules()) {
    if (!module_names_.empty() &&
        std::find(module_names_.begin(), module_names_.end(), m.name) == module_names_.end())
      continue;
    modules_.push_back(m.factory());
  }
  // The control thread polls the read end of this pipe next to its socket; stop() writes to the
  // other end to get it out of a poll that has no timeout.
  if (pipe2(ctl_wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe");
}

// stop() has to come first: it joins the control thread, which still polls the pipe closed here.
Simulator::~Simulator() {
  stop();
  for (int fd : ctl_wake_)
    if (fd >= 0) close(fd);
}

namespace {

// One spelling of an absolute root path ("//", "/./" and a trailing "/" gone),
// so that a file listed one way and written another is known as one.
std::string one_spelling(const std::string& path) {
  // Turns "/etc//a/./b/" into "/etc/a/b" by text alone, without looking at the disk. It also folds
  // "..", so a caller that wants to refuse ".." must test for it before calling this.
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Whether every directory on the way to a root path (one spelling) is a
// directory of the root itself, not a link that leads elsewhere.
bool reached_through_root_dirs(const std::string& path) {
  // For "/etc/a/b" this tests the root's /etc and then /etc/a, but not b itself, which the caller
  // examines. lstat() does not follow links, so a linked directory fails S_ISDIR; a missing one
  // gives false too.
  std::string at = system_root();
  for (std::size_t p = 1, slash; (slash = path.find('/', p)) != std::string::npos; p = slash + 1) {
    at += path.substr(p - 1, slash - p + 1);
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

// Paths are noted only until layout() has finished. Files written later, such as the pid file,
// stay off the list and are not up for removal by the next layout.
void Simulator::write_file(const std::string& path, const std::string& content, unsigned mode) {
  devserve::write_file_atomic(root_path(path), content, mode);
  if (!laid_out_) layout_files_.push_back(one_spelling(path));
}

// The files an earlier layout (another profile's, perhaps) wrote and this one
// did not are removed, so a machine never keeps another's files; then this
// layout's list is written in their place. A path is known by one spelling,
// and only a file reached through the root's own directories is removed: a
// link on the way may lead outside the root.
void Simulator::forget_earlier_layout() {
  // A set, so a file written twice in one layout is listed once and the lookup below is by exact
  // spelling.
  std::set<std::string> now(layout_files_.begin(), layout_files_.end());
  // The list decides what is removed: it is read only as the trust rule
  // allows a root-read file (none another user could have written or linked).
  std::string text, why;
  if (const int fd = torvex::open_trusted_path(root_path(kLaidOut), &why); fd >= 0) {
    // A list that could be read only in part is dropped whole; with no text nothing is removed,
    // and the new list is still written.
    if (!torvex::read_all(fd, text)) text.clear();
    ::close(fd);
  }
  std::istringstream earlier(text);
  std::string line;
  while (std::getline(earlier, line)) {
    // The added "/" also catches a line that ends in "/..". This test must come before
    // one_spelling(), which would fold the ".." away and hide it.
    if (line.empty() || line[0] != '/' || (line + "/").find("/../") != std::string::npos) continue;
    line = one_spelling(line);
    if (line == "/" || now.count(line) || !reached_through_root_dirs(line)) continue;
    struct stat st;
    const std::string path = root_path(line);
    // lstat() sees a link itself, so the link is unlinked and not its target. Directories are
    // left, even when nothing remains in them.
    if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(path.c_str());
  }
  std::string list;
  for (const auto& f : now) list += f + "\n";
  devserve::write_file_atomic(root_path(kLaidOut), list, 0644);
}

// A device with the same name and kind is ignored, even under another major number, so the first
// one stays. A character and a block device may share a name. Publishing waits until mu_ is
// released, because publish_proc_devices() locks it again.
void Simulator::add_proc_device(bool block, int major, const std::string& name) {
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& d : proc_devices_)
      if (d.name == name && d.block == block) return;
    proc_devices_.push_back({block, major, name});
  }
  publish_proc_devices();
}

void Simulator::remove_proc_device(const std::string& name) {
  {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(proc_devices_, [&](const ProcDevice& d) { return d.name == name; });
  }
  publish_proc_devices();
}

void Simulator::publish_proc_devices() {
  // proc_mu_ is held from building the text to publishing it, so when two threads change the list,
  // the older text cannot land after the newer one. It is taken before mu_, and that order has to
  // be kept.
  std::lock_guard<std::mutex> publishing(proc_mu_);
  std::string text;
  {
    std::lock_guard<std::mutex> g(mu_);
    // No devices means no /proc/devices. An empty text can stand for that because a list with
    // entries begins with its heading.
    if (proc_devices_.empty()) {
      text.clear();
    } else {
      auto list = proc_devices_;
      // Devices with equal majors keep the order in which they were added.
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.major < b.major; });
      char line[96];
      text = "Character devices:\n";
      for (const auto& d : list)
        if (!d.block) {
          std::snprintf(line, sizeof line, "%3d %s\n", d.major, d.name.c_str());
          text += line;
        }
      text += "\nBlock devices:\n";
      for (const auto& d : list)
        if (d.block) {
          std::snprintf(line, sizeof line, "%3d %s\n", d.major, d.name.c_str());
          text += line;
        }
    }
  }
  if (text.empty())
    nodes_.unpublish_file("/proc/devices");
  else
    nodes_.publish_file("/proc/devices", text);
}

void Simulator::add_tool(const std::string& dir, const std::string& name, const std::string& script) {
  write_file(dir + "/" + name, script, 0755);
}

// Returns shell lines that gather the call in one variable and append it with a single printf, so
// tools running at once do not mix their records. The head must come already quoted for the shell.
// With read_stdin, "mail -s hi root" fed "text" is logged as "mail -s hi root" and then "| text".
std::string Simulator::record_call_lines(const std::string& head, bool read_stdin) const {
  std::string script = "rec=" + head + "\n";
  script += "for a in \"$@\"; do rec=\"$rec $a\"; done\n";
  if (read_stdin) script += "body=$(sed 's/^/| /')\nif [ -n \"$body\" ]; then rec=\"$rec\n$body\"; fi\n";
  script += "printf '%s\\n' \"$rec\" >> " + torvex::shell_quote(root_path(kToolLog)) + "\n";
  return script;
}

void Simulator::add_recording_tool(const std::string& dir, const std::string& name, bool read_stdin) {
  std::string script = "#!/bin/sh\n# Stand-in of the simulated server: records the call, changes nothing.\n";
  script += record_call_lines(torvex::shell_quote(name), read_stdin);
  script += "exit 0\n";
  add_tool(dir, name, script);
}

void Simulator::write_memory(std::uint64_t phys, const void* data, std::size_t n) {
  // Opened without O_CREAT, so this works only once layout() has made the image. errno is saved
  // before close(), which may change it, and a short write counts as a failure as well.
  const std::string path = root_path(kDevMem);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open " + path);
  ssize_t w = pwrite(fd, data, n, static_cast<off_t>(phys));
  int e = errno;
  close(fd);
  if (w != static_cast<ssize_t>(n)) throw std::system_error(e, std::generic_category(), "cannot write " + path);
}

// The result can be shorter than asked: 16 bytes at 0xFFFFF8 of a 0x1000000-byte image give 8. A
// failed read gives an empty vector, while an image that cannot be opened throws.
std::vector<std::uint8_t> Simulator::read_memory(std::uint64_t phys, std::size_t n) const {
  std::vector<std::uint8_t> out(n, 0);
  const std::string path = root_path(kDevMem);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open " + path);
  ssize_t r = pread(fd, out.data(), n, static_cast<off_t>(phys));
  close(fd);
  if (r < 0) r = 0;
  out.resize(static_cast<size_t>(r));
  return out;
}

// Ranges are half open: 0x1000+0x10 and 0x1010+0x10 touch but do not overlap. A clash throws with
// both owners named, and no claim is added.
void Simulator::reserve_memory_at(std::uint64_t phys, std::uint64_t size, const std::string& owner) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : claims_)
    if (phys < c.phys + c.size && c.phys < phys + size) {
      std::ostringstream m;
      m << "memory 0x" << std::hex << phys << "+0x" << size << " of " << owner << " overlaps 0x" << c.phys
        << "+0x" << c.size << " of " << c.owner;
      throw std::runtime_error(m.str());
    }
  claims_.push_back({phys, size, owner});
}

// Takes the first free aligned place from lo whose end does not pass hi. With lo 0x1001 and align
// 0x10 it tries 0x1010; if 0x1000+0x100 is claimed, it moves on to 0x1100 and checks all claims
// again. The address only grows, so the search ends, by throwing if nothing fits. The division
// lets align be other than a power of two.
std::uint64_t Simulator::reserve_memory(std::uint64_t lo, std::uint64_t hi, std::uint64_t size,
                                        std::uint64_t align, const std::string& owner) {
  if (align == 0) align = 1;
  std::lock_guard<std::mutex> g(mu_);
  std::uint64_t at = (lo + align - 1) / align * align;
  while (at + size <= hi) {
    bool clash = false;
    for (auto& c : claims_)
      if (at < c.phys + c.size && c.phys < at + size) {
        at = (c.phys + c.size + align - 1) / align * align;
        clash = true;
        break;
      }
    if (!clash) {
      claims_.push_back({at, size, owner});
      return at;
    }
  }
  throw std::runtime_error("no free memory for " + owner);
}

// Two services at one address would hide each other, so the second throws and the first stays.
void Simulator::add_bios_service(std::uint64_t entry, BiosService service) {
  std::lock_guard<std::mutex> g(mu_);
  if (!bios_.emplace(entry, std::move(service)).second) {
    std::ostringstream m;
    m << "two BIOS services at 0x" << std::hex << entry;
    throw std::runtime_error(m.str());
  }
}

void Simulator::add_bios32_service(std::uint32_t id, std::uint32_t base, std::uint32_t length,
                                   std::uint32_t entry_offset) {
  std::lock_guard<std::mutex> g(mu_);
  // Unlike an entry address, an id that is added again replaces its earlier record. The directory
  // service looks here at call time, so modules may register after it was set up.
  bios32_[id] = {base, length, entry_offset};
}

void Simulator::add_command(const std::string& name, const std::string& usage, CommandHandler handler) {
  std::lock_guard<std::mutex> g(mu_);
  if (!commands_.emplace(name, Command{usage, std::move(handler)}).second)
    throw std::runtime_error("control command \"" + name + "\" defined twice");
}

void Simulator::add_show(const std::string& name, std::function<std::string()> show) {
  std::lock_guard<std::mutex> g(mu_);
  shows_[name] = std::move(show);
}

// Several modules can share one proc file, each under its own key; the key decides the place, not
// the text. Empty text removes a part, though the file stays published with its head. The head is
// replaced on every call, so sharers must pass the same one.
void Simulator::set_proc_part(const std::string& path, const std::string& head, const std::string& key,
                              const std::string& text) {
  // Under the lock, so that the last change is the one published.
  std::lock_guard<std::mutex> g(mu_);
  ProcText& p = proc_texts_[path];
  p.head = head;
  if (text.empty())
    p.parts.erase(key);
  else
    p.parts[key] = text;
  std::string content = p.head;
  for (const auto& [k, part] : p.parts) content += part;
  nodes_.publish_file(path, content);
}

// The root's common directories, the memory image with the BIOS32 directory,
// the recording stand-ins, the profile's files and memory contents.
void Simulator::layout() {
  // Makes a second call harmless: start() calls layout() itself, and a caller may have done so
  // before.
  if (laid_out_) return;
  for (const char* d : {"/opt/torvex/foundation", "/opt/torvex/server", "/opt/torvex/storage",
                        "/var/spool/torvex/foundation/registry", "/var/spool/torvex/server/registry",
                        "/var/spool/torvex/storage/registry", "/etc", "/dev", "/proc", "/var/run/torvexsim",
                        "/var/log/torvexsim", "/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/share/torvexsim"}) {
    std::error_code ec;
    fs::create_directories(root_path(d), ec);
    if (ec) throw std::system_error(ec, "cannot create " + root_path(d));
  }
  {
    std::error_code ec;
    fs::create_directories(root_path("/tmp"), ec);
    // Set by chmod because the umask would strip bits from the mode at creation, and the sticky
    // bit has to be added as well.
    chmod(root_path("/tmp").c_str(), 01777);
  }

  const Section* sys = profile_.first("system");
  // Stands in for a profile without a [system] section, so the lookups below fall back to their
  // defaults without null tests.
  static const Section empty;
  if (sys == nullptr) sys = &empty;

  // /dev/mem: a sparse file as large as the simulated physical memory.
  {
    const std::uint64_t size = sys->get_uint("devmem_size", 0x1000000, 0x100000000ULL);
    if (size < 0x100000) sys->fail("devmem_size", "must cover the first megabyte (0x100000)");
    const std::string path = root_path(kDevMem);
    unlink(path.c_str());  // a left-over node or file of an earlier run
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) throw_errno("cannot create " + path);
    int r = ftruncate(fd, static_cast<off_t>(size));
    int e = errno;
    close(fd);
    if (r != 0) throw std::system_error(e, std::generic_category(), "cannot size " + path);
    // Set before the modules and the [memory] sections run, since the sections check their
    // addresses against it.
    memory_size_ = size;
    hw_.set_memory_size(size);
  }
  // Processors, and interrupt lines that other devices own (a driver's
  // request for them is refused).
  hw_.set_cpus(static_cast<unsigned>(sys->get_uint("cpus", 2, 32)));
  {
    std::istringstream lines(sys->get("irq_refused", ""));
    std::string l;
    while (lines >> l) {
      auto n = parse_uint(l, 255);
      if (!n) sys->fail("irq_refused", "expected interrupt line numbers (0-255), got \"" + l + "\"");
      hw_.refuse_line(static_cast<unsigned>(*n), true);
    }
  }

  // BIOS32 service directory: "_32_" header in the BIOS area, directory code
  // at its entry point (never run: the BIOS node answers for the address).
  if (sys->get("bios32", "") != "none") {
    // The upper bound lets the 16-byte header end exactly at 0xFFFFF. By default the entry point
    // follows the header directly: 0xFD6A0 + 0x10 = 0xFD6B0.
    const std::uint64_t header = sys->get_uint("bios32", 0xFD6A0, 0xFFFF0);
    if (header < 0xE0000 || header % 16 != 0)
      sys->fail("bios32", "must be a paragraph between 0xE0000 and 0xFFFF0");
    const std::uint64_t entry = sys->get_uint("bios32_entry", header + 0x10, 0xFFFFF);
    // Claimed before the modules' layout runs, so a module that reserves memory later is kept off
    // the header and the directory code.
    reserve_memory_at(header, 16, "BIOS32 header");
    reserve_memory_at(entry, 16, "BIOS32 directory");
    bios::Bios32Header h{};
    std::memcpy(h.signature, "_32_", 4);
    h.entry = static_cast<std::uint32_t>(entry);
    h.revision = 0;
    // Counted in 16-byte paragraphs, so 1 covers the header.
    h.length = 1;
    std::uint8_t sum = 0;
    // The checksum field is still 0 while summing; storing the negated sum makes the header's
    // bytes add up to 0 modulo 256. A sum of 0x3A, for example, stores 0xC6.
    for (size_t i = 0; i < sizeof h; ++i) sum = static_cast<std::uint8_t>(sum + reinterpret_cast<std::uint8_t*>(&h)[i]);
    h.checksum = static_cast<std::uint8_t>(-sum);
    write_memory(header, &h, sizeof h);
    static const std::uint8_t code[] = {0xFA, 0x66, 0x3D, 0x24, 0x50, 0x43, 0x49, 0xB0, 0x80, 0xCB};
    write_memory(entry, code, sizeof code);
    // EAX holds the service id, and EBX must be 0. A service that is not found is reported in AL,
    // while the return value stays 0, so the caller still gets its registers back. On success EBX,
    // ECX and EDX hold base, length and entry offset.
    add_bios_service(entry, [this](const devserve::UserMemory&, bios::Call& c) {
      bios::Regs& r = c.regs;
      std::lock_guard<std::mutex> g(mu_);
      auto it = bios32_.find(r.eax);
      if (it == bios32_.end() || (r.ebx & 0xFFFFFFFFu) != 0) {
        bios::set_al(r, 0x80);  // service not present
        return 0;
      }
      bios::set_al(r, 0x00);
      r.ebx = it->second.base;
      r.ecx = it->second.length;
      r.edx = it->second.offset;
      return 0;
    });
  }

  // Stand-ins that must never act on this machine.
  for (const char* t : {"reboot", "halt", "poweroff", "shutdown", "init", "telinit"}) add_recording_tool("/sbin", t);
  // The true makes the script read its input to the end, so the message body lands in the log
  // under the call.
  add_recording_tool("/usr/bin", "wall", true);
  add_recording_tool("/usr/bin", "mailx", true);
  add_recording_tool("/bin", "mail", true);
  add_recording_tool("/usr/sbin", "sendmail", true);

  for (auto& m : modules_) m->layout(*this);

  // [tool NAME]: a stand-in printing fixed lines ("line = ..."), ending with
  // "exit = N"; "record = yes" also logs the call; "dir" defaults to /usr/bin.
  for (const Section* s : profile_.of_type("tool")) {
    // The name is joined to the directory as a single component; a "/" or ".." in it would put the
    // script somewhere else.
    if (s->arg.empty() || s->arg.find('/') != std::string::npos || s->arg == "." || s->arg == "..")
      throw ProfileError(s->where + ": [tool " + s->arg + "]: needs a plain program name");
    const std::string dir = s->get("dir", "/usr/bin");
    if (dir.empty() || dir[0] != '/' || (dir + "/").find("/../") != std::string::npos)
      s->fail("dir", "needs an absolute directory without \"..\"");
    std::string script = "#!/bin/sh\n# Stand-in of the simulated server (profile [tool " + s->arg + "]).\n";
    // Recording comes before the output and the exit line, so a call is logged whatever exit code
    // the profile sets.
    if (s->get_bool("record", false)) script += record_call_lines(torvex::shell_quote(s->arg));
    // The quoting keeps text such as $HOME or `id` from being expanded, and as an argument to '%s'
    // a percent sign prints as it is.
    for (auto& l : s->all("line")) script += "printf '%s\\n' " + torvex::shell_quote(l) + "\n";
    script += "exit " + std::to_string(s->get_uint("exit", 0, 255)) + "\n";
    add_tool(dir, s->arg, script);
  }

  // [file /abs/path]: "line = ..." lines, or a "from = <file>" copy; mode.
  for (const Section* s : profile_.of_type("file")) {
    if (s->arg.empty() || s->arg[0] != '/' || ("/" + s->arg + "/").find("/../") != std::string::npos)
      throw ProfileError(s->where + ": [file " + s->arg + "]: needs an absolute path without \"..\"");
    std::string content;
    for (auto& l : s->all("line")) content += l + "\n";
    write_file(s->arg, content, static_cast<unsigned>(s->get_uint("mode", 0644, 07777)));
  }
  // [memory 0xADDR]: "hex = .." bytes and "text = .." characters, in order.
  for (const Section* s : profile_.of_type("memory")) {
    auto at = parse_uint(s->arg, memory_size_ - 1);
    if (!at) s->fail("address", "bad memory address \"" + s->arg + "\"");
    std::uint64_t p = *at;
    // Entries follow one another: at 0x100, "hex = 01 02" fills 0x100-0x101 and a following "text
    // = AB" fills 0x102-0x103. No '\0' is added after text.
    for (size_t i = 0; i < s->entries.size(); ++i) {
      auto& [k, v] = s->entries[i];
      std::vector<std::uint8_t> bytes;
      if (k == "hex")
        bytes = hex_bytes(*s, k, v);
      else if (k == "text")
        bytes.assign(v.begin(), v.end());
      else
        s->fail(k, "unknown key (hex or text)");
      if (p + bytes.size() > memory_size_) s->fail(k, "runs past the end of memory");
      write_memory(p, bytes.data(), bytes.size());
      p += bytes.size();
    }
  }
  // Runs last, when the list of written files is complete. If layout() throws before this, the
  // earlier list is still on disk and a later layout can clean up by it.
  forget_earlier_layout();
  laid_out_ = true;
}

// Nodes and modules are set up before the socket opens, so a control request meets a finished
// machine. started_ is set at the very end; if a step throws, stop() undoes what was reached,
// going by modules_started_ and ctl_fd_.
void Simulator::start() {
  if (started_) return;
  layout();
  // BIOS calls need I/O privilege on a real machine: root only here too.
  nodes_.add_node(bios::kBiosNode, std::make_shared<BiosNode>(*this), devserve::NodeOptions{.root_only = true});
  // Port I/O, device registers and interrupts need the privileges of a
  // kernel: root only too.
  nodes_.add_node(hw::kHwNode, std::make_shared<HwNode>(hw_), devserve::NodeOptions{.root_only = true});
  nodes_.add_node("/dev/port", std::make_shared<PortNode>(hw_), devserve::NodeOptions{.root_only = true});
  for (auto& m : modules_) {
    m->start(*this);
    // Counted after a start that returned, so when a module throws, stop() stops those before it
    // but not that one.
    ++modules_started_;
  }

  add_command("help", "help: lists the commands", [this](const std::vector<std::string>&) {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (auto& [name, c] : commands_) out += c.usage + "\n";
    return out;
  });
  add_command("show", "show [NAME]: simulated state (all parts, or one)", [this](const std::vector<std::string>& a) {
    std::map<std::string, std::function<std::string()>> shows;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Copied so that the functions run without mu_; the "system" one locks it itself.
      shows = shows_;
    }
    std::string out;
    for (auto& [name, f] : shows) {
      if (!a.empty() && a[0] != name) continue;
      out += "[" + name + "]\n" + f();
    }
    // A match prints at least its "[name]" heading, so empty output means that no name matched.
    if (!a.empty() && out.empty()) throw CommandError("no state named \"" + a[0] + "\"");
    return out;
  });
  // Only raises the flag. This handler can run on the control thread, which stop() joins, so
  // stopping is left to the thread that returns from wait().
  add_command("stop", "stop: stops the simulator", [this](const std::vector<std::string>&) {
    request_stop();
    return std::string("stopping\n");
  });
  add_show("tools", [] {
    // The calls the recording stand-ins took, last 20 lines.
    std::FILE* f = std::fopen(root_path(kToolLog).c_str(), "r");
    if (f == nullptr) return std::string("no calls\n");
    std::vector<std::string> lines;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, f)) {
      lines.emplace_back(buf);
      // Dropping the oldest line as each new one arrives keeps memory small however long the log
      // is.
      if (lines.size() > 20) lines.erase(lines.begin());
    }
    std::fclose(f);
    std::string out;
    for (auto& l : lines) out += l;
    return out;
  });
  add_show("hw", [this] { return hw_.describe(); });
  add_show("system", [this] {
    std::ostringstream o;
    const Section* sys = profile_.first("system");
    o << "profile " << profile_.name() << "\n";
    if (sys) o << "name " << sys->get("name", "") << "\n";
    o << "root " << system_root() << "\n";
    std::lock_guard<std::mutex> g(mu_);
    o << "bios entries";
    for (auto& [addr, f] : bios_) o << " 0x" << std::hex << addr << std::dec;
    o << "\nopen nodes " << nodes_.open_count() << "\n";
    return o.str();
  });

  // Control socket.
  const std::string path = root_path(kControlSocket);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("control socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind() fails on a path that exists, and a run that was killed leaves its socket behind.
  unlink(path.c_str());
  ctl_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ctl_fd_ < 0) throw_errno("socket");
  // The mode is narrowed before listen(), so no client can connect while the socket still has its
  // wider default mode.
  if (bind(ctl_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(ctl_fd_, 8) != 0)
    throw_errno("cannot serve " + path);
  nodes_.start();
  ctl_thread_ = std::thread([this] { control_loop(); });
  // Written once the control thread runs, so a script can wait for this file to learn that the
  // simulator answers.
  write_file(kPidFile, std::to_string(getpid()) + "\n", 0644);
  started_ = true;
}

// Also called by the destructor, hence the guard. The control thread goes first, so no command
// runs while modules stop; the nodes go last, as modules may still use them. A simulator that was
// started cannot be started again, because started_ stays set.
void Simulator::stop() {
  if (stopped_) return;
  stopped_ = true;
  request_stop();
  if (ctl_thread_.joinable()) {
    [[maybe_unused]] ssize_t w = ::write(ctl_wake_[1], "s", 1);
    ctl_thread_.join();
  }
  // Closed only after the join, since the control thread polls and accepts on this descriptor.
  if (ctl_fd_ >= 0) {
    close(ctl_fd_);
    ctl_fd_ = -1;
    unlink(root_path(kControlSocket).c_str());
  }
  // A driver on the hardware node learns that the machine is gone.
  hw_.stop_machine();
  // Modules that started stop, last first.
  for (std::size_t i = modules_started_; i-- > 0;) modules_[i]->stop(*this);
  nodes_.stop();
  // Removed only if this object got as far as writing it, so a failed start does not delete
  // another simulator's pid file.
  if (started_) unlink(root_path(kPidFile).c_str());
}

// The flag is set under the lock that wait() holds while testing it, so a request just before the
// wait is not lost; the predicate also covers a stop asked for earlier and spurious wake-ups.
void Simulator::request_stop() {
  std::lock_guard<std::mutex> g(stop_mu_);
  stop_requested_ = true;
  stop_cv_.notify_all();
}

void Simulator::wait() {
  std::unique_lock<std::mutex> g(stop_mu_);
  stop_cv_.wait(g, [this] { return stop_requested_; });
}

// The handler is copied and called without mu_, so a command may use methods that lock it. It
// receives the arguments without the command's name.
std::string Simulator::run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw CommandError("no command (try \"help\")");
  CommandHandler h;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = commands_.find(argv[0]);
    if (it == commands_.end()) throw CommandError("unknown command \"" + argv[0] + "\" (try \"help\")");
    h = it->second.handler;
  }
  return h(std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// Request: arguments, each ended by '\0', then end of stream. Answer: "0\n"
// or "1\n" and the text.
std::string Simulator::handle_control(const std::string& request) {
  std::vector<std::string> argv;
  size_t start = 0;
  for (size_t i = 0; i < request.size(); ++i)
    if (request[i] == '\0') {
      argv.push_back(request.substr(start, i - start));
      start = i + 1;
    }
  // Errors become an answer with status 1; an exception that left the control thread would end the
  // whole process.
  try {
    return "0\n" + run_command(argv);
  } catch (const CommandError& e) {
    return std::string("1\nerror: ") + e.what() + "\n";
  } catch (const std::exception& e) {
    return std::string("1\nerror: ") + e.what() + "\n";
  }
}

// Serves one connection at a time, so commands from the socket do not overlap. The wake pipe is
// looked at before the socket, so a stop wins over a waiting client.
void Simulator::control_loop() {
  for (;;) {
    pollfd p[2] = {{ctl_fd_, POLLIN, 0}, {ctl_wake_[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(ctl_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Limits how long one silent client can hold up the others: after 5 seconds without data the
    // read fails, and what has arrived is handled as the request.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      // Bounds the memory one request can take; reading ends soon after 1 MiB.
      if (req.size() > (1 << 20)) break;
    }
    std::string answer = handle_control(req);
    const char* q = answer.data();
    size_t left = answer.size();
    while (left > 0) {
      ssize_t n = send(c, q, left, MSG_NOSIGNAL);
      // MSG_NOSIGNAL turns a client that has gone away into an error return; otherwise SIGPIPE
      // could kill the simulator.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      q += n;
      left -= static_cast<size_t>(n);
    }
    close(c);
  }
}

// ---- client ----

int control_client(const std::vector<std::string>& argv, std::string& output) {
  const std::string path = root_path(kControlSocket);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    output = "error: control socket path too long\n";
    return 2;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    output = "error: no simulator runs under " + (system_root().empty() ? std::string("/") : system_root()) +
             " (" + path + ": " + std::strerror(errno) + ")\n";
    if (fd >= 0) close(fd);
    return 2;
  }
  std::string req;
  for (auto& a : argv) req += a + '\0';
  const char* q = req.data();
  size_t left = req.size();
  while (left > 0) {
    ssize_t n = send(fd, q, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    q += n;
    left -= static_cast<size_t>(n);
  }
  // Closing the sending side marks the end of the request. Without it the simulator would go on
  // reading until its timeout while this side waits for the answer.
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // A proper answer is a status digit, a newline and the text: "0\nok\n" gives output "ok\n" and
  // returns 0. A connection that closed early falls short of that form.
  if (answer.size() < 2 || answer[1] != '\n') {
    output = "error: the simulator gave no answer\n";
    return 2;
  }
  output = answer.substr(2);
  return answer[0] == '0' ? 0 : 1;
}

}  // namespace torvex::sim
