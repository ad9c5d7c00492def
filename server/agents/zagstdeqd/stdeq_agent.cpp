// The standard-equipment agent's start-up, objects, SETs, poll and clean-up.
#include "server/agents/zagstdeqd/stdeq_agent.h"

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "platform/shell_quote.h"
#include "server/agents/zagstdeqd/stdeq_objects.h"
#include "server/rom/rom.h"

namespace zagstdeqd {
using namespace objects;
namespace {

// The callbacks in the item tables are plain functions without a context argument, so they reach
// the agent through this pointer. The constructor sets it, which means the agent built last
// receives the SETs.
Agent* g_agent = nullptr;  // the agent the item callbacks reach

// With no agent alive a SET is refused with -1. Otherwise the call goes through unchanged, phase
// included, and Agent::sinfo_set decides by the item's index.
int sinfo_set_cb(int phase, obj_t* obj, info_t* info, void* value, unsigned length) {
  return g_agent ? g_agent->sinfo_set(phase, obj, info, value, length) : -1;
}
int misc_poll_set_cb(int phase, obj_t* obj, info_t* info, void* value, unsigned length) {
  return g_agent ? g_agent->misc_poll_set(phase, obj, info, value, length) : -1;
}

constexpr const char* kAgentName = "Torvex Standard Equipment Agent for Linux";
constexpr const char* kAgentPurpose = "To gather Standard Equipment data for Linux.";
constexpr const char* kRebootText =
    "The system is shutting down due to a Torvex Vistrel Console reboot command.  Shutdown in progress.";

// Value sizes and offsets.
constexpr unsigned kCommonSize = 532, kSinfo1Size = 529, kMiscSize = 1368, kRackSize = 172;
// Each size is the last item's offset plus its length: 800 + 4 = 804 for a memory module, 34 + 9 =
// 43 for a board revision. Adding an item means raising the size with it.
constexpr unsigned kMemoduleSize = 804, kBoardrevSize = 43;
// The items are packed without gaps, so a changed length shifts everything behind it: 280 + 256 =
// 536, 536 + 256 = 792, 792 + 64 = 856, 856 + 256 = 1112, and 1112 + 256 = 1368 is kMiscSize.
constexpr unsigned kMiscCondition = 8, kMiscPoll = 12, kMiscRomVer = 16, kMiscBaseMem = misc::kBaseMem,
                   kMiscVideo = 280, kMiscKeyboard = 536, kMiscCmos = 792, kMiscRedundant = 856,
                   kMiscBiosRaw = 1112;
// Same packing as above: 8 + 16 = 24, 24 + 128 = 152, 152 + 4 = 156, and 156 + 16 = 172 is
// kRackSize.
constexpr unsigned kRackType = 4, kRackIp = 8, kRackLink = 24, kRackCondition = 152, kRackSerial = 156;

// Reboot values.
constexpr std::int32_t kBootDiagnostics = 2693, kRebootNow = 8115, kRebootHalt = 9037;
// These have the top bit set and do not fit a positive int32. sinfo_set therefore converts the
// signed SET value to uint32 before it compares.
constexpr std::uint32_t kFlagsDiagA = 0x80000005u, kFlagsDiagB = 0x80000006u, kFlagsHalt = 0x80000010u;

// Copies the bytes instead of casting the pointer, so the value may lie at any alignment. A null
// pointer or fewer than 4 bytes gives *ok = false and 0; of a longer value only the first 4 bytes
// count.
std::int32_t value_int(const void* value, unsigned length, bool* ok) {
  std::int32_t v = 0;
  *ok = value != nullptr && length >= 4;
  if (*ok) std::memcpy(&v, value, 4);
  return v;
}

// A partition name from /proc/partitions is used only when made of these.
bool plain_name(const std::string& s) {
  // An empty name would turn "/dev/" + name into the directory itself.
  if (s.empty()) return false;
  // The slash is allowed for names with a subdirectory. A dot is not, so ".." can never appear in
  // the path. The cast is needed because isalnum is undefined for negative char values.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

// ------------------------------------------------------------ command line

std::vector<std::string> usage_lines(const char* program) {
  return {std::string("USAGE ") + program + ": \n",
          "  -p arg : Poll frequency (in seconds)\n",
          "  -i     : Ignore Peer stop message\n",
          "  -s arg : Configure MIB item 'sets':\n",
          "             OK     - enable sets\n",
          "             NOT_OK - disable sets\n",
          "  -t arg : Configure traps:\n",
          "             OK     - enable traps\n",
          "             NOT_OK - disable traps\n",
          "  -a arg : snmp agent flag\n",
          "  -r arg : Configure system reboot\n",
          "             OK     - enable reboot\n",
          "             NOT_OK - disable reboot\n"};
}

// Prints nothing itself: complaints are collected in o.messages and o.run tells the caller whether
// to go on. The loop stops as soon as run is false, so at most one complaint is gathered and the
// options behind it are not read.
Options parse_options(int argc, char** argv) {
  Options o;
  const char* prog = argc > 0 && argv[0] ? argv[0] : "zagstdeqd";
  // Callers pass as many strings as their format uses; the empty defaults fill the rest, and
  // printf ignores surplus arguments. A line longer than 511 characters is cut.
  auto say = [&](const char* fmt, const char* a, const char* b = "", const char* c = "") {
    char line[512];
    std::snprintf(line, sizeof line, fmt, a, b, c);
    o.messages.emplace_back(line);
  };
  // Keeps getopt from writing its own message to stderr; the default case below words the
  // complaint instead.
  opterr = 0;
  // getopt keeps its position in this global. Starting from 1 makes the result independent of any
  // earlier scan in the process, and the reset at the end does the same for a later one.
  optind = 1;
  int c;
  while (o.run && (c = getopt(argc, argv, "hae:o:p:s:r:t:i")) != -1) {
    switch (c) {
      case 'a':
      case 'i':
        break;
      // -e and -o do not appear in the usage text. Their numbers only matter to init, which weighs
      // them when it decides whether to look for an EISA machine.
      case 'e':
        o.e_value = static_cast<int>(std::strtol(optarg, nullptr, 10));
        break;
      case 'o':
        o.o_value = static_cast<int>(std::strtol(optarg, nullptr, 10));
        break;
      case 'h':
        o.help = true;
        o.run = false;
        break;
      case 'p': {
        const long p = std::strtol(optarg, nullptr, 10);
        // Zero passes and is stored like any other period; only negative numbers are refused.
        if (p < 0) {
          say("%s: Invalid polling rate  (PEER3002)\n", prog);
          o.run = false;
        } else {
          o.poll = static_cast<unsigned>(p);
        }
        break;
      }
      case 's':
        // Only the exact word OK enables; every other word counts as NOT_OK without a complaint.
        // -r behaves the same way, while -t below accepts its two words and refuses the rest.
        o.set_state = std::strcmp(optarg, "OK") == 0 ? 0 : -1;
        break;
      case 'r':
        o.reboot_state = std::strcmp(optarg, "OK") == 0 ? 0 : -1;
        break;
      case 't':
        if (std::strcmp(optarg, "OK") == 0) {
          o.trap_state = 0;
        } else if (std::strcmp(optarg, "NOT_OK") == 0) {
          o.trap_state = -1;
        } else {
          say("%s: Bad %s argument: %s  (PEER3005)\n", prog, "trap", optarg);
          o.run = false;
        }
        break;
      default: {
        // getopt returns '?' both for an unknown letter and for a missing argument, with the
        // letter in optopt. The two-element array turns that letter into a string for the message.
        const char opt[2] = {static_cast<char>(optopt ? optopt : '?'), '\0'};
        say("%s: Unknown command line option: %s  (PEER3022)\n", prog, opt);
        o.help = true;
        o.run = false;
      }
    }
  }
  optind = 1;
  return o;
}

// ------------------------------------------------------------ process pieces

std::optional<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args) {
  // The tool is started directly, without a shell, so arguments need no quoting. nullopt means it
  // was not found or that pipe or fork failed. Once forked, the caller gets whatever was written
  // to stdout, whatever the exit status; a failed exec shows up as an empty string.
  const std::string path = torvex::find_tool(tool);
  if (path.empty()) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    // Error output of the tool is discarded so that it mixes neither with the captured text nor
    // with the agent's own stderr. If /dev/null cannot be opened, the tool simply keeps the
    // inherited stderr.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::close(fds[0]);
    // The pointers refer to strings in the child's own copy of memory, which lasts until execv
    // replaces the process. execv takes a mutable array ended by a null pointer, hence the casts
    // and the last push_back.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now. With it still open, read would never report end of
  // file and the loop below would hang after the tool had finished.
  std::string out;
  char buf[4096];
  ssize_t n;
  // Read to the end first, wait afterwards: a tool that writes more than the pipe holds would
  // block, and a waitpid placed before this loop would then never return. A read interrupted by a
  // signal is repeated.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status;
  // Reaps the child so that no zombie stays behind. The status is fetched but not evaluated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// For pieces of a shell command line, unlike run_tool. A tool that was found is given by its
// quoted full path; otherwise the bare name is left for the shell to look up in its PATH.
std::string tool_word(const std::string& name) {
  const std::string path = torvex::find_tool(name);
  return path.empty() ? name : torvex::shell_quote(path);
}

// ------------------------------------------------------------ the agent

Agent::Agent(Q_NODE** objects, Env env)
    : objects_(objects),
      env_(std::move(env)),
      segment_([this](const std::string& line) { env_.log(line); }),
      boardids_("zagstdeqd", [this](const std::string& line) { env_.log(line); }),
      appliance_([this](const std::string& line) { env_.log(line); }) {
  // Registered as soon as the members exist, because items made later carry callbacks that go
  // through this pointer.
  g_agent = this;
  // Pieces a caller leaves out answer "not there".
  if (!env_.port_in) env_.port_in = [](int, std::uint8_t*) { return -1; };
  if (!env_.port_out) env_.port_out = [](int, std::uint8_t) { return -1; };
  if (!env_.pci_config) env_.pci_config = [](int, int, int, PciHeader&) { return 1; };
  if (!env_.pci_routing) env_.pci_routing = [] { return std::optional<std::vector<std::uint8_t>>(); };
}

Agent::~Agent() {
  // Cleared only when it still points here: if a newer agent has taken over, the end of the older
  // one must not cut off the newer one's SETs.
  if (g_agent == this) g_agent = nullptr;
}

void Agent::log(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  env_.log(line);
}

// get_mem reports success as 0, and this turns it into a bool. The read_mem call in init counts 1
// as success, so the two must not be exchanged without changing the test.
bool Agent::phys(std::uint32_t at, std::size_t n, void* out) {
  return get_mem(at, static_cast<int>(n), out) == 0;
}

obj_t* Agent::find(const std::string& name) {
  return find_obj(objects_, 0, (std::string(kRegistryDir) + "/" + name).c_str());
}

// Looks an object up and writes it out again in one go. memodule and boardrev use it for their
// create == false case; null means there is no such object and nothing was written.
obj_t* Agent::written(const std::string& name) {
  obj_t* obj = find(name);
  if (obj != nullptr) log_data(obj);
  return obj;
}

int Agent::init(const Options& o) {
  // Has to be stored before the objects are built, because sinfo_create reads it to decide whether
  // reboots may be requested at all.
  reboot_state_ = o.reboot_state;

  // 1. The SMBIOS table.
  smbios_.load([this](std::uint32_t at, std::size_t n, std::uint8_t* out) { return read_mem(at, static_cast<int>(n), out) == 1; },
               env_.print);

  // 2. One of the maker's machines?
  maker_machine_ = false;
  // Structure type 0 is the BIOS information, and the string named at its offset 4 is the vendor.
  // The first six letters decide, in either case, so a longer vendor name also matches.
  if (smbios_.present()) {
    if (auto bios = smbios_.find(0, 0))
      if (auto vendor = smbios_.string_at(*bios, 4))
        maker_machine_ = vendor->size() >= 6 && strncasecmp(vendor->c_str(), "TORVEX", 6) == 0;
  }
  // Fallback when SMBIOS is missing or names another vendor: the six bytes in the ROM area must
  // match exactly, capitals included. They carry no terminating zero, hence memcmp.
  if (!maker_machine_) {
    char mark[6];
    maker_machine_ = phys(0xFFFEA, 6, mark) && std::memcmp(mark, "TORVEX", 6) == 0;
  }
  if (maker_machine_) env_.print("This is a Torvex Machine.\n");

  // 3. EISA or not.
  bool eisa = !(o.o_value <= 322 && o.e_value <= 130);
  // EISA is looked for only when -o is above 322 or -e is above 130. With 322 and 130 the answer
  // is already no; with 323 and 0 the ROM is examined.
  if (eisa) {
    char sig[4];
    eisa = phys(0xFFFD9, 4, sig) && std::memcmp(sig, "EISA", 4) == 0;
    if (!eisa) {
      // Second chance when the ROM signature is absent: bits 0x40 and 0x10 of byte 10 must both be
      // set. The size test makes sure that the record was long enough to fill that byte.
      std::uint8_t features[32];
      unsigned size = sizeof features;
      if (rom_record_first(15, features, &size) == 0 && size > 10)
        eisa = (features[10] & 0x40) && (features[10] & 0x10);
    }
  }
  if (!eisa) {
    log("IS EISA = NOT OK\n");
    not_eisa_ = -1;
    sysid_status_ = -1;
  } else {
    not_eisa_ = 0;
    // Stays -1 until slot 0 has actually delivered an ID, so an EISA machine whose slot read fails
    // is still told apart from one with a known system ID when the segment is attached.
    sysid_status_ = -1;
    {
      const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
      all_reg_t regs;
      clear_all_regs(&regs);
      // Two results have to be good: the call itself and the status the ROM leaves in AH, which is
      // bits 8 to 15 of eax. Only then do edi and esi hold the ID.
      if (fd >= 0 && read_slot_config(0, &regs, fd, true) == 0 && ((regs.eax.data >> 8) & 0xFF) == 0) {
        // An EISA ID packs three letters into 15 bits, 5 bits each with A = 1, so adding 0x40
        // gives ASCII. For b0 = 0x04 and b1 = 0x43 the letters are 1, 2 and 3, that is "ABC". The
        // two bytes from esi follow unchanged.
        const std::uint8_t b0 = regs.edi.data & 0xFF, b1 = (regs.edi.data >> 8) & 0xFF;
        system_id_[0] = static_cast<std::uint8_t>(((b0 >> 2) & 0x1F) + 0x40);
        system_id_[1] = static_cast<std::uint8_t>((((b0 & 3) << 3) | (b1 >> 5)) + 0x40);
        system_id_[2] = static_cast<std::uint8_t>((b1 & 0x1F) + 0x40);
        system_id_[3] = regs.esi.data & 0xFF;
        system_id_[4] = (regs.esi.data >> 8) & 0xFF;
        sysid_status_ = 0;
      }
      if (fd >= 0) torvex::dev_close(fd);
    }
  }

  // 4. The shared segment.
  if (segment_.attach(not_eisa_, sysid_status_, system_id_) != 0) return -1;

  // 5. The objects.
  remove_all_dir(kRegistryDir);
  create_dir(kRegistryDir, 1);
  // No poll may start while the objects are half built. The alarm is set again only after the last
  // of them succeeded; each failing return before that leaves it off.
  env_.alarm(0);
  // misc comes first because the keyboard, ROM, CMOS and video steps of the inventory write into
  // it and give -1 without it. The rack comes last because rack_refresh passes its condition on to
  // sinfo, which the inventory creates.
  if (do_misc() != 0) return -1;
  if (build_inventory() != 0) return -1;
  if (do_common() != 0) return -1;
  if (rack_refresh(true) != 0) return -1;
  env_.alarm(env_.poll_time());

  // 6. The bus list is complete.
  segment_.mark_bus_list_valid();
  return 0;
}

int Agent::poll() {
  env_.alarm(0);
  if (reboot_requested_) {
    // The text sits inside double quotes in a shell line, so it must stay free of quotes, dollar
    // signs, backquotes and backslashes. The final & applies to the reboot command alone: the
    // warning and the 60 seconds of sleep run before it.
    const std::string line = "cd /; echo \"" + std::string(kRebootText) + "\" | " + tool_word("wall") + "; " +
                             tool_word("sleep") + " 60; " + tool_word("reboot") + " &";
    env_.command(line, 256);
  }
  // The flags are marked consumed only after cpu_check has run, so they stay posted for as long as
  // the check is working.
  if (segment_.attached() && segment_.flags_posted()) {
    cpu_check();
    segment_.set_flags_consumed();
  }
  // A rack that cannot be read does not fail the poll; the result is dropped and the alarm is set
  // again in any case.
  rack_refresh(false);
  env_.alarm(env_.poll_time());
  return 0;
}

int Agent::cleanup() {
  segment_.detach();
  delete_obj(objects_, nullptr, 0);
  // From here on the steps that write into misc refuse with -1, and a later do_misc would create
  // the object afresh.
  misc_made_ = false;
  remove_all_dir(kRegistryDir);
  const std::string root = registry_root_path();
  // The registry root is shared ground: it is removed only when nothing is left in it.
  if (is_empty_dir(root.c_str()) == 1) ::rmdir(root.c_str());
  smbios_.free();
  return 0;
}

// ------------------------------------------------------------ misc

int Agent::do_misc() {
  obj_t* obj = nullptr;
  // The object is created on the first call only. Later calls find it and refresh just the poll
  // period, so a condition set in the meantime survives.
  if (!misc_made_) {
    // The position in this table is the index a SET callback sees: misc_poll_set insists on 3, the
    // poll frequency. Inserting an item above it, or changing the count passed to make_object, has
    // to be matched there.
    const Item items[] = {
        {"vqxSeMibRevMajor", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeMibRevMinor", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSeMibCondition", 4, ITEM_SIGNED, ACCESS_RD, kMiscCondition, nullptr},
        {"vqxSeOsCommonPollFreq", 4, ITEM_SIGNED, ACCESS_RDWR, kMiscPoll, misc_poll_set_cb},
        {"vqxSeSysRomVer", 256, ITEM_STRING, ACCESS_RD, kMiscRomVer, nullptr},
        {"vqxSeBaseMem", 4, ITEM_SIGNED, ACCESS_RD, kMiscBaseMem, nullptr},
        {"vqxSeTotalMem", 4, ITEM_SIGNED, ACCESS_RD, misc::kTotalMem, nullptr},
        {"vqxSeVideoDesc", 256, ITEM_STRING, ACCESS_RD, kMiscVideo, nullptr},
        {"vqxSeKeyboardDesc", 256, ITEM_STRING, ACCESS_RD, kMiscKeyboard, nullptr},
        {"vqxSeIsaCmosRaw", 64, ITEM_RAW, ACCESS_RD, kMiscCmos, nullptr},
        {"vqxSeRedundantSysRomVer", 256, ITEM_STRING, ACCESS_RD, kMiscRedundant, nullptr},
        {"vqxSeBiosRomDataRaw", 256, ITEM_STRING, ACCESS_RD, kMiscBiosRaw, nullptr},
    };
    obj = make_object(objects_, std::string(kRegistryDir) + "/misc", 0, kMiscSize, items, 12);
    if (obj == nullptr) return -1;
    char* d = obj->data();
    put_int(d, 0, get_mib_major_revision(1));
    put_int(d, 4, get_mib_minor_revision(1));
    put_int(d, kMiscCondition, 2);
    misc_made_ = true;
  } else if ((obj = find("misc")) == nullptr) {
    return -1;
  }
  put_int(obj->data(), kMiscPoll, static_cast<std::int32_t>(env_.poll_time()));
  log_data(obj);
  return 0;
}

// Accepts 1 to 4. An unchanged value returns 0 without writing the object again, so callers may
// report the same condition repeatedly at no cost.
int Agent::set_misc_condition(int value) {
  if (value < 1 || value > 4) return -1;
  obj_t* obj = misc_made_ ? find("misc") : nullptr;
  if (obj == nullptr) return -1;
  if (value == misc_condition_) return 0;
  misc_condition_ = value;
  put_int(obj->data(), kMiscCondition, value);
  return log_data(obj);
}

int Agent::misc_poll_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length) {
  if (info == nullptr || info->index != 3) return -1;
  bool ok;
  const std::int32_t seconds = value_int(value, length, &ok);
  // The test for less than 1 comes before the cast; a negative number would otherwise turn into a
  // huge unsigned one. Zero is refused as well, since alarm(0) would switch polling off.
  if (!ok || seconds < 1 || static_cast<unsigned>(seconds) > kMaxSetPollTime) return -1;
  // Every phase runs the checks above, but only the apply phase changes anything. A value that
  // will be refused is thus known before the first write.
  if (phase != SET_PHASE_APPLY) return 0;
  std::memcpy(info->value(), &seconds, 4);
  env_.set_poll(static_cast<unsigned>(seconds));
  log_data(obj);
  return 0;
}

int Agent::rom_step() {
  obj_t* obj = misc_made_ ? find("misc") : nullptr;
  if (obj == nullptr) return -1;
  // The BIOS data area's bytes up to the first zero.
  char bda[256];
  get_mem(0x400, sizeof bda, bda);
  const std::string raw(bda, strnlen(bda, 255));

  std::string date;
  std::optional<std::string> redundant;
  std::optional<SmbiosStruct> bios = smbios_.present() ? smbios_.find(0, 0) : std::nullopt;
  if (bios) {
    date = smbios_.string_at(*bios, 8).value_or("").substr(0, 11);
    // Walks all structures of type 193 and takes the first whose byte 4 is not zero; the string
    // named at offset 5 is its date. Without such a structure redundant stays empty and the item
    // becomes an empty text.
    for (int n = 0; auto s = smbios_.find(193, n); ++n) {
      if (smbios_.u8(*s, 4) == 0) continue;
      redundant = smbios_.string_at(*s, 5).value_or("").substr(0, 11);
      break;
    }
  } else {
    // Without SMBIOS the date comes from ROM record 128, with the year in the last two bytes, low
    // byte first: 5, 17, 0xD0, 0x07 gives "05/17/2000". Failing that, the eight characters at
    // 0xFFFF5 are used, which have no terminating zero.
    std::uint8_t rec[4];
    unsigned size = sizeof rec;
    char text[16];
    if (rom_record_first(128, rec, &size) == 0) {
      std::snprintf(text, sizeof text, "%02d/%02d/%4d", rec[0], rec[1], rec[2] | (rec[3] << 8));
      date = text;
    } else if (phys(0xFFFF5, 8, text)) {
      date.assign(text, strnlen(text, 8));
    } else {
      return -1;
    }
  }
  std::uint8_t id[27];
  if (!phys(0xFFFE4, sizeof id, id)) return -1;
  // id[0], id[4] and id[5] are printed as characters, id[3] as a number. With 'P', 3, 'A', '1' and
  // the date 05/17/2000 the text is "05/17/2000, Family 386P3, Type A1".
  auto version = [&](const std::string& d) {
    char text[300];
    std::snprintf(text, sizeof text, "%s, Family 386%c%d, Type %c%c", d.c_str(), id[0], id[3], id[4], id[5]);
    return std::string(text);
  };
  const std::string ver = version(date);
  if (ver.size() > 255) return -1;
  // Everything that can make the step fail has been read by now, so a failed step leaves the
  // earlier texts in misc untouched.
  char* d = obj->data();
  put_text(d, kMiscRomVer, 256, ver);
  put_text(d, kMiscRedundant, 256, redundant ? version(*redundant) : "");
  put_text(d, kMiscBiosRaw, 256, raw);
  return log_data(obj);
}

int Agent::cmos_step() {
  obj_t* obj = misc_made_ ? find("misc") : nullptr;
  if (obj == nullptr) return -1;
  std::uint8_t image[64];
  for (int i = 0; i < 64; ++i) {
    // A byte that cannot be read becomes 0 and the walk goes on. Only the first index logs,
    // because missing port access would otherwise produce 64 equal lines.
    if (env_.read_cmos(i, &image[i]) != 0) {
      if (i == 0) log("ioperm(): %s\n", std::strerror(errno));
      image[i] = 0;
    }
  }
  // Overwrites bytes 55 to 63 (55 + 9 = 64), so the published image never shows what was read
  // there.
  std::memset(image + 55, 0xFF, 9);
  std::memcpy(obj->data() + kMiscCmos, image, sizeof image);
  return log_data(obj);
}

int Agent::keyboard_step() {
  obj_t* obj = misc_made_ ? find("misc") : nullptr;
  std::uint8_t flags;
  if (obj == nullptr || !phys(0x496, 1, &flags)) return -1;
  // Bit 0x10 of the BIOS data byte at 0x496 tells that an enhanced keyboard is attached.
  put_text(obj->data(), kMiscKeyboard, 256, (flags & 0x10) ? "101-Key Enhanced Keyboard" : "AT-Compatible Keyboard");
  return log_data(obj);
}

int Agent::video_step() {
  if (!env_.is_root()) {
    log("You must be root to run this utility\n");
    return -1;
  }
  obj_t* obj = misc_made_ ? find("misc") : nullptr;
  if (obj == nullptr) return -1;
  std::uint8_t equipment = 0;
  // An unreadable byte counts as 0 and so leads to the EGA/VGA test below instead of ending the
  // step.
  if (env_.read_cmos(0x14, &equipment) != 0) equipment = 0;
  const char* kind;
  // Bits 4 and 5 of the CMOS equipment byte give the primary display: 0x30 yields 3, monochrome,
  // while 1 and 2 are the two CGA text widths. 0 means an adapter with its own BIOS, and the byte
  // at 0x487 then separates VGA from EGA.
  switch ((equipment >> 4) & 3) {
    case 0: {
      std::uint8_t ega;
      if (!phys(0x487, 1, &ega)) {
        log("get_system_memory KEYBOARD_BIOS_ADDR failed.\n");
        return -1;
      }
      kind = (ega & 0x60) == 0x60 ? "VGA" : "EGA";
      break;
    }
    case 3: kind = "MDA"; break;
    default: kind = "CGA";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3s-compatible Adapter", kind);
  put_text(obj->data(), kMiscVideo, 256, text);
  return log_data(obj);
}

// ------------------------------------------------------------ common.1

int Agent::do_common() {
  const Item items[] = {
      {"vqxSeOsCommonModuleIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
      {"vqxSeOsCommonModuleName", 256, ITEM_STRING, ACCESS_RD, 4, nullptr},
      {"vqxSeOsCommonModuleVersion", 6, ITEM_STRING, ACCESS_RD, 260, nullptr},
      {"vqxSeOsCommonModuleDate", 7, ITEM_RAW, ACCESS_RD, 266, nullptr},
      {"vqxSeOsCommonModulePurpose", 256, ITEM_STRING, ACCESS_RD, 273, nullptr},
  };
  obj_t* obj = make_object(objects_, std::string(kRegistryDir) + "/common.1", 1, kCommonSize, items, 5);
  if (obj == nullptr) return -1;
  char* d = obj->data();
  put_int(d, 0, 1);
  put_text(d, 4, 256, kAgentName);
  // The package version: the VERSION line of pkginfo, its last word.
  std::string version;
  // Without pkginfo, or without a VERSION line, the version stays empty and the copy below moves
  // no bytes. Only the first matching line is used, from its last blank onward.
  if (auto out = env_.run("pkginfo", {"-l", "zagsvr"})) {
    std::size_t at = 0;
    while (at < out->size()) {
      std::size_t nl = out->find('\n', at);
      const std::string line = out->substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? out->size() : nl + 1;
      if (line.find("VERSION") == std::string::npos) continue;
      const std::size_t blank = line.rfind(' ');
      version = blank == std::string::npos ? line : line.substr(blank + 1);
      break;
    }
  }
  // The item is exactly six bytes, so a longer version is cut and a full one has no terminating
  // zero. Readers must go by the item's length.
  std::memcpy(d + 260, version.data(), std::min<std::size_t>(version.size(), 6));
  put_text(d, 273, 256, kAgentPurpose);
  return log_data(obj);
}

// ------------------------------------------------------------ sinfo

obj_t* Agent::sinfo_create() {
  using namespace sinfo;
  // sinfo_set switches on the position in this table: 0 reboot, 18 form factor, 25 shutdown role,
  // 26 master name, 27 reboot flags. A new item belongs at the end, or those case labels must move
  // too.
  const Item items[kItems] = {
      {"vqxSiReboot", 4, ITEM_SIGNED, ACCESS_RDWR, kReboot, sinfo_set_cb},
      {"vqxSiSystemId", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
      {"vqxSiSysSerialNum", 256, ITEM_STRING, ACCESS_RD, kSerialNum, nullptr},
      {"vqxSiProductId", 4, ITEM_SIGNED, ACCESS_RD, 520, nullptr},
      {"vqxSiProductName", 256, ITEM_STRING, ACCESS_RD, 524, nullptr},
      {"vqxSiQuickTestRomDate", 7, ITEM_RAW, ACCESS_RD, 780, nullptr},
      {"vqxSiFlashRomSupport", 4, ITEM_SIGNED, ACCESS_RD, kFlashRom, nullptr},
      {"vqxSiAuxiliaryInput", 4, ITEM_SIGNED, ACCESS_RD, 791, nullptr},
      {"vqxSiPowerOnPassword", 4, ITEM_SIGNED, ACCESS_RD, 795, nullptr},
      {"vqxSiNetServerMode", 4, ITEM_SIGNED, ACCESS_RD, 799, nullptr},
      {"vqxSiQuickLockPassword", 4, ITEM_SIGNED, ACCESS_RD, 803, nullptr},
      {"vqxSiQuickBlank", 4, ITEM_SIGNED, ACCESS_RD, 807, nullptr},
      {"vqxSiDisketteBootControl", 4, ITEM_SIGNED, ACCESS_RD, 811, nullptr},
      {"vqxSiSerialPortAControl", 4, ITEM_SIGNED, ACCESS_RD, 815, nullptr},
      {"vqxSiSerialPortBControl", 4, ITEM_SIGNED, ACCESS_RD, 819, nullptr},
      {"vqxSiParallelPortControl", 4, ITEM_SIGNED, ACCESS_RD, 823, nullptr},
      {"vqxSiFloppyDiskControl", 4, ITEM_SIGNED, ACCESS_RD, 827, nullptr},
      {"vqxSiFixedDiskControl", 4, ITEM_SIGNED, ACCESS_RD, 831, nullptr},
      {"vqxSiFormFactor", 4, ITEM_SIGNED, ACCESS_RDWR, kFormFactor, sinfo_set_cb},
      {"vqxSiCurRevDate", 9, ITEM_STRING, ACCESS_RD, 839, nullptr},
      {"vqxSiPrevRevDate", 9, ITEM_STRING, ACCESS_RD, 848, nullptr},
      {"vqxSiMibRevMajor", 4, ITEM_SIGNED, ACCESS_RD, 857, nullptr},
      {"vqxSiMibRevMinor", 4, ITEM_SIGNED, ACCESS_RD, 861, nullptr},
      {"vqxSiMibCondition", 4, ITEM_SIGNED, ACCESS_RD, kMibCondition, nullptr},
      {"vqxSiOsCommonPollFreq", 4, ITEM_SIGNED, ACCESS_RDWR, kPollFreq, nullptr},
      {"vqxSiRackServerShutdownRole", 4, ITEM_SIGNED, ACCESS_RDWR, kShutdownRole, sinfo_set_cb},
      {"vqxSiRackServerMasterName", 256, ITEM_STRING, ACCESS_RDWR, kMasterName, sinfo_set_cb},
      {"vqxSiRebootFlags", 4, ITEM_SIGNED, ACCESS_RDWR, kRebootFlags, sinfo_set_cb},
      {"vqxSiSysServiceNum", 256, ITEM_STRING, ACCESS_RD, 1137, nullptr},
      {"vqxSiAssetTag", 256, ITEM_STRING, ACCESS_RD, kAssetTag, nullptr},
      {"vqxSiServerSystemId", 9, ITEM_STRING, ACCESS_RD, kServerSystemId, nullptr},
  };
  obj_t* obj = make_object(objects_, std::string(kRegistryDir) + "/sinfo", 0, kSize, items, kItems);
  if (obj == nullptr) return nullptr;
  char* d = obj->data();
  // Both switches must be on: SETs in general and reboots through -r. Otherwise the items show 1
  // and 0, and reboot_check, which opens the way for reboot SETs, is not run.
  const bool allowed = env_.sets_allowed() && reboot_state_ == 0;
  put_int(d, kReboot, allowed ? 3 : 1);
  put_int(d, kFlashRom, 1);
  put_int(d, 791, 3);
  // Covers the ten consecutive 4-byte items from vqxSiPowerOnPassword at 795 to
  // vqxSiFixedDiskControl at 831.
  for (unsigned at = 795; at <= 831; at += 4) put_int(d, at, 1);
  put_int(d, kFormFactor, 1);
  put_text(d, 839, 9, "N/A");
  put_text(d, 848, 9, "N/A");
  put_int(d, 857, get_mib_major_revision(2));
  put_int(d, 861, get_mib_minor_revision(2));
  put_int(d, kMibCondition, 1);
  put_int(d, kPollFreq, 60);
  put_int(d, kShutdownRole, 1);
  put_int(d, kRebootFlags, allowed ? 10 : 0);
  if (allowed) reboot_check(d);
  return obj;
}

void Agent::reboot_check(char* d) {
  // Ordinary reboots are allowed from here on. Every early return below only leaves the
  // diagnostics boot unavailable, which additionally needs both ROM variables and a diagnostics
  // partition.
  reboot_capable_ = 2;
  diag_partition_ = false;
  unsigned char buffer[136];
  int length = sizeof buffer;
  if (get_ev("JXTBT1", buffer, &length) != 0) return;
  // get_ev takes the buffer size in and may change it, so it is set anew before each call. The
  // contents are not used here; it only matters that both variables can be read.
  length = sizeof buffer;
  if (get_ev("JXHUV", buffer, &length) != 0) return;
  const auto text = torvex::read_system_file("/proc/partitions", 1 << 16);
  if (!text) return;
  // Two heading lines (each read with room for 100 bytes: a longer line
  // goes on as the next), then the first partition: "major minor blocks name".
  std::size_t at = 0;
  for (int skip = 0; skip < 2; ++skip) {
    if (at >= text->size()) return;
    const std::size_t nl = text->find('\n', at);
    std::size_t end = nl == std::string::npos ? text->size() : nl + 1;
    // A first line of 150 bytes would use up both skips, 99 bytes and then 51, and the second real
    // line would be taken for the partition.
    if (end - at > 99) end = at + 99;
    at = end;
  }
  int major, minor, blocks;
  char name[33] = {};
  // The width 32 leaves room for the zero in name[33]. Fewer than four fields means that no
  // partition is listed.
  if (std::sscanf(text->c_str() + at, "%d %d %d %32s", &major, &minor, &blocks, name) != 4) return;
  if (!plain_name(name)) return;
  const auto out = env_.run("fdisk", {"-l", std::string("/dev/") + name});
  if (!out) return;
  std::size_t pos = 0;
  while (pos < out->size()) {
    std::size_t nl = out->find('\n', pos);
    const std::string line = out->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out->size() : nl + 1;
    if (line.find("Torvex diagnostics") == std::string::npos) continue;
    diag_partition_ = true;
    // Replaces the 3 and 10 that sinfo_create has just stored, so a reader can see that the
    // diagnostics boot is on offer too.
    put_int(d, sinfo::kReboot, 2);
    put_int(d, sinfo::kRebootFlags, 14);
    return;
  }
}

// Laid out like common.1, with the same offsets, but it ends directly after the purpose text: 273
// + 256 = 529. The version is a fixed "NA" here instead of the package's.
obj_t* Agent::sinfo1_create() {
  const Item items[] = {
      {"vqxSiOsCommonModuleIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
      {"vqxSiOsCommonModuleName", 256, ITEM_STRING, ACCESS_RD, 4, nullptr},
      {"vqxSiOsCommonModuleVersion", 6, ITEM_STRING, ACCESS_RD, 260, nullptr},
      {"vqxSiOsCommonModuleDate", 7, ITEM_RAW, ACCESS_RD, 266, nullptr},
      {"vqxSiOsCommonModulePurpose", 256, ITEM_STRING, ACCESS_RD, 273, nullptr},
  };
  obj_t* obj = make_object(objects_, std::string(kRegistryDir) + "/sinfo1.1", 1, kSinfo1Size, items, 5);
  if (obj == nullptr) return nullptr;
  char* d = obj->data();
  put_int(d, 0, 1);
  put_text(d, 4, 256, kAgentName);
  put_text(d, 260, 6, "NA");
  put_text(d, 273, 256, kAgentPurpose);
  return obj;
}

// Returns set_ev's result, where 0 means the ROM took the value. Callers insist on that only for a
// diagnostics boot; an ordinary reboot goes ahead without it.
int Agent::write_boot_request(bool diagnostics) {
  const unsigned char value[2] = {static_cast<unsigned char>(diagnostics ? 0x10 : 0x00), 0x01};
  const int length = 2;
  return set_ev("JXTBT1", value, &length);
}

void Agent::halt() { env_.command("cd /; " + tool_word("init") + " 0", 80); }

int Agent::sinfo_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length) {
  if (info == nullptr) return -1;
  char* d = obj->data();
  bool ok;
  switch (info->index) {
    case 0: {  // vqxSiReboot
      const std::int32_t v = value_int(value, length, &ok);
      // reboot_capable_ becomes 2 in reboot_check alone, so with SETs or reboots disabled at
      // creation the request ends here. A diagnostics boot is further tied to the partition found
      // there.
      if (!ok || reboot_capable_ != 2) return -1;
      if (v != kRebootNow && v != kRebootHalt && !(v == kBootDiagnostics && diag_partition_)) return -1;
      if (phase != SET_PHASE_APPLY) return 0;
      // A boot of the diagnostics partition that the ROM did not take would
      // end in an ordinary reboot: refused.
      if (write_boot_request(v == kBootDiagnostics) != 0 && v == kBootDiagnostics) return -1;
      // The flag must be set before poll_now, because poll reads it to decide whether to send the
      // warning and start the reboot.
      reboot_requested_ = true;
      env_.poll_now();
      put_int(d, sinfo::kReboot, v);
      if (v == kRebootHalt) halt();
      return 0;
    }
    case 18: {  // vqxSiFormFactor
      const std::int32_t v = value_int(value, length, &ok);
      // Only 2 to 7 can be set; the 1 stored at creation cannot be restored through a SET. The
      // flag is written before the object, so a failed write leaves the shown value as it was.
      if (!ok || v < 2 || v > 7) return -1;
      if (phase != SET_PHASE_APPLY) return 0;
      if (set_wqm_flag(v) != 0) return -1;
      put_int(d, sinfo::kFormFactor, v);
      return 0;
    }
    case 25: {  // vqxSiRackServerShutdownRole
      const std::int32_t v = value_int(value, length, &ok);
      if (!ok || v < 1 || v > 3) return -1;
      if (phase == SET_PHASE_APPLY) put_int(d, sinfo::kShutdownRole, v);
      return 0;
    }
    case 26: {  // vqxSiRackServerMasterName
      if (value == nullptr) return -1;
      // The value need not end in a zero, so the search stops at length. More than 255 characters
      // are refused rather than cut, as the 256-byte item also needs its terminator.
      const std::size_t n = strnlen(static_cast<const char*>(value), length);
      if (n > 255) return -1;
      if (phase == SET_PHASE_APPLY)
        put_text(d, sinfo::kMasterName, 256, std::string(static_cast<const char*>(value), n));
      return 0;
    }
    case 27: {  // vqxSiRebootFlags
      const std::int32_t v = value_int(value, length, &ok);
      if (!ok || reboot_capable_ != 2) return -1;
      const auto u = static_cast<std::uint32_t>(v);
      // Just these two values ask for the diagnostics partition; any other value requests an
      // ordinary boot, and kFlagsHalt also runs halt().
      const bool diagnostics = u == kFlagsDiagA || u == kFlagsDiagB;
      if (diagnostics && !diag_partition_) return -1;
      if (phase != SET_PHASE_APPLY) return 0;
      if (write_boot_request(diagnostics) != 0 && diagnostics) return -1;
      reboot_requested_ = true;
      env_.poll_now();
      put_int(d, sinfo::kRebootFlags, v);
      if (u == kFlagsHalt) halt();
      return 0;
    }
    default:
      return -1;
  }
}

// ------------------------------------------------------------ rack.1

int Agent::rack_refresh(bool create) {
  obj_t* obj = nullptr;
  // Creating fills in neutral values without asking the ROM; later polls take the other branch.
  // Both meet in the tail, which brings sinfo's condition up to date and writes both objects.
  if (create) {
    const Item items[] = {
        {"vqxSiRackEnclosureMgrIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSiRackEnclosureMgrType", 4, ITEM_SIGNED, ACCESS_RD, kRackType, nullptr},
        {"vqxSiRackEnclosureMgrIpAddr", 16, ITEM_STRING, ACCESS_RD, kRackIp, nullptr},
        {"vqxSiRackEnclosureMgrWebLink", 128, ITEM_STRING, ACCESS_RD, kRackLink, nullptr},
        {"vqxSiRackEnclosureMgrCondition", 4, ITEM_SIGNED, ACCESS_RD, kRackCondition, nullptr},
        {"vqxSiRackEnclosureMgrSerialNumber", 16, ITEM_STRING, ACCESS_RD, kRackSerial, nullptr},
    };
    obj = make_object(objects_, std::string(kRegistryDir) + "/rack.1", 1, kRackSize, items, 6);
    if (obj == nullptr) return -1;
    char* d = obj->data();
    put_int(d, 0, 1);
    put_int(d, kRackType, 1);
    put_int(d, kRackCondition, 1);
    rack_condition_ = 1;
  } else {
    obj = find("rack.1");
    if (obj == nullptr) return -1;
    char* d = obj->data();
    // Zeroed first, so a variable shorter than five bytes leaves type[4] at 0 and counts as an
    // unknown kind. A missing variable or unknown kind returns 0 and keeps the previous values.
    unsigned char type[5] = {};
    int length = sizeof type;
    if (get_ev("JXHRN4", type, &length) != 0) return 0;
    int kind;
    if (type[4] == 1)
      kind = 3;
    else if (type[4] == 2)
      kind = 2;
    else
      return 0;
    unsigned char ip[4] = {};
    length = sizeof ip;
    if (get_ev("JXHRN6", ip, &length) != 0) return 0;
    std::string host, serial;
    if (get_ev_text("JXHRN7", 120, &host) != 0) return 0;
    if (get_ev_text("JXHRN5", 16, &serial) != 0) return 0;
    // Writing begins only after all four variables were read, so type, address, link and serial
    // number never come from different reads.
    put_int(d, kRackType, kind);
    char addr[16];
    std::snprintf(addr, sizeof addr, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    put_text(d, kRackIp, 16, addr);
    put_text(d, kRackLink, 128, ("http://" + host + "/index.html").substr(0, 127));
    put_text(d, kRackSerial, 16, serial.substr(0, 15));

    const int fd = torvex::dev_open(VQXHEALTH_KDT, O_RDWR);
    if (fd < 0) log("WARNING: Cannot open /dev/vqxhealth/kdt.\n");
    // Gives false when the device could not be opened, so the caller needs no separate case: the
    // condition then keeps its last value while the texts above are still updated.
    auto query = [fd](std::uint16_t dt_type, std::uint8_t index, std::uint8_t out[4]) {
      DT_IOCTL q{};
      q.hdr.size = 4;
      q.hdr.DT_Type = dt_type;
      q.hdr.Index = index;
      q.pData = reinterpret_cast<std::uintptr_t>(out);
      return fd >= 0 && torvex::dev_ioctl(fd, DT_QUERY, &q) >= 0;
    };
    std::uint8_t a[4] = {}, b[4] = {};
    // The rack enclosure's condition is the value its manager gives the
    // health-request input (0 other, 1 ok, 2 failed, 3 degraded): the first
    // system-feature entry, ID 1, which the data table's 0-based index 0
    // names (index 1 would read the shutdown section's header behind it).
    if (query(2001, 0, a) && a[0] && a[1] && query(2002, 0, b) && b[0]) {
      // The manager's numbers are not in the item's order: failed is 2 there and 4 here, while
      // degraded is 3 in both. An unknown number keeps the last condition.
      switch (b[1]) {
        case 0: rack_condition_ = 1; break;
        case 1: rack_condition_ = 2; break;
        case 2: rack_condition_ = 4; break;
        case 3: rack_condition_ = 3; break;
        default: break;
      }
      put_int(d, kRackCondition, rack_condition_);
    }
    if (fd >= 0) torvex::dev_close(fd);
  }
  // sinfo takes over only trouble: 4 and 3 pass through, while 1 (unknown) and 2 both become 2. A
  // rack without a readable manager therefore does not spoil the overall condition.
  obj_t* si = find("sinfo");
  if (si != nullptr)
    put_int(si->data(), sinfo::kMibCondition, rack_condition_ == 4 ? 4 : rack_condition_ == 3 ? 3 : 2);
  log_data(obj);
  if (si != nullptr) log_data(si);
  return 0;
}

// ------------------------------------------------------------ memodule, boardrev

obj_t* Agent::memodule(int board, int module, bool create) {
  const std::string name = "memodule." + std::to_string(board) + "." + std::to_string(module);
  // memodule(0, 1, false) looks for "memodule.0.1", writes it out again and returns it, or null if
  // it was never created. Only create == true goes on to build one.
  if (!create) return written(name);
  const Item items[] = {
      {"vqxSiMemBoardIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
      {"vqxSiMemModuleIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
      {"vqxSiMemModuleSize", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
      {"vqxSiMemModuleType", 4, ITEM_SIGNED, ACCESS_RD, 12, nullptr},
      {"vqxSiMemModuleSpeed", 4, ITEM_SIGNED, ACCESS_RD, 16, nullptr},
      {"vqxSiMemModuleTechnology", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
      {"vqxSiMemModuleManufacturer", 256, ITEM_STRING, ACCESS_RD, 24, nullptr},
      {"vqxSiMemModulePartNo", 256, ITEM_STRING, ACCESS_RD, 280, nullptr},
      {"vqxSiMemModuleDate", 8, ITEM_RAW, ACCESS_RD, 536, nullptr},
      {"vqxSiMemModuleSerialNo", 256, ITEM_STRING, ACCESS_RD, 544, nullptr},
      {"vqxSiMemModuleECCStatus", 4, ITEM_SIGNED, ACCESS_RD, 800, nullptr},
  };
  obj_t* obj = make_object(objects_, std::string(kRegistryDir) + "/" + name, 1, kMemoduleSize, items, 11);
  if (obj == nullptr) return nullptr;
  put_int(obj->data(), 12, 1);
  put_int(obj->data(), 20, 1);
  return obj;
}

int Agent::add_module(const SmbiosModule& m) {
  obj_t* obj = memodule(m.board, m.module, true);
  if (obj == nullptr) return -1;
  // The order must match the first six items of the table, at offsets 0 to 20, because all 24
  // bytes are copied at once. This replaces the type and technology defaults of 1.
  const std::int32_t values[6] = {m.board, m.module, m.size_kb, m.type, m.speed_ns, m.technology};
  std::memcpy(obj->data(), values, sizeof values);
  return log_data(obj);
}

obj_t* Agent::boardrev(int slot, int number, bool create) {
  const std::string name = "boardrev." + std::to_string(slot) + "." + std::to_string(number);
  if (!create) return written(name);
  const Item items[] = {
      {"vqxSiBoardRevSlotIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
      {"vqxSiBoardRevIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
      {"vqxSiBoardRevId", 17, ITEM_STRING, ACCESS_RD, 8, nullptr},
      {"vqxSiBoardRevCur", 9, ITEM_STRING, ACCESS_RD, 25, nullptr},
      {"vqxSiBoardRevPrev", 9, ITEM_STRING, ACCESS_RD, 34, nullptr},
  };
  obj_t* obj = make_object(objects_, std::string(kRegistryDir) + "/" + name, 1, kBoardrevSize, items, 5);
  if (obj == nullptr) return nullptr;
  // Placeholders for the ID and both revisions, so that a board for which nothing is found still
  // shows readable text. The two index items are left for the caller to fill in.
  put_text(obj->data(), 8, 17, "N/A");
  put_text(obj->data(), 25, 9, "N/A");
  put_text(obj->data(), 34, 9, "N/A");
  return obj;
}

// ------------------------------------------------------------ the inventory walk

int Agent::build_inventory() {
  // 1, 2: root, on one of the maker's machines.
  if (::getuid() != 0) {
    log("You must be root to run this utility\n");
    return -1;
  }
  // Here the ROM mark alone counts. A machine that init recognised only by its SMBIOS vendor is
  // turned away, and init fails with it.
  char mark[6];
  if (!phys(0xFFFEA, 6, mark) || std::memcmp(mark, "TORVEX", 6) != 0) {
    log("Cannot run this utility on a non-Torvex machine\n");
    return -1;
  }
  // 3. The board-id database (opened by each look-up).
  boardids_.set_path(kBoardIdPath);
  // 4. The system-information objects.
  obj_t* si = sinfo_create();
  if (si == nullptr) return -1;
  log_data(si);
  // Points straight into the object's buffer and is valid only as long as the object exists. What
  // is written through it reaches readers with the next log_data, at the latest in step 19.
  sinfo_values_ = si->data();
  obj_t* si1 = sinfo1_create();
  if (si1 == nullptr) return -1;
  log_data(si1);
  sinfo1_values_ = si1->data();

  // The sections; only the checks above, the two objects and the micro-patch
  // step end the walk.
  identity_step();  // 5
  // The results of the sections are dropped on purpose: hardware that cannot be read leaves its
  // items at their defaults and the walk continues.
  keyboard_step();  // 6
  rom_step();       // 7
  rom_date_step();
  cmos_step();      // 8
  security_step();
  ports_step();     // 9
  diskette_step();  // 10
  fixed_disk_step();
  pci_step();       // 11
  if (smbios_.present()) smbios_cpu_step();  // 12
  if (not_eisa_ == 0) eisa_pass();           // 13
  if (micropatch_step() != 0) return -1;     // 14
  memory_step();                             // 15
  // Loops over a copy, so the iteration stays valid even if cpu_units_ changes while a cache is
  // being examined.
  for (int unit : std::vector<int>(cpu_units_)) cache_step(unit);  // 16
  video_step();                              // 17
  server_id_step();                          // 18
  // 19. Rewrite the two objects with everything filled in.
  if (obj_t* o = find("sinfo")) log_data(o);
  if (obj_t* o = find("sinfo1.1")) log_data(o);
  return 0;
}

}  // namespace zagstdeqd
