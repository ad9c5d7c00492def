// The simulated server: lays out a system root from a profile and serves the
// profile's simulated devices through the device seam.
//
// Everything is placed under the system root (TORVEX_ROOT, torvex::root_path).
// Modules (module.h) extend it through the calls below. A control socket
// ("/var/run/torvexsim/ctl.sock" under the root) takes the commands of
// `torvexsim ctl ...`; modules add their own with add_command and add_show.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/devseam/bios.h"
#include "platform/devseam/devserve.h"
#include "sim/hw_router.h"
#include "sim/module.h"
#include "sim/profile.h"

namespace torvex::sim {

inline constexpr const char* kControlSocket = "/var/run/torvexsim/ctl.sock";
inline constexpr const char* kPidFile = "/var/run/torvexsim/torvexsim.pid";
inline constexpr const char* kToolLog = "/var/log/torvexsim/tools.log";
inline constexpr const char* kDevMem = "/dev/mem";
// The files the last layout wrote, one root path a line: a layout of another
// profile removes those it does not write itself.
inline constexpr const char* kLaidOut = "/var/lib/torvexsim/laid-out";

// A control command's handler throws this for a usage error; the client
// prints "error: <message>" and exits with status 1.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Answers one BIOS/ROM call: call.regs in and out; the caller's memory holds
// the buffers EDI and ESI point to, of the sizes the call declares (see
// RomBuffers). 0, or -errno to fail the call itself.
using BiosService = std::function<int(const devserve::UserMemory& caller, bios::Call& call)>;

// Bounded access to the buffers of a ROM call: a service reads and writes
// EDI's and ESI's buffers only through these, which refuse anything outside
// the declared sizes (the service then fails the function with
// bios::kBufferBounds) or a bad address.
class RomBuffers {
 public:
  RomBuffers(const devserve::UserMemory& mem, const bios::Call& call) : mem_(mem), call_(call) {}
  bool read_edi(void* to, std::size_t n, std::size_t offset = 0) const;
  bool write_edi(const void* from, std::size_t n, std::size_t offset = 0) const;
  bool read_esi(void* to, std::size_t n, std::size_t offset = 0) const;
  bool write_esi(const void* from, std::size_t n, std::size_t offset = 0) const;
  // A NUL-terminated text at ESI inside its buffer (at most max characters).
  bool esi_string(std::string& out, std::size_t max) const;
  std::uint32_t edi_size() const { return call_.edi_size; }
  std::uint32_t esi_size() const { return call_.esi_size; }
  // Whether n bytes at offset lie inside the declared buffer (a copy that
  // fails although they do is a bad address: the call itself fails, EFAULT).
  bool edi_fits(std::size_t n, std::size_t offset = 0) const { return in(call_.edi_size, n, offset); }
  bool esi_fits(std::size_t n, std::size_t offset = 0) const { return in(call_.esi_size, n, offset); }

 private:
  static bool in(std::uint32_t size, std::size_t n, std::size_t offset) {
    return offset <= size && n <= size - offset;
  }
  const devserve::UserMemory& mem_;
  const bios::Call& call_;
};

// Sets the carry and AH of a ROM function's answer (AH 0 clears the carry).
void rom_status(bios::Regs& regs, std::uint8_t ah);
// A control command: arguments after the command name -> text printed.
using CommandHandler = std::function<std::string(const std::vector<std::string>& args)>;

class Simulator {
 public:
  // modules: empty -> every registered module (registered_modules()).
  explicit Simulator(Profile profile, std::vector<std::string> only_modules = {});
  ~Simulator();  // stop()
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Lays out the root (common directories, /dev/mem, tools, each module's
  // layout). Throws on any error.
  void layout();
  // layout() if not yet done, then serves: nodes, BIOS node, control socket.
  void start();
  // Stops modules, removes node sockets, published /proc files and the pid
  // file. Laid-out files stay. Idempotent.
  void stop();
  // Blocks until "torvexsim ctl stop" or request_stop().
  void wait();
  void request_stop();

  // ---- for modules ----
  const Profile& profile() const { return profile_; }
  devserve::NodeServer& nodes() { return nodes_; }
  // The machine's side of the hardware seam ("/dev/vqxhw").
  HwRouter& hw() { return hw_; }

  // Memory image (/dev/mem, a sparse file under the root).
  void write_memory(std::uint64_t phys, const void* data, std::size_t n);
  std::vector<std::uint8_t> read_memory(std::uint64_t phys, std::size_t n) const;
  // Claims [phys, phys+size) for owner; throws if it overlaps another claim.
  void reserve_memory_at(std::uint64_t phys, std::uint64_t size, const std::string& owner);
  // Finds and claims a free aligned range inside [lo, hi).
  std::uint64_t reserve_memory(std::uint64_t lo, std::uint64_t hi, std::uint64_t size,
                               std::uint64_t align, const std::string& owner);

  // A BIOS/ROM entry point at a physical address (see bios.h).
  void add_bios_service(std::uint64_t entry, BiosService service);
  // A service of the BIOS32 directory (id e.g. "$PCI" = 0x49435024): the
  // directory answers base, length and entry offset for it. The service's own
  // entry (base + offset) is added with add_bios_service.
  void add_bios32_service(std::uint32_t id, std::uint32_t base, std::uint32_t length,
                          std::uint32_t entry_offset);
  // Runs one BIOS call as the BIOS node would (tests, in-process callers):
  // 0, -ENOENT when no service sits at the entry, or the service's -errno.
  int bios_call(const devserve::UserMemory& caller, bios::Call& call);
  std::uint64_t memory_size() const { return memory_size_; }

  // Files under the root (parents made). Tools go to <root><dir>/<name>.
  // What is written during the layout is listed in kLaidOut.
  void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
  void add_tool(const std::string& dir, const std::string& name, const std::string& script);
  // A stand-in that only records "<name> <args>" (and its standard input when
  // read_stdin) in kToolLog and succeeds.
  void add_recording_tool(const std::string& dir, const std::string& name, bool read_stdin = false);
  // Shell lines that log one call in kToolLog: `head` (a shell word, expanded
  // when the line runs), the arguments and, when read_stdin, standard input as
  // "| " lines. The record is built first and appended with a single write, so
  // tools called at the same time never interleave within a record.
  std::string record_call_lines(const std::string& head, bool read_stdin = false) const;

  // /proc/devices: each simulated driver adds its lines (a character or
  // block device's major number and name); the file lists what is added,
  // in major-number order, and is published anew on each change (absent
  // while no driver added a line).
  void add_proc_device(bool block, int major, const std::string& name);
  void remove_proc_device(const std::string& name);
  // A /proc text several modules write to (/proc/scsi/scsi, /proc/ioports):
  // published as `head` followed by every part in key order. A module sets
  // its parts by key (an empty text removes the part); the file is published
  // again at each change and removed when the simulator stops.
  void set_proc_part(const std::string& path, const std::string& head, const std::string& key,
                     const std::string& text);

  // Control commands; names are unique. show sections are printed by
  // "torvexsim ctl show" in name order (or one with "show <name>").
  void add_command(const std::string& name, const std::string& usage, CommandHandler handler);
  void add_show(const std::string& name, std::function<std::string()> show);
  // Runs a command as the control socket would (for tests and the CLI).
  std::string run_command(const std::vector<std::string>& argv);

 private:
  void forget_earlier_layout();
  void control_loop();
  std::string handle_control(const std::string& request);

  Profile profile_;
  std::vector<std::string> module_names_;
  std::vector<std::unique_ptr<Module>> modules_;
  devserve::NodeServer nodes_;
  HwRouter hw_;
  std::size_t modules_started_ = 0;
  bool laid_out_ = false;
  std::vector<std::string> layout_files_;  // written by this layout
  bool started_ = false;
  bool stopped_ = false;

  mutable std::mutex mu_;
  std::map<std::uint64_t, BiosService> bios_;
  struct Bios32Service {
    std::uint32_t base, length, offset;
  };
  std::map<std::uint32_t, Bios32Service> bios32_;
  std::uint64_t memory_size_ = 0;
  struct Claim {
    std::uint64_t phys, size;
    std::string owner;
  };
  std::vector<Claim> claims_;
  struct Command {
    std::string usage;
    CommandHandler handler;
  };
  std::map<std::string, Command> commands_;
  std::map<std::string, std::function<std::string()>> shows_;
  struct ProcDevice {
    bool block;
    int major;
    std::string name;
  };
  std::vector<ProcDevice> proc_devices_;
  std::mutex proc_mu_;  // one publication of /proc/devices at a time
  void publish_proc_devices();
  struct ProcText {
    std::string head;
    std::map<std::string, std::string> parts;
  };
  std::map<std::string, ProcText> proc_texts_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  int ctl_fd_ = -1;
  int ctl_wake_[2] = {-1, -1};
  std::thread ctl_thread_;

  friend class BiosNode;
};

// Client of the control socket under the current root: sends argv, puts the
// answer in output. 0 success, 1 the command failed, 2 no simulator answered.
int control_client(const std::vector<std::string>& argv, std::string& output);

}  // namespace torvex::sim
