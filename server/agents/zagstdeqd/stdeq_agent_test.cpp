// The standard-equipment agent in this process against a machine made of a
// memory image (/dev/mem under a private root), a stand-in ROM node with the
// environment variables, a stand-in data-table node, CMOS bytes and tool
// stand-ins: start-up and its objects, the reboot and other SETs through the
// skeleton's SET handling, the poll, the rack refresh and the clean-up.
#include "server/agents/zagstdeqd/stdeq_agent.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/agent.h"
#include "framework/lib.h"
#include "platform/devseam/devserve.h"
#include "platform/testing/temp_root.h"
#include "server/rom/rom.h"
#include "server/rom/testing/krom_standin.h"
#include "server/agents/zagstdeqd/testing/smbios_builder.h"

// The skeleton's hooks (its SET handling is used, not its main loop).
int init_agent(int, char**) { return 0; }
int get_data() { return 0; }
int cleanup_agent() { return 0; }

namespace zagstdeqd {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The health data table's rack records (types 2001 and 2002), by type and
// index as the driver answers them: type 2002 index 0 is the system features'
// entry with the health-request input's value, index 1 the shutdown section's
// header behind it.
class KdtStandin : public torvex::devserve::NodeHandler {
 public:
  std::map<std::pair<int, int>, Bytes> records;  // (DT_Type, Index) -> 4 bytes
  long ioctl(torvex::devserve::File& file, unsigned long cmd, std::uint64_t arg) override {
    // A command other than the table query is refused before arg is read as a DT_IOCTL, since its
    // argument need not have that layout.
    if (cmd != DT_QUERY) return -ENOTTY;
    DT_IOCTL q;
    if (file.copy_from_user(&q, arg, sizeof q) != 0) return -EFAULT;
    auto it = records.find({q.hdr.DT_Type, q.hdr.Index});
    // The requested size is held against the stored record before the copy, so a query for more
    // bytes than the record has fails as a whole and nothing past the vector's end is read. A
    // smaller request gets the record's first bytes.
    if (it == records.end() || q.hdr.size > it->second.size()) return -EPERM;
    // pData is an address in the asking process, so the answer has to go through copy_to_user
    // rather than a plain memcpy. The DT_IOCTL itself is not written back.
    return file.copy_to_user(q.pData, it->second.data(), q.hdr.size) != 0 ? -EFAULT : 0;
  }
};

// Builds a main-style argv whose pointers lead into the strings' own buffers. The words must
// outlive the result and must not be changed in length while it is in use. The closing nullptr
// makes the vector one longer than the words, so callers pass words.size() as argc.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> v;
  for (auto& w : words) v.push_back(w.data());
  v.push_back(nullptr);
  return v;
}

// Holds one made-up machine for each test: SetUp gives it a working default, the test alters
// memory, CMOS, ROM variables, ports or tools, and start() runs a real Agent against it. Results
// are read back from the registry files or from what the Env callbacks recorded.
class StdeqTest : public ::testing::Test {
 protected:
  // The defaults describe a machine that passes the maker's test and has a diagnostics partition,
  // two serial ports and no EISA signature. Each test then changes just the bytes it is about,
  // before it calls start().
  void SetUp() override {
    setenv("TORVEX_ROM_RETRY_MS", "1", 1);
    close_krom();
    // One megabyte of physical memory, addressed by its real addresses. It is only an in-memory
    // string until start() writes it to /dev/mem, so a later poke has no effect on a running agent
    // unless the test writes the file again.
    mem_.assign(0x100000, '\0');
    poke(0xFFFEA, "TORVEX");
    // This letter, the 3 at FFFE7h and the "29" at FFFE8h are what the tests expect back as
    // "Family 386P3, Type 29" in the ROM version text.
    poke(0xFFFE4, "P");
    mem_[0xFFFE7] = 3;
    poke(0xFFFE8, "29");
    poke(0xFFFF5, "04/01/02");
    // The BIOS data area starts with the serial port addresses as little-endian words: F8 03 is
    // 3F8h for COM1 and F8 02 is 2F8h for COM2. The same four bytes are expected in
    // vqxSeBiosRomDataRaw.
    poke(0x400, std::string("\xF8\x03\xF8\x02", 4));
    // With no adapter given in the CMOS equipment byte, this byte decides the video text: 60h is
    // expected to give VGA, 20h EGA and 00h CGA.
    mem_[0x487] = 0x60;
    // Bit 4 of this BIOS data area byte says that an enhanced keyboard is installed, hence the
    // expected 101-key description.
    mem_[0x496] = 0x10;
    fs::create_directories(root_.path("/opt/torvex/server"));
    root_.write_file("/proc/partitions", "major minor  #blocks  name\n\n   8     0   17783240 sda\n   8     1 1 sda1\n");
    // The script prints the same lines whatever its arguments are. The second line, naming a
    // diagnostics partition, is what makes diag_partition() true; tests take it away by writing
    // the tool again.
    tool("fdisk", "echo 'Disk /dev/sda: 18.2 GB'\necho '/dev/sda1   *   1   4   32098+  12  Torvex diagnostics'\n");
    tool("pkginfo", "[ \"$1 $2\" = '-l zagsvr' ] || exit 1\necho '   PKGINST:  zagsvr'\necho '   VERSION:  7.20.0a'\n");
    krom_ = std::make_unique<torvex::testing::KromServer>(std::map<std::string, Bytes>{
        {"JXTBT1", {0, 0}}, {"JXHUV", {1}}, {"JXHWQM", {0x40, 0x02}},
        {"JXHRN4", {0, 0, 0, 0, 1}}, {"JXHRN6", {10, 0, 0, 7}}, {"JXHRN7", {'r', 'a', 'c', 'k', '7'}},
        {"JXHRN5", Bytes(16, 'S')}});
    // The handler is shared with the node server, so the fixture can go on changing its records
    // while the node is being served.
    kdt_ = std::make_shared<KdtStandin>();
    kdt_server_.add_node(VQXHEALTH_KDT, kdt_, {.root_only = true});
    kdt_server_.start();
    // Giving each byte a different value shows which one a result came from. Bytes 15h and 16h
    // read 16h and 17h, for example, so the base memory must be 16h + 1700h = 5910.
    for (int i = 0; i < 64; ++i) cmos_[i] = static_cast<std::uint8_t>(i + 1);
    // The rule above would put 15h here, whose bits 4 and 5 read as 10h and would select the CGA
    // text. Zero leaves the choice of adapter to the BIOS data area.
    cmos_[0x14] = 0x00;
    fs::create_directories(registry_root_path());
    // Object names such as "stdeq/sinfo" are relative paths, so both the agent and the helpers
    // below depend on the working directory being the registry root.
    ASSERT_EQ(chdir(registry_root_path()), 0);
    // The set state belongs to the process, not to an agent, so a test that disabled SETs would
    // otherwise affect the next one.
    cfg_set_state(0);
  }
  // The agent is cleaned up first, while its ROM node and registry still exist. Tests that have
  // already reset agent_ skip that step. The environment variables and the stop predicate are
  // global to the process and must not reach the next test.
  void TearDown() override {
    if (agent_) agent_->cleanup();
    agent_.reset();
    close_krom();
    // Leaves the private root before the fixture's members, root_ among them, are destroyed.
    chdir("/");
    unsetenv("TORVEX_ROM_RETRY_MS");
    unsetenv("TORVEX_STDEQ_MCA_RETRY_MS");
    rom_set_stopping(nullptr);
  }
  // Overwrites in place, so the image keeps its size as long as the text ends inside it. A text
  // running past FFFFFh would lengthen the image. Neighbouring bytes stay as they were, including
  // the tail of a longer text written there before.
  void poke(unsigned at, const std::string& s) { mem_.replace(at, s.size(), s); }
  // Writes an executable shell script under the private root, where run_tool looks tools up.
  // Calling it again with the same name replaces the tool for the next run.
  void tool(const std::string& name, const std::string& body) {
    root_.write_file("/usr/bin/" + name, "#!/bin/sh\n" + body, 0755);
  }
  // Collects the agent's view of the process. Nearly all the callbacks record into or read from
  // the fixture through this, so an agent built with them must not outlive it, while changes to
  // cmos_, ports_, pci_ or routing_ take effect at the agent's next call.
  Env env() {
    Env e;
    // Commands are recorded and never run, which is what lets the tests order a reboot. The output
    // limit is added in brackets, so a halt appears as "cd /; init 0 [80]".
    e.command = [this](const std::string& c, int room) { commands_.push_back(c + " [" + std::to_string(room) + "]"); };
    e.set_poll = [this](unsigned s) { poll_ = s; };
    e.poll_time = [this] { return poll_; };
    e.alarm = [this](unsigned s) { alarms_.push_back(s); };
    e.poll_now = [this] { ++poll_now_; };
    e.sets_allowed = [] { return set_state == 0; };
    // The index is masked to the 128 bytes the array has: 80h would read byte 0 instead of running
    // past the end.
    e.read_cmos = [this](int i, std::uint8_t* out) {
      if (cmos_fails_) return -1;
      *out = cmos_[i & 0x7F];
      return 0;
    };
    e.is_root = [] { return true; };
    e.log = [this](const std::string& l) { log_.push_back(l); };
    e.print = [this](const std::string& l) { printed_ += l; };
    e.run = run_tool;
    e.port_in = [this](int port, std::uint8_t* out) {
      // While a test supplies a scan chain, each read of C63h consumes one byte of it, and reading
      // past the last one fails. With an empty chain the port behaves like the others.
      if (port == 0xC63 && !chain_.empty()) {  // the scan chain: its next byte
        if (chain_at_ >= chain_.size()) return -1;
        *out = chain_[chain_at_++];
        return 0;
      }
      auto it = ports_.find(port);
      // A port with no entry stands for one that cannot be read. Most tests set no ports at all,
      // and the port-controlled items of sinfo then stay at 1.
      if (it == ports_.end()) return -1;
      *out = it->second;
      return 0;
    };
    e.port_out = [this](int port, std::uint8_t v) {
      // Recorded before the port is looked up, so port_writes_ also holds writes that failed.
      port_writes_.push_back({port, v});
      if (!ports_.count(port)) return -1;
      // Writing bit 0 to C64h rewinds the chain, so a later pass over it gets its bytes from the
      // start again.
      if (port == 0xC64 && (v & 1)) chain_at_ = 0;
      ports_[port] = v;
      return 0;
    };
    e.pci_config = [this](int b, int d, int f, PciHeader& out) {
      auto it = pci_.find({b, d, f});
      // Returns 1 rather than -1, as the PCI reader's contract has 1 for a header that was not
      // read.
      if (it == pci_.end()) return 1;
      out = it->second;
      return 0;
    };
    e.pci_routing = [this] { return routing_; };
    e.trap = [this](obj_t* obj, const int* items, int count, const char* text, int id) {
      // A trap is flattened to id, object name, item numbers and text in that order, so a test can
      // compare the whole trap as one string, such as "1001 stdeq/cpu.1 1 8 CPU internal ...".
      std::string t = std::to_string(id) + " " + obj->name;
      for (int i = 0; i < count; ++i) t += " " + std::to_string(items[i]);
      traps_.push_back(t + " " + text);
      return 0;
    };
    return e;
  }
  // Writes the memory image out, then does what the skeleton would do: parses the words, applies a
  // -s state and runs init. It returns init's result, or -2 when the registry root cannot be
  // entered. A test that starts a second agent cleans up the first one beforehand, because
  // assigning agent_ destroys the old agent without calling cleanup() here.
  int start(std::vector<std::string> words = {"zagstdeqd"}) {
    root_.write_file("/dev/mem", mem_);
    fs::create_directories(registry_root_path());  // a clean-up removes it when left empty
    if (chdir(registry_root_path()) != 0) return -2;
    auto argv = argv_of(words);
    options_ = parse_options(static_cast<int>(words.size()), argv.data());
    // Without -s the state chosen by the test stays in force. With "-s ok" the option parses to -1
    // because the case is wrong, and SETs are then refused.
    if (options_.set_state) cfg_set_state(*options_.set_state);
    agent_ = std::make_unique<Agent>(&obj_Q, env());
    return agent_->init(options_);
  }

  // Reads an item from the object's registry file and turns it into text, so a change made only in
  // memory is not seen until log_data has written it. A missing file or item gives a marker text
  // instead of a crash, which then shows in the failed comparison.
  static std::string value(const std::string& object, const std::string& item) {
    obj_t* obj = get_obj((std::string(kRegistryDir) + "/" + object).c_str());
    if (obj == nullptr) return "<no file " + object + ">";
    const int i = get_item_num(item.c_str(), obj);
    std::string v = "<no item>";
    if (i >= 0) {
      const info_t& info = obj->info()[i];
      if (info.type == ITEM_STRING) {
        // A string may fill its field with no terminator, so the search for the end stops at the
        // field's size.
        v = std::string(info.value(), strnlen(info.value(), info.size));
      } else if (info.type == ITEM_RAW) {
        v.clear();
        for (int k = 0; k < info.size; ++k) v += (k ? " " : "") + std::to_string(std::uint8_t(info.value()[k]));
      } else {
        // The value is copied out because its place in the record need not be aligned for an int.
        // It is read as signed, so a value with the top bit set prints as negative.
        std::int32_t n;
        std::memcpy(&n, info.value(), 4);
        v = std::to_string(n);
      }
    }
    // The object returned by get_obj is released here; v already holds its own copy of the text,
    // so nothing points into the freed record.
    free_obj(obj);
    return v;
  }
  static std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(kRegistryDir)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to allow comparison with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A SET through the skeleton: the check phase, then the apply phase.
  int set(const std::string& object, int item, const void* value, unsigned length) {
    // The record is zeroed and one byte longer than the value, so a string sent without its
    // terminator is still followed by a zero.
    std::vector<char> rec(REC_VALUE_OFFSET + length + 1, 0);
    auto* s = reinterpret_cast<set_t*>(rec.data());
    std::snprintf(s->name, sizeof s->name, "%s/%s", kRegistryDir, object.c_str());
    s->item_count = static_cast<std::uint32_t>(item);
    s->data_size = length;
    std::memcpy(set_value(s), value, length);
    // A refusal in the check phase returns before the apply phase is tried. The -1 does not tell
    // which of the two refused.
    for (unsigned phase : {SET_PHASE_CHECK, SET_PHASE_APPLY}) {
      s->id = phase;
      if (do_set(s, static_cast<int>(length)) != 0) return -1;
    }
    return 0;
  }
  // Takes 64 bits so that flag words such as 80000005h can be written as plain literals. Going
  // through uint32_t keeps the bit pattern: that value is stored as -2147483643.
  int set_int(const std::string& object, int item, std::int64_t v) {
    const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return set(object, item, &n, 4);
  }

  // Declared first and therefore destroyed last, after the ROM and data-table servers and the
  // agent that work inside this private root. agent_ is declared last and goes first.
  torvex::testing::TempRoot root_;
  std::string mem_;
  std::unique_ptr<torvex::testing::KromServer> krom_;
  std::shared_ptr<KdtStandin> kdt_;
  torvex::devserve::NodeServer kdt_server_;
  std::uint8_t cmos_[128] = {};
  bool cmos_fails_ = false;
  // Plays the skeleton's poll period: poll_time returns it and set_poll changes it. start() does
  // not copy a parsed -p into it.
  unsigned poll_ = 30;
  std::vector<std::string> commands_, log_;
  std::vector<unsigned> alarms_;
  int poll_now_ = 0;
  std::string printed_;
  // Port number to current value. Presence matters as much as the value, because a port that is
  // not listed fails both reads and writes.
  std::map<int, std::uint8_t> ports_;
  std::vector<std::pair<int, int>> port_writes_;
  std::vector<std::uint8_t> chain_;  // the scan chain read at C63h
  std::size_t chain_at_ = 0;
  std::vector<std::string> traps_;
  // Keyed by bus, device and function.
  std::map<std::tuple<int, int, int>, PciHeader> pci_;
  std::optional<std::vector<std::uint8_t>> routing_;
  Options options_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(StdeqTest, StartUpBuildsTheObjectsFromTheMachine) {
  // The -p 5 is parsed but this harness does not pass it on, so the misc object and the alarm
  // below still show 30.
  ASSERT_EQ(start({"zagstdeqd", "-p", "5"}), 0);
  // Configuration memory reads i + 1 at byte i: two diskette drives (10h =
  // 11h); the fixed-disk table is empty, so no disk; COM1 and COM2 in the
  // BIOS data area.
  EXPECT_EQ(files(), (std::vector<std::string>{"common.1", "floppyDisk.0", "floppyDisk.1", "misc", "rack.1",
                                               "serial.1", "serial.2", "sinfo", "sinfo1.1"}));
  EXPECT_EQ(printed_, "This is a Torvex Machine.\n");
  // The pending alarm is cancelled first, and the poll is armed again with the period of 30
  // seconds afterwards.
  EXPECT_EQ(alarms_, (std::vector<unsigned>{0, 30}));

  struct Want { const char* object; const char* item; std::string value; } want[] = {
      {"misc", "vqxSeMibRevMajor", "1"},
      {"misc", "vqxSeMibRevMinor", "12"},
      {"misc", "vqxSeMibCondition", "2"},
      {"misc", "vqxSeOsCommonPollFreq", "30"},
      {"misc", "vqxSeSysRomVer", "04/01/02, Family 386P3, Type 29"},
      {"misc", "vqxSeRedundantSysRomVer", ""},
      {"misc", "vqxSeBiosRomDataRaw", "\xF8\x03\xF8\x02"},
      {"misc", "vqxSeKeyboardDesc", "101-Key Enhanced Keyboard"},
      {"misc", "vqxSeVideoDesc", "VGA-compatible Adapter"},
      {"misc", "vqxSeBaseMem", std::to_string(0x16 | (0x17 << 8))},
      {"common.1", "vqxSeOsCommonModuleVersion", "7.20.0"},
      {"common.1", "vqxSeOsCommonModuleName", "Torvex Standard Equipment Agent for Linux"},
      {"common.1", "vqxSeOsCommonModuleDate", "0 0 0 0 0 0 0"},
      {"sinfo1.1", "vqxSiOsCommonModuleVersion", "NA"},
      {"sinfo", "vqxSiMibRevMinor", "19"},
      {"sinfo", "vqxSiMibCondition", "2"},
      {"sinfo", "vqxSiReboot", "2"},        // the diagnostics partition was found
      {"sinfo", "vqxSiRebootFlags", "14"},
      {"sinfo", "vqxSiOsCommonPollFreq", "60"},
      {"sinfo", "vqxSiCurRevDate", "N/A"},
      {"sinfo", "vqxSiFlashRomSupport", "2"},  // no ROM date from JXHCSM: year 0
      // Identity without SMBIOS: machine byte 24h = 25h has no model name.
      {"sinfo", "vqxSiProductName", "Torvex Personal Computer"},
      {"sinfo", "vqxSiProductId", "37"},
      {"sinfo", "vqxSiSystemId", "0"},
      {"sinfo", "vqxSiQuickTestRomDate", "0 0 0 0 0 0 0"},
      // Not in the machine table: every feature supported; byte 13h = 14h,
      // byte 2Ch = 2Dh. No port method answers: the port items stay 1.
      {"sinfo", "vqxSiPowerOnPassword", "2"},
      {"sinfo", "vqxSiNetServerMode", "2"},
      {"sinfo", "vqxSiQuickLockPassword", "3"},
      {"sinfo", "vqxSiDisketteBootControl", "3"},
      {"sinfo", "vqxSiQuickBlank", "3"},
      {"sinfo", "vqxSiSerialPortAControl", "1"},
      {"sinfo", "vqxSiFixedDiskControl", "1"},
      {"sinfo", "vqxSiFormFactor", "1"},
      {"serial.1", "vqxSeSerialPortDesc", "COM1 (Address 0x3F8)"},
      {"serial.2", "vqxSeSerialPortDesc", "COM2 (Address 0x2F8)"},
      {"floppyDisk.1", "vqxSeFloppyDiskType", "2"},
      {"rack.1", "vqxSiRackEnclosureMgrType", "1"},
      {"rack.1", "vqxSiRackEnclosureMgrCondition", "1"},
  };
  for (const auto& w : want) EXPECT_EQ(value(w.object, w.item), w.value) << w.object << " " << w.item;
  std::string cmos;
  // The first 55 values are the CMOS bytes, with 0 at 14h. The last nine are expected as 255,
  // although the machine's own bytes there read 56 to 64.
  for (int i = 0; i < 64; ++i) cmos += (i ? " " : "") + std::to_string(i < 55 ? (i == 0x14 ? 0 : i + 1) : 255);
  EXPECT_EQ(value("misc", "vqxSeIsaCmosRaw"), cmos);

  EXPECT_EQ(value("sinfo", "vqxSiServerSystemId"), "") << "no source of it on this machine";
  // The sinfo file: 4134 bytes, the server system id at value offset 1393 and
  // in the last nine bytes.
  obj_t* si = agent_->find("sinfo");
  ASSERT_NE(si, nullptr);
  // Nine bytes take the terminator along and fill the item exactly: 1393 + 9 = 1402, the size of
  // the value area.
  std::memcpy(si->data() + sinfo::kServerSystemId, "SYS12345", 9);
  log_data(si);
  std::ifstream in(std::string(kRegistryDir) + "/sinfo", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 4134u);
  EXPECT_EQ(file.substr(4134 - 9), std::string("SYS12345\0", 9));
  // The values take up the end of the file and start at 4134 - 1402 = 2732, so the id is at 2732 +
  // 1393 = 4125, the same place as the last nine bytes checked above.
  EXPECT_EQ(file.substr(4134 - 1402 + 1393, 9), std::string("SYS12345\0", 9));

  // The shared segment after the walk.
  seheshm::Segment* seg = agent_->segment().segment();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->user_count, 1);
  // A value of 1 means there are no processor flags waiting. The health agent stores 0 to hand
  // over new ones, and the poll sets it back.
  EXPECT_EQ(seg->cpu_flags_consumed, 1);
  EXPECT_EQ(seg->bus_list_valid, 1);
  // The agent's -1 for "not EISA" is held in a single byte of the segment and therefore reads FFh.
  EXPECT_EQ(seg->not_eisa[0], 0xFF) << "no EISA signature, no type-15 record";
}

TEST_F(StdeqTest, SmbiosDatesAndOtherVideoAdapters) {
  // An SMBIOS 2.3 table: type 0 with a lower-case vendor and its release
  // date, a type 193 naming the redundant ROM's date.
  const std::string t = std::string("\x00\x12\x00\x00\x01\x02\x00\xE0\x03\x00", 10) + std::string(8, '\0') +
                        std::string("torvex corp\0v1\0" "05/17/2002\0\0", 27) +
                        std::string("\xC1\x06\x01\x00\x01\x01", 6) + std::string("11/30/2001\0\0", 12);
  poke(0x9F000, t);
  // The entry point is 1Fh bytes long and is placed at F0100h below, on a 16-byte boundary, where
  // a search for the "_SM_" anchor in the BIOS area can find it.
  std::string e(0x1F, '\0');
  e.replace(0, 4, "_SM_");
  e[5] = 0x1F;
  e[6] = 2;
  e[7] = 3;
  // The table is 18 + 27 + 6 + 12 = 63 bytes long, so the low byte of the length field is enough.
  e[0x16] = static_cast<char>(t.size());
  // The table address in little-endian order: 00 F0 09 00 is 9F000h, where the structures were
  // written.
  e[0x18] = 0x00; e[0x19] = static_cast<char>(0xF0); e[0x1A] = 0x09;
  unsigned char sum = 0;
  for (char c : e) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
  // The checksum byte is still zero while the sum is taken. Storing its negative makes all 31
  // bytes add up to 0 modulo 256, which an SMBIOS reader requires.
  e[4] = static_cast<char>(-sum);
  poke(0xF0100, e);
  poke(0xFFFEA, "NOTOURS");  // the SMBIOS vendor passes the maker's test...
  // Bits 4 and 5 both set select the MDA text, even though the BIOS data area still says 60h. The
  // second start below relies on this value.
  cmos_[0x14] = 0x30;
  ASSERT_EQ(start(), -1) << "...but the walk insists on the ROM's mark";
  EXPECT_EQ(printed_, "This is a Torvex Machine.\n");
  EXPECT_EQ(log_.back(), "Cannot run this utility on a non-Torvex machine\n");
  // A failed init still leaves an agent that has to be cleaned up before another one is started in
  // this process.
  agent_->cleanup();
  agent_.reset();

  poke(0xFFFEA, "TORVEX");
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(value("misc", "vqxSeSysRomVer"), "05/17/2002, Family 386P3, Type 29");
  EXPECT_EQ(value("misc", "vqxSeRedundantSysRomVer"), "11/30/2001, Family 386P3, Type 29");
  EXPECT_EQ(value("misc", "vqxSeVideoDesc"), "MDA-compatible Adapter");

  struct Case { std::uint8_t equipment; std::uint8_t bda; const char* text; } cases[] = {
      {0x10, 0x60, "CGA-compatible Adapter"}, {0x20, 0x00, "CGA-compatible Adapter"},
      {0x00, 0x20, "EGA-compatible Adapter"}, {0x00, 0x60, "VGA-compatible Adapter"}};
  // The video step is run again on the live agent. The CMOS byte reaches it through the callback
  // at once, while the memory byte counts only after /dev/mem has been written again. The first
  // case, 10h with 60h, shows that the equipment byte wins over the data area.
  for (const auto& c : cases) {
    cmos_[0x14] = c.equipment;
    mem_[0x487] = static_cast<char>(c.bda);
    root_.write_file("/dev/mem", mem_);
    EXPECT_EQ(agent_->video_step(), 0);
    EXPECT_EQ(value("misc", "vqxSeVideoDesc"), c.text) << int(c.equipment) << "/" << int(c.bda);
  }
}

TEST_F(StdeqTest, RebootSetsAndThePoll) {
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(agent_->diag_partition());
  // Item 0 accepts certain codes only; a number that is not one of them is refused in the SET.
  EXPECT_EQ(set_int("sinfo", 0, 1234), -1);
  EXPECT_EQ(set_int("sinfo", 0, 2693), 0);
  // A boot of the diagnostics partition is requested by bit 4 of the first byte, with 1 in the
  // second. The halt code 9037 further down leaves the first byte 0.
  EXPECT_EQ(krom_->rom->get("JXTBT1"), (Bytes{0x10, 0x01}));
  EXPECT_EQ(poll_now_, 1);
  // The SET just records the request and asks for an early poll; the reboot command is run by the
  // poll. That lets the SET be answered before the machine goes down.
  EXPECT_TRUE(commands_.empty());
  agent_->poll();
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_NE(commands_[0].find("echo \"The system is shutting down due to a Torvex Vistrel Console reboot command."
                              "  Shutdown in progress.\" | wall; sleep 60; reboot & [256]"),
            std::string::npos)
      << commands_[0];
  agent_->poll();
  EXPECT_EQ(commands_.size(), 2u) << "a requested reboot runs again on every poll";

  EXPECT_EQ(set_int("sinfo", 0, 9037), 0);
  EXPECT_EQ(krom_->rom->get("JXTBT1"), (Bytes{0x00, 0x01}));
  // The halt does not wait for a poll: its command is already recorded when the SET returns.
  EXPECT_EQ(commands_.back(), "cd /; init 0 [80]");
  EXPECT_EQ(set_int("sinfo", 27, 0), 0) << "flags 0: an ordinary reboot";
  EXPECT_EQ(value("sinfo", "vqxSiRebootFlags"), "0");
  EXPECT_EQ(set_int("sinfo", 27, 0x80000005), 0);
  // The flag word leads to the same boot request as code 2693 did, overwriting the one left by the
  // halt.
  EXPECT_EQ(krom_->rom->get("JXTBT1"), (Bytes{0x10, 0x01}));
  EXPECT_EQ(set_int("sinfo", 27, 0x80000010), 0);
  EXPECT_EQ(commands_.back(), "cd /; init 0 [80]");

  // A boot of the diagnostics partition the ROM did not record is refused;
  // an ordinary reboot goes on.
  krom_->rom->refuse_writes = true;
  EXPECT_EQ(set_int("sinfo", 0, 2693), -1);
  EXPECT_EQ(set_int("sinfo", 27, 0x80000006), -1);
  // An ordinary reboot does not depend on the boot request reaching the ROM, so it is accepted
  // while writes are refused.
  EXPECT_EQ(set_int("sinfo", 0, 8115), 0);
  EXPECT_EQ(value("sinfo", "vqxSiReboot"), "8115");
}

// Each case removes one condition that start-up needs before it offers a reboot. The items then go
// from 2 and 14, as on the default machine, to 3 and 10 when the diagnostics boot is lost (flag 4
// is gone), or to 1 and 0 when reboots are refused altogether.
TEST_F(StdeqTest, RebootChecksByMachine) {
  struct Case {
    std::vector<std::string> words;
    const char* partitions;
    bool diagnostics_line;
    bool jxhuv;
    const char* reboot;
    const char* flags;
    int set_2693, set_8115, set_diag_flags;
  } cases[] = {
      {{"zagstdeqd"}, nullptr, false, true, "3", "10", -1, 0, -1},                  // no diagnostics partition
      {{"zagstdeqd"}, "a\nb\n 8 0 1 sda;rm\n", true, true, "3", "10", -1, 0, -1},  // name refused
      {{"zagstdeqd"}, nullptr, true, false, "3", "10", -1, 0, -1},                 // no JXHUV: no probe
      {{"zagstdeqd", "-r", "NOT_OK"}, nullptr, true, true, "1", "0", -1, -1, -1},
      {{"zagstdeqd", "-s", "ok"}, nullptr, true, true, "1", "0", -1, -1, -1},     // SETs disabled
  };
  // A new agent is started for each case because the partition search and the ROM probe belong to
  // start-up. The machine is put back to a bootable one at the end of each round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    if (c.partitions) root_.write_file("/proc/partitions", c.partitions);
    if (!c.diagnostics_line) tool("fdisk", "echo 'Disk /dev/sda: 18.2 GB'\n");
    if (!c.jxhuv) krom_->rom->erase("JXHUV");
    cfg_set_state(0);
    ASSERT_EQ(start(c.words), 0);
    EXPECT_EQ(value("sinfo", "vqxSiReboot"), c.reboot);
    EXPECT_EQ(value("sinfo", "vqxSiRebootFlags"), c.flags);
    EXPECT_EQ(set_int("sinfo", 0, 2693), c.set_2693);
    EXPECT_EQ(set_int("sinfo", 0, 8115), c.set_8115);
    EXPECT_EQ(set_int("sinfo", 27, 0x80000005), c.set_diag_flags);
    agent_->cleanup();
    agent_.reset();
    root_.write_file("/proc/partitions", "major minor  #blocks  name\n\n   8     0   17783240 sda\n");
    tool("fdisk", "echo '/dev/sda1   *   1   4   32098+  12  Torvex diagnostics'\n");
    krom_->rom->set("JXHUV", {1});
  }
  // The last case left SETs disabled for the whole process.
  cfg_set_state(0);
}

TEST_F(StdeqTest, SettingsSets) {
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(set_int("sinfo", 18, 7), 0);
  // Form factor 7 sets bit 0 of the first byte and leaves the rest of the variable alone: 40h
  // becomes 41h. Setting 2 afterwards clears it again.
  EXPECT_EQ(krom_->rom->get("JXHWQM"), (Bytes{0x41, 0x02}));
  EXPECT_EQ(set_int("sinfo", 18, 8), -1);
  EXPECT_EQ(set_int("sinfo", 18, 2), 0);
  EXPECT_EQ(krom_->rom->get("JXHWQM"), (Bytes{0x40, 0x02}));
  krom_->rom->refuse_writes = true;
  EXPECT_EQ(set_int("sinfo", 18, 5), -1) << "the ROM write failed";
  // The item keeps its former value, so it does not claim a form factor that the ROM has not
  // stored.
  EXPECT_EQ(value("sinfo", "vqxSiFormFactor"), "2");

  // The field is 256 bytes wide (1133 - 877), so 255 characters and a terminator just fit and 256
  // characters must be refused.
  const std::string name255(255, 'm');
  EXPECT_EQ(set("sinfo", 26, name255.c_str(), 255), 0);
  EXPECT_EQ(value("sinfo", "vqxSiRackServerMasterName"), name255);
  EXPECT_EQ(set("sinfo", 26, (name255 + "x").c_str(), 256), -1);
  EXPECT_EQ(set_int("sinfo", 25, 3), 0);
  EXPECT_EQ(set_int("sinfo", 25, 4), -1);
  EXPECT_EQ(set_int("sinfo", 24, 15), 0);
  EXPECT_EQ(value("sinfo", "vqxSiOsCommonPollFreq"), "15");
  EXPECT_EQ(poll_, 30u) << "the sinfo poll frequency is only stored";
  EXPECT_EQ(set_int("sinfo", 1, 5), -1) << "read-only";

  EXPECT_EQ(set_int("misc", 3, 0), -1);
  EXPECT_EQ(set_int("misc", 3, -1), -1);
  // The period has to lie between 1 and 3600 seconds. Zero is refused as well, since an alarm of 0
  // would cancel the poll instead of speeding it up.
  EXPECT_EQ(set_int("misc", 3, 3601), -1) << "above an hour";
  EXPECT_EQ(set_int("misc", 3, 10), 0);
  // Unlike the item in sinfo, this one is passed on to the skeleton through set_poll as well as
  // being stored.
  EXPECT_EQ(poll_, 10u);
  EXPECT_EQ(value("misc", "vqxSeOsCommonPollFreq"), "10");
}

TEST_F(StdeqTest, RackRefreshAndTheCondition) {
  ASSERT_EQ(start(), 0);
  // The enclosure says failed; the shutdown header behind its entry is no
  // condition.
  kdt_->records = {{{2001, 0}, {1, 1, 0, 0}}, {{2002, 0}, {1, 2, 0, 0}}, {{2002, 1}, {1, 1, 0, 1}}};
  agent_->poll();
  // The type item is not the ROM's number: 1 in the last byte of JXHRN4 is shown as 3, and 2 is
  // shown as 2.
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrType"), "3");
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrIpAddr"), "10.0.0.7");
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrWebLink"), "http://rack7/index.html");
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrSerialNumber"), std::string(15, 'S'));
  // The second byte of record 2002/0 gives the condition: 2 becomes 4 (failed), 3 becomes 3 and 1
  // becomes 2. The same value is carried up into sinfo's overall condition.
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrCondition"), "4");
  EXPECT_EQ(value("sinfo", "vqxSiMibCondition"), "4");

  kdt_->records[{2002, 0}] = {1, 3, 0, 0};
  krom_->rom->set("JXHRN4", {0, 0, 0, 0, 2});
  krom_->rom->set("JXHRN7", Bytes(120, 'h'));
  agent_->poll();
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrType"), "2");
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrWebLink"), ("http://" + std::string(120, 'h')).substr(0, 127));
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrSerialNumber"), std::string(15, 'S'));
  EXPECT_EQ(value("sinfo", "vqxSiMibCondition"), "3");

  // A manager type that is not known ends the refresh: nothing is written.
  kdt_->records[{2002, 0}] = {1, 1, 0, 0};
  krom_->rom->set("JXHRN4", {0, 0, 0, 0, 3});
  agent_->poll();
  // The data table now says 1, which would give 2. The unknown manager type stops the refresh
  // before the condition is taken over.
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrCondition"), "3");
  // Data-table records that say nothing keep the condition.
  krom_->rom->set("JXHRN4", {0, 0, 0, 0, 1});
  // The second byte of record 2001/0 is now 0, and the record no longer vouches for a condition.
  // The old 3 stays until the byte is 1 again.
  kdt_->records[{2001, 0}] = {1, 0, 0, 0};
  agent_->poll();
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrCondition"), "3");
  kdt_->records[{2001, 0}] = {1, 1, 0, 0};
  agent_->poll();
  EXPECT_EQ(value("rack.1", "vqxSiRackEnclosureMgrCondition"), "2");
  EXPECT_EQ(value("sinfo", "vqxSiMibCondition"), "2");
}

TEST_F(StdeqTest, SegmentHandOverAndCleanUp) {
  ASSERT_EQ(start(), 0);
  // Never initialised: it is here for its segment owner alone. It must detach before the first
  // agent cleans up, so that the user count returns to 1.
  Agent second(&obj_Q, env());
  // Another user of the segment attaches the same one (the health agent does;
  // a second copy of the agent itself is refused at its start).
  ASSERT_EQ(second.segment().attach(-1, -1, nullptr), 0);
  EXPECT_EQ(agent_->segment().segment()->user_count, 2);
  second.segment().detach();

  seheshm::Client health;
  ASSERT_TRUE(health.attached());
  // The release store makes what the poster wrote before it visible to the agent that reads the 0.
  seheshm::store_release(health.segment()->cpu_flags_consumed, 0);
  agent_->poll();
  EXPECT_EQ(health.segment()->cpu_flags_consumed, 1);

  // Made absolute before the clean-up, because the registry root is the working directory and is
  // itself about to be removed.
  const std::string dir = std::string(registry_root_path()) + "/" + kRegistryDir;
  agent_->cleanup();
  agent_.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(registry_root_path())) << "the registry root was left empty";
  // Without IPC_CREAT, shmget can only find an existing segment. The failure shows that the key no
  // longer names one, even though the health client in this test is still attached.
  EXPECT_LT(shmget(seheshm::segment_key(), seheshm::kSize, 0), 0);
}

TEST_F(StdeqTest, InventoryRowsKeepTheirKeys) {
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(agent_->add_module({1, 2, 1024, 8, 7, 5}), 0);
  // The second call has another size but the same board and module. It returns -1 and the first
  // row's 1024 stays, as the next check shows.
  EXPECT_EQ(agent_->add_module({1, 2, 2048, 8, 7, 5}), -1) << "one row per board and module";
  EXPECT_EQ(value("memodule.1.2", "vqxSiMemModuleSize"), "1024");
  EXPECT_EQ(value("memodule.1.2", "vqxSiMemModuleDate"), "0 0 0 0 0 0 0 0");
  ASSERT_NE(agent_->boardrev(3, 1, true), nullptr);
  // Passing false asks for update mode, which has to find the row made just before and does not
  // build another.
  ASSERT_NE(agent_->boardrev(3, 1, false), nullptr);
  EXPECT_EQ(value("boardrev.3.1", "vqxSiBoardRevId"), "N/A");
  EXPECT_EQ(value("boardrev.3.1", "vqxSiBoardRevPrev"), "N/A");
}

using testing::Bytes;
using testing::structure;

// A server with SMBIOS: identity, ROM date, security, ports, processors,
// memory modules, USB ports, micro-patches and the server system id.
TEST_F(StdeqTest, SmbiosServerInventory) {
  // Type 0 (body from offset 4): vendor, version, release date; flash
  // upgradeable (offset 0Bh bit 3); USB ports listed (offset 12h bit 1).
  Bytes bios(16, 0);
  // The body leaves out the structure's 4-byte header, so each index is the SMBIOS offset minus 4.
  // The values 1 to 3 are numbers of strings in the list passed with the structure, counted from
  // 1.
  bios[0x04 - 4] = 1;
  bios[0x05 - 4] = 2;
  bios[0x08 - 4] = 3;
  bios[0x0B - 4] = 0x08;
  bios[0x12 - 4] = 0x02;
  // Room for two 12-byte patch records. The first byte of each is its id, so the second record
  // should appear as cpumicropatch.1 with index 2 and id 34, which is 22h.
  Bytes patches(24, 0);
  patches[0] = 0x11; patches[12] = 0x22;
  // Structures refer to each other by handle: the first processor names cache 20h, while FFFFh in
  // the second means it has none. Cache size 8008h has the 64 KB unit bit set, so it is 8 * 64 =
  // 512 KB. Each memory device is 2000h = 8192 MB, or 8388608 KB. The type 195 string yields the
  // server system id from its characters "a0b1", put in upper case after VQX.
  const Bytes t = testing::table_of({
      structure(0, 1, bios, {"Torvex", "v1", "05/17/2002"}),
      structure(1, 2, Bytes{1, 2, 3, 0}, {"Torvex", "Stalwyne W5", "G2"}),
      structure(3, 3, Bytes{0, 0x17, 0, 1, 2}, {"SN-7", "AT-9"}),
      structure(4, 0x10, testing::processor(0xB3, 0x41, 2800, 0x20, 0xFFFF), {"Slot 1 Proc 1", "Intel(R) Xeon"}),
      structure(4, 0x11, testing::processor(0xB3, 0x41, 2800, 0xFFFF, 0xFFFF), {"Slot 1 Proc 2", "Intel(R) Xeon"}),
      structure(7, 0x20, testing::cache(0x0281, 0x8008, 10)),
      structure(8, 0x30, Bytes{0, 0, 0, 0, 0x10}),
      structure(8, 0x31, Bytes{0, 0, 0, 0, 0x09}),
      structure(8, 0x32, Bytes{0, 0, 0, 0, 0x10}),
      structure(16, 0x40, Bytes{3, 3}),
      structure(17, 0x41, testing::device(0x40, 0x2000, 0x09, 1 << 7, 133), {"DIMM 1"}),
      structure(17, 0x42, testing::device(0x40, 0x2000, 0x09, 1 << 7, 133), {"DIMM 2"}),
      structure(194, 0x50, Bytes{0x05}),
      structure(195, 0x51, Bytes{1}, {"abc0e11a0b1zzz"}),
      structure(198, 0x52, Bytes{0, 0, 0x11}),
      structure(199, 0x53, patches),
  });
  poke(0x9F000, std::string(t.begin(), t.end()));
  const Bytes e = testing::entry_point(0x9F000, t.size());
  poke(0xF0100, std::string(e.begin(), e.end()));
  root_.write_file("/proc/meminfo", "MemTotal:       33554432 kB\n");
  // The first three bytes are year, month and day. They are expected back as 7 208 6 2, where 7 *
  // 256 + 208 is the year 2000.
  krom_->rom->set("JXHCSM", {0, 6, 2, 0, 0, 0});
  krom_->rom->set("JXHSRV", {'S', 'R', 'V', '-', '1'});
  // Bit 1 belongs to cpu.1, which is built from the first processor structure. It is expected with
  // status 4, and misc's condition with 3.
  krom_->rom->set("JXHCPF", {0x02});  // the processor in socket position 1 failed
  ASSERT_EQ(start(), 0);

  struct Want { const char* object; const char* item; std::string value; } want[] = {
      {"sinfo", "vqxSiSysServiceNum", "SRV-1"},
      {"sinfo", "vqxSiProductName", "Stalwyne W5 G2"},
      {"sinfo", "vqxSiSysSerialNum", "SN-7"},
      {"sinfo", "vqxSiAssetTag", "AT-9"},
      {"sinfo", "vqxSiQuickTestRomDate", "7 208 6 2 0 0 0"},
      {"sinfo", "vqxSiFlashRomSupport", "3"},
      {"sinfo", "vqxSiFormFactor", "7"},
      {"sinfo", "vqxSiPowerOnPassword", "3"},
      {"sinfo", "vqxSiNetServerMode", "2"},
      {"sinfo", "vqxSiQuickLockPassword", "3"},
      {"sinfo", "vqxSiQuickBlank", "2"},
      {"sinfo", "vqxSiSerialPortAControl", "3"},
      {"sinfo", "vqxSiSerialPortBControl", "2"},
      {"sinfo", "vqxSiParallelPortControl", "3"},
      {"sinfo", "vqxSiServerSystemId", "VQXA0B1"},
      // Processors in reverse table order: cpu.0 is the second structure.
      {"cpu.0", "vqxSeCpuName", "Intel Xeon"},
      {"cpu.0", "vqxSeCpuSocketNumber", "2"},
      {"cpu.0", "vqxSeCpuStatus", "2"},
      {"cpu.1", "vqxSeCpuStatus", "4"},
      {"cpu.1", "vqxSeCpuThreshPassed", "2"},
      {"misc", "vqxSeMibCondition", "3"},
      {"fpu.1.0", "vqxSeFpuName", "FPU"},
      {"cache.1.2", "vqxSeCpuCacheSize", "512"},
      {"memodule.0.2", "vqxSiMemModuleSize", "8388608"},
      {"memodule.0.2", "vqxSiMemModuleTechnology", "5"},
      {"misc", "vqxSeTotalMem", "33554432"},
      {"usbPort.2", "vqxSeUSBPortType", "2"},
      {"cpumicropatch.1", "vqxSiProcMicroPatchIndex", "2"},
      {"cpumicropatch.1", "vqxSiProcMicroPatchId", "34"},
  };
  for (const auto& w : want) EXPECT_EQ(value(w.object, w.item), w.value) << w.object << " " << w.item;
  const auto f = files();
  // Of the three port connectors, two have type 10h, which is USB. The one with 09h gets no object
  // and uses up no number, so the two are usbPort.1 and usbPort.2.
  EXPECT_EQ(std::count_if(f.begin(), f.end(), [](const std::string& n) { return n.rfind("usbPort.", 0) == 0; }), 2);
  EXPECT_EQ(std::count(f.begin(), f.end(), "cache.0.2"), 0) << "the second structure has no cache";
  EXPECT_EQ(std::count(f.begin(), f.end(), "cpumicropatch.2"), 0);
  EXPECT_EQ(agent_->segment().segment()->cpu_count, 0) << "SMBIOS processors are not registered";
}

// A machine without SMBIOS: the configuration memory, the ROM's record table
// and the controller's ports decide.
TEST_F(StdeqTest, RomSourcesAndPortMethods) {
  // The ROM record table: type 18 (one micro-patch), type 7 (flash bit,
  // chassis byte 4).
  std::string sit = "!SIT";
  // A record is a type byte, a length byte and that many bytes of data. In the patch's date the
  // last two bytes change places: 20 01 09 15 is expected as 32 1 21 9.
  sit += std::string("\x12\x0C", 2) + std::string("\x01\x02\x03\x04\x20\x01\x09\x15\x06\x08\x01\x00", 12);
  sit += std::string("\x07\x03\x04\x00\x04", 5);
  // A record of type 0 and length 0 ends the table.
  sit += std::string(2, '\0');
  poke(0xF4000, sit);
  // The bytes 00 40 form the little-endian word 4000h, the offset of the "!SIT" table from F0000h.
  poke(0xF8026, std::string("\x00\x40", 2));
  poke(0xFFFF5, "05/14/90");
  cmos_[0x24] = 0x41;  // mask 0Bh, cut to 03h by the ROM date
  cmos_[0x13] = 0x0F;
  // The high nibble is drive A and the low one drive B. Objects are numbered by the drives
  // present, so drive B becomes floppyDisk.0, and its type item is the nibble plus one, 5.
  cmos_[0x10] = 0x04;  // drive B only
  // Disks, unlike diskette drives, keep the number of their position: the first nibble is 0, so
  // fixedDisk.0 is absent and the second disk is still fixedDisk.1.
  cmos_[0x12] = 0x01;  // controller 1, disk 2: type 1
  cmos_[0x1B] = cmos_[0x1C] = 0;
  // Entries are 16 bytes each, so type 1 is the one after the first. It has 0132h = 306 cylinders,
  // 4 heads and 17 sectors: 306 * 4 * 17 * 512 bytes is about 10.6 million, and the capacity is
  // expected as 10.
  poke(0xFE3F1 + 16, std::string("\x32\x01\x04\0\0\0\0\0\0\0\0\0\0\0\x11\0", 16));
  // Port method 4: C94h takes the low nibble written; serial A on, serial B
  // reading 2 (left), parallel off, C9Ah bit 1 set: the fixed disk follows
  // the last byte handled.
  ports_ = {{0xC94, 0x10}, {0xC9B, 0x01}, {0xC9A, 0x02}, {0xC98, 0x01}, {0xC99, 0x00}, {0xC82, 0x12}, {0xC83, 0x34}};
  ASSERT_EQ(start(), 0);
  struct Want { const char* object; const char* item; std::string value; } want[] = {
      {"sinfo", "vqxSiPowerOnPassword", "3"},
      {"sinfo", "vqxSiNetServerMode", "3"},
      {"sinfo", "vqxSiQuickLockPassword", "1"},
      {"sinfo", "vqxSiDisketteBootControl", "1"},
      {"sinfo", "vqxSiQuickBlank", "1"},
      {"sinfo", "vqxSiFormFactor", "4"},
      {"sinfo", "vqxSiQuickTestRomDate", "0 0 0 0 0 0 0"},
      {"sinfo", "vqxSiServerSystemId", "VQX1234"},
      {"floppyDisk.0", "vqxSeFloppyDiskType", "5"},
      {"fixedDisk.1", "vqxSeFixedDiskCapacity", "10"},
      {"fixedDisk.1", "vqxSeFixedDiskType", "1"},
      {"cpumicropatch.0", "vqxSiProcMicroPatchDate", "32 1 21 9 0 0 0"},
      {"cpumicropatch.0", "vqxSiProcMicroPatchFamily", "6 8 1"},
  };
  for (const auto& w : want) EXPECT_EQ(value(w.object, w.item), w.value) << w.object << " " << w.item;
  const auto f = files();
  EXPECT_EQ(std::count(f.begin(), f.end(), "fixedDisk.0"), 0);
  EXPECT_EQ(std::count(f.begin(), f.end(), "floppyDisk.1"), 0);

  // The port methods, step by step (the year 0 above leaves flash support
  // at 2).
  EXPECT_EQ(value("sinfo", "vqxSiFlashRomSupport"), "2");
  struct Method { std::map<int, std::uint8_t> ports; const char* a; const char* b; const char* par; const char* fd; } methods[] = {
      {{{0xC94, 0xBC}}, "1", "1", "1", "1"},  // method 0
      {{{0xC94, 0x10}, {0xC9B, 0x01}, {0xC9A, 0x02}, {0xC98, 0x01}}, "3", "3", "3", "3"},
      {{{0xC94, 0x10}, {0xC9B, 0x02}, {0xC9A, 0x00}, {0xC98, 0x00}, {0xC99, 0x01}}, "2", "1", "2", "3"},
  };
  // The agent is started once and the security step alone is repeated with other ports. The step
  // changes the object in memory, so log_data has to write the file before value() can see the
  // result.
  for (const auto& m : methods) {
    ports_ = m.ports;
    EXPECT_EQ(agent_->security_step(), 0);
    obj_t* si = agent_->find("sinfo");
    log_data(si);
    EXPECT_EQ(value("sinfo", "vqxSiSerialPortAControl"), m.a);
    EXPECT_EQ(value("sinfo", "vqxSiSerialPortBControl"), m.b);
    EXPECT_EQ(value("sinfo", "vqxSiParallelPortControl"), m.par);
    EXPECT_EQ(value("sinfo", "vqxSiFixedDiskControl"), m.fd);
  }
}

// The machine-check node: request 3 answers the two threshold nibbles.
class KmcaStandin : public torvex::devserve::NodeHandler {
 public:
  std::uint32_t answer = 0x0101;
  // The answer is written straight to the caller's address; there is no request structure to copy
  // in first, as there is for the data table.
  long ioctl(torvex::devserve::File& file, unsigned long cmd, std::uint64_t arg) override {
    if (cmd != MCA_QUERY) return -ENOTTY;
    return file.copy_to_user(arg, &answer, 4) != 0 ? -EFAULT : 0;
  }
};

// A machine-check node that does not answer: the threshold's retries (101,
// 3 s apart, for each processor) end once the agent is asked to stop.
TEST_F(StdeqTest, AStopEndsTheMachineCheckRetries) {
  struct Silent : KmcaStandin {
    // Counts the queries, which is how the test sees whether the retry loop went on.
    int asked = 0;
    long ioctl(torvex::devserve::File&, unsigned long, std::uint64_t) override {
      ++asked;
      return -EIO;
    }
  };
  auto silent = std::make_shared<Silent>();
  torvex::devserve::NodeServer kmca;
  kmca.add_node(VQXHEALTH_KMCA, silent, {.root_only = true});
  kmca.start();
  // Cuts the wait between retries to one millisecond, so a stop that was not noticed would show as
  // a higher count rather than as minutes of waiting.
  setenv("TORVEX_STDEQ_MCA_RETRY_MS", "1", 1);
  ASSERT_EQ(start(), 0);
  const std::uint8_t table[13] = {0xF4, 0x01, 0x42, 0x00, 0x00, 0x07, 0x01 | (1 << 2), 4, 10, 0, 0, 0, 0x21};
  // Installed after start-up, so only the threshold query below runs under a stop request.
  rom_set_stopping([] { return true; });
  ASSERT_EQ(agent_->rom_table_cpus(table, sizeof table), 0);
  // The first query is still made and the stop takes effect before a second one. The processor is
  // built all the same, with its threshold marked 1, not supported.
  EXPECT_EQ(silent->asked, 1);
  EXPECT_EQ(value("cpu.0", "vqxSeCpuThreshPassed"), "1");
}

TEST_F(StdeqTest, RomTableProcessorsAndTheCorrectedErrorTrap) {
  torvex::devserve::NodeServer kmca;
  kmca.add_node(VQXHEALTH_KMCA, std::make_shared<KmcaStandin>(), {.root_only = true});
  kmca.start();
  ASSERT_EQ(start(), 0);
  krom_->rom->set("JXHCPU", {0, 7, 0, 0, 9, 0});
  krom_->rom->set("JXHCPF", {0x00, 0, 0, 0});
  // Records 0 and 2 hold processors, record 1 is empty, record 3 reports a
  // processor without data; record 2 shares record 0's level-2 cache.
  std::uint8_t table[4 * 13] = {};
  // Copies one record into its place in the table. Records that are not filled stay all zero,
  // which is how record 1 comes to be empty.
  auto rec = [&](int i, std::vector<std::uint8_t> b) { std::copy(b.begin(), b.end(), table + 13 * i); };
  rec(0, {0xF4, 0x01, 0x42, 0x00, 0x00, 0x07, 0x01 | (1 << 2), 4, 10, 0, 0, 0, 0x21});
  rec(2, {0xF4, 0x01, 0x42, 0x00, 0x0F, 0x09, 0x20, 0, 0, 0, 0, 0, 0x12});
  rec(3, {0xFF, 0xFF, 0, 0, 0, 0x02, 0x01, 4, 10, 0, 0, 0, 0x03});
  // Units are counted over the processors found, not over the records: record 2 becomes cpu.1 and
  // record 3 becomes cpu.2.
  ASSERT_EQ(agent_->rom_table_cpus(table, sizeof table), 0);
  struct Want { const char* object; const char* item; std::string value; } want[] = {
      {"cpu.0", "vqxSeCpuName", "Pentium III"},
      {"cpu.0", "vqxSeCpuStep", "7"},
      {"cpu.0", "vqxSeCpuSocketNumber", "2"},
      {"cpu.0", "vqxSeCpuDesigner", "2"},
      {"cpu.0", "vqxSeCpuThreshPassed", "2"},
      {"cpu.1", "vqxSeCpuName", "Unknown"},
      {"cpu.1", "vqxSeCpuStep", "9"},
      {"cpu.1", "vqxSeCpuDesigner", "1"},
      {"cpu.2", "vqxSeCpuStatus", "5"},
      {"cpu.2", "vqxSeCpuThreshPassed", "1"},
      {"fpu.0.0", "vqxSeFpuName", "FPU"},
      {"fpu.2.0", "vqxSeFpuName", "Unknown"},
      {"cache.0.2", "vqxSeCpuCacheSize", "256"},
      {"cache.0.2", "vqxSeCpuCacheWritePolicy", "3"},
      {"cache.1.2", "vqxSeCpuCacheSize", "256"},
  };
  for (const auto& w : want) EXPECT_EQ(value(w.object, w.item), w.value) << w.object << " " << w.item;
  const auto f = files();
  EXPECT_EQ(std::count(f.begin(), f.end(), "fpu.1.0"), 0) << "family 9 has no coprocessor";
  EXPECT_EQ(std::count(f.begin(), f.end(), "cache.2.2"), 0) << "no data, no cache";
  seheshm::Segment* seg = agent_->segment().segment();
  ASSERT_EQ(seg->cpu_count, 2) << "the processor without data is not registered";

  // The health agent flags cpu.1 (its entry 1): one trap, degraded, and no
  // second trap while the flag stays set.
  seheshm::Client health;
  ASSERT_TRUE(health.attached());
  // Plays the health agent: the entry's fields are written first and the flag is released to 0
  // last, so the poll that sees the 0 also sees the fields.
  auto post = [&](std::uint8_t flag) {
    health.segment()->threshold_passed[1] = flag;
    health.segment()->reported_status[1] = 2;
    seheshm::store_release(health.segment()->cpu_flags_consumed, 0);
    agent_->poll();
  };
  post(1);
  EXPECT_EQ(traps_, (std::vector<std::string>{
                        "1001 stdeq/cpu.1 1 8 CPU internal corrected errors have passed a set threshold."}));
  EXPECT_EQ(value("cpu.1", "vqxSeCpuStatus"), "3");
  EXPECT_EQ(value("cpu.1", "vqxSeCpuThreshPassed"), "3");
  EXPECT_EQ(value("misc", "vqxSeMibCondition"), "3");
  // The trap marks the change from clear to set. The flag handed over again unchanged sends
  // nothing more, and the processor has to be seen clear once before another trap can follow.
  post(1);
  EXPECT_EQ(traps_.size(), 1u);
  post(0);
  EXPECT_EQ(value("cpu.1", "vqxSeCpuStatus"), "2");
  EXPECT_EQ(value("cpu.1", "vqxSeCpuThreshPassed"), "2");
  EXPECT_EQ(value("misc", "vqxSeMibCondition"), "2");
  post(1);
  EXPECT_EQ(traps_.size(), 2u) << "set again after being seen clear";
}

TEST_F(StdeqTest, PciSlotsFunctionsRangesAndTheBusList) {
  // Adds a header for function 0 of a device and returns a reference to the stored copy.
  // References into a std::map survive later insertions, so a test may fill in further registers
  // afterwards. The ids put the device in the upper half and the vendor in the lower: 100E8086h is
  // vendor 8086h.
  auto function = [&](int bus, int device, std::uint32_t ids, std::uint8_t base, std::uint8_t sub,
                      std::uint8_t type = 0) -> PciHeader& {
    PciHeader h{};
    std::memcpy(h.data(), &ids, 4);
    h[0x04] = 0x03;
    h[0x0A] = sub;
    h[0x0B] = base;
    h[0x0E] = type;
    return pci_[{bus, device, 0}] = h;
  };
  PciHeader& nic = function(0, 3, 0x100E8086, 0x02, 0x00);
  // Bit 0 marks an I/O range and is not part of the address, so E000h is expected. Although this
  // is the second base register, the range is numbered 0, as the first one in use.
  const std::uint32_t io = 0xE001;
  std::memcpy(nic.data() + 0x14, &io, 4);
  nic[0x3C] = 11;
  PciHeader& bridge = function(0, 4, 0x00011011, 0x06, 0x04, 0x01);
  // The secondary and subordinate bus numbers are both 2, which is how bus 2 is reached. The
  // device behind the bridge takes the bridge's physical slot, 4.
  bridge[0x19] = bridge[0x1A] = 2;
  function(2, 0, 0x00121000, 0x01, 0x00);
  // Three routing entries of 16 bytes each. Byte 0, the bus, stays 0 in all of them; route() fills
  // in the device, shifted to bits 3 to 7, and the slot number in byte 14.
  routing_ = std::vector<std::uint8_t>(48, 0);
  auto route = [&](int i, int device, int slot) {
    (*routing_)[16 * i + 1] = static_cast<std::uint8_t>(device << 3);
    (*routing_)[16 * i + 14] = static_cast<std::uint8_t>(slot);
  };
  route(0, 3, 1);
  route(1, 4, 4);
  // Device 5 has a routing entry but no configuration header, so its slot is reported as empty.
  route(2, 5, 5);
  ASSERT_EQ(start(), 0);
  struct Want { const char* object; const char* item; std::string value; } want[] = {
      {"pcislot.0.3", "vqxSePciPhysSlot", "1"},
      {"pcislot.0.3", "vqxSePciSlotBoardName", "PCI DEVICE"},
      {"pcislot.0.3", "vqxSePciSlotWidth", "2"},
      {"pcislot.0.3", "vqxSePciSlotType", "0"},
      {"pcifunc.0.3.0", "vqxSePciFunctClassDescription", "Network controller - Ethernet controller"},
      {"pcifunc.0.3.0", "vqxSePciFunctVendorID", std::to_string(0x8086)},
      {"pcifunc.0.3.0", "vqxSePciFunctIntLine", "11"},
      {"pcifunc.0.3.0", "vqxSePciFunctDevStatus", "2"},
      {"pcimem.0.3.0.0", "vqxSePciMemoryBaseAddr", std::to_string(0xE000)},
      {"pcimem.0.3.0.0", "vqxSePciMemoryType", "2"},
      {"pcislot.0.5", "vqxSePciSlotBoardName", "(Empty)"},
      {"pcislot.0.5", "vqxSePciSlotSubSystemID", "255 255 255 255 255 255 255"},
      {"pcislot.2.0", "vqxSePciPhysSlot", "4"},
  };
  for (const auto& w : want) EXPECT_EQ(value(w.object, w.item), w.value) << w.object << " " << w.item;
  const auto f = files();
  EXPECT_EQ(std::count(f.begin(), f.end(), "pcifunc.0.5.0"), 0) << "an empty slot has no function";
  EXPECT_TRUE(agent_->slot_occupied(4));
  EXPECT_FALSE(agent_->slot_occupied(2));
  const seheshm::Segment* seg = agent_->segment().segment();
  // Only buses on which something was found are listed, so bus 1 is left out between 0 and 2.
  ASSERT_EQ(seg->bus_count, 2);
  EXPECT_EQ(seg->bus_list[0], 0);
  EXPECT_EQ(seg->bus_list[1], 2);
  EXPECT_EQ(seg->bus_list_valid, 1);
  // With the functions gone, a second walk would find nothing. The unchanged file list shows that
  // the step returns early after its first run.
  pci_.clear();
  EXPECT_EQ(agent_->pci_step(), 0) << "runs once";
  EXPECT_EQ(files(), f);
}

// An EISA function record: revision 2.05, the information byte, the type
// text and the area after it (free-form data or the entry lists).
Bytes eisa_record(const std::string& type, std::uint8_t info, const std::vector<std::uint8_t>& area = {}) {
  // The zero fill also ends the type text. That text has the 80 bytes from offset 35 up to the
  // area at 115; a longer one would run into the area, as the copies here check no lengths.
  Bytes r(320, 0);
  r[6] = 5;
  r[7] = 2;
  r[34] = info;
  std::copy(type.begin(), type.end(), r.begin() + 35);
  std::copy(area.begin(), area.end(), r.begin() + 115);
  return r;
}

TEST_F(StdeqTest, EisaPassSlotsFunctionsProcessorsAndRevisions) {
  poke(0xFFFD9, "EISA");
  // Byte 0 is the length, and byte n after it gives the position of the board in physical slot n,
  // with FFh for no board. Here slots 1 and 2 are listed at first.
  std::vector<std::uint8_t> map{15, 0x00, 0x00};
  map.resize(16, 0xFF);
  std::vector<std::uint8_t> revs(12, 0);
  revs[9] = 0x21; revs[10] = 0x2C; revs[11] = 0x18;
  for (int b : {6, int('S'), int('Y'), 0, 0, 0x23}) revs.push_back(static_cast<std::uint8_t>(b));
  for (int b : {6, int('P'), 1, 0, 0x00, 0x41}) revs.push_back(static_cast<std::uint8_t>(b));
  // The length is stored before the leading count byte is put in front, which then moves all
  // offsets up by one. Both hold 24, the size without the count byte.
  revs[8] = static_cast<std::uint8_t>(revs.size());
  revs.insert(revs.begin(), static_cast<std::uint8_t>(revs.size()));
  auto& rom = *krom_->rom;
  // The id words have their low byte first. 385Ah is the bytes 5A 38, three letters of five bits
  // each: 10110 10001 11000, or V, Q, X. The word 0105h follows as 05 01, giving VQX0501. The high
  // byte of the fourth word is the number of functions, 4.
  rom.set_slot(0, {0x0000, 0x0105, 0, 4 << 8, 0x385A, 0x0105});
  rom.set_function(0, 0, eisa_record("SYS,ISA=MAP", 0x41, map));
  rom.set_function(0, 1, eisa_record("CPU,80486DX,SPD=50,STEP=3", 0x01));
  // The coprocessor's own text says 33, but its object is expected with 50, the speed of the
  // processor it belongs to.
  rom.set_function(0, 2, eisa_record("NPX,80387,SPD=33", 0x01));
  rom.set_function(0, 3, eisa_record("OTH,CURREV", 0x41, revs));
  rom.set_slot(1, {0x0000, 0x0120, 0, 1 << 8, 0x385A, 0x3412});
  // Bits 1 and 2 announce memory and interrupt entries, and bit 7 marks the function as disabled,
  // hence its status 2. The start address 001000h counts 256-byte units, which makes 1024 KB; the
  // size 4 counts kilobytes, which makes 4096 bytes.
  Bytes board = eisa_record("", 0x80 | 0x04 | 0x02, {0x00, 0x00, 0x00, 0x10, 0x00, 0x04, 0x00});
  // The interrupt entries follow the memory area of 9 * 7 = 63 bytes, at 115 + 63 = 178. In 2Bh
  // the low four bits are interrupt 11 and bit 5 is the level trigger, shown as 2.
  board[178] = 0x2B;
  rom.set_function(1, 0, board);
  rom.set_slot(2, {0x8300, 0, 0, 0, 0, 0});
  // Slot 3 at position 3 with a BX outside the revision forms.
  map[3] = 0x00;
  // The earlier record holds a copy of the map, so function 0 has to be stored again for slot 3 to
  // be listed.
  rom.set_function(0, 0, eisa_record("SYS,ISA=MAP", 0x41, map));
  rom.set_slot(3, {0x0000, 0x0205, 0, 0, 0x385A, 0x0001});
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(agent_->not_eisa(), 0);
  struct Want { const char* object; const char* item; std::string value; } want[] = {
      {"slot.0", "vqxSeEisaSlotBoardId", "VQX0501"},
      {"slot.0", "vqxSeEisaSlotCfRev", "1.05"},
      {"slot.1", "vqxSeEisaSlotBoardId", "VQX1234"},
      {"slot.1", "vqxSeEisaSlotCfRev", "2.00"},
      {"slot.2", "vqxSeEisaSlotBoardName", "(Empty)"},
      {"slot.2", "vqxSeEisaSlotCfRev", "0.00"},
      {"slot.3", "vqxSeEisaSlotCfRev", ""},  // not slot 1's "2.00"
      {"func.0.1", "vqxSeEisaFunctType", "CPU,80486DX,SPD=50,STEP=3"},
      {"func.0.1", "vqxSeEisaFunctCfgRev", "02.05"},
      {"func.0.1", "vqxSeEisaFunctStatus", "3"},
      {"func.1.0", "vqxSeEisaFunctStatus", "2"},
      {"mem.1.0.0", "vqxSeEisaMemStartAddr", "1024"},
      {"mem.1.0.0", "vqxSeEisaMemSize", "4096"},
      {"irq.1.0.0", "vqxSeEisaIntNum", "11"},
      {"irq.1.0.0", "vqxSeEisaIntTrigger", "2"},
      {"cpu.0", "vqxSeCpuName", "80486DX"},
      {"cpu.0", "vqxSeCpuSpeed", "50"},
      {"cpu.0", "vqxSeCpuStep", "3"},
      {"fpu.0.0", "vqxSeFpuName", "80387"},
      {"fpu.0.0", "vqxSeFpuSpeed", "50"},
      {"boardrev.0.0", "vqxSiBoardRevId", "System Board"},
      {"boardrev.0.0", "vqxSiBoardRevCur", "C ver 5"},
      {"boardrev.0.0", "vqxSiBoardRevPrev", "N/A"},
      {"sinfo", "vqxSiCurRevDate", "11/01/96"},
      {"sinfo", "vqxSiProductName", "Torvex Personal Computer"},
  };
  for (const auto& w : want) EXPECT_EQ(value(w.object, w.item), w.value) << w.object << " " << w.item;
  // Processors found through the EISA texts are registered in the segment, unlike those from
  // SMBIOS.
  EXPECT_EQ(agent_->segment().segment()->cpu_count, 1);
}

// An EISA machine without ROM memory records: the system board's id picks
// the decoder of its memory map (scan chain, extended BIOS data area, the
// expansion board in the slot the map puts physical slot 9 at).
TEST_F(StdeqTest, EisaSystemBoardMemoryMaps) {
  poke(0xFFFD9, "EISA");
  // The word at 40Eh is a segment: C0 9F is 9FC0h, and times 16 it is 9FC00h.
  poke(0x40E, std::string("\xC0\x9F", 2));  // data area at 9FC00h
  auto dword = [](std::uint32_t d) { return std::string(reinterpret_cast<const char*>(&d), 4); };
  struct Case {
    std::uint16_t board;  // the system board's product number
    std::uint16_t slot9_board;
    std::uint8_t slot9_position;  // its map byte (FFh: no board)
    std::vector<std::uint8_t> chain;
    std::uint32_t map;  // the dword at 9Ch (and A4h)
    std::vector<std::string> modules;  // "board.module=KB"
    std::string log;
  } cases[] = {
      {0x0101, 0, 0xFF, {0x00, 0x50, 0x12}, 0, {"8.0=2048", "8.1=8192", "8.2=32768"}, ""},
      {0x0101, 0, 0xFF, {0x80}, 0, {}, "GetVantrelMemoryModules: Can't get processor id\n"},
      {0x0601, 0, 0xFF, {}, 0x00214315, {"0.1=17408", "0.2=12288", "0.3=3072", "0.4=0"}, ""},
      {0x0501, 0x0509, 0x00, {}, 0xDA39,
       {"9.0=0", "9.1=0", "9.2=0", "9.3=0", "9.4=3072", "9.5=8192", "9.6=2048", "9.7=5120"}, ""},
      {0x1501, 0xFA1D, 0x05, {0x00, 0x02, 0, 0, 0, 0x05}, 0x1A790357,
       {"0.0=20480", "0.3=20480", "0.4=1024", "0.7=1024", "5.0=81920", "5.3=81920", "5.4=131072", "5.7=131072"},
       ""},
      {0x0102, 0, 0xFF, {0x00, 0x50, 0x12}, 0x00214315, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.board) + " " + std::to_string(c.modules.size()));
    // The first round has no agent yet. The later ones must clean up the former agent first, since
    // files it left behind would be counted among the modules below.
    if (agent_) {
      agent_->cleanup();
      agent_.reset();
      close_krom();
    }
    log_.clear();
    // The same dword goes to both offsets, so one field of the case serves whichever of the two
    // the board's decoder reads.
    poke(0x9FC00 + 0x9C, dword(c.map));
    poke(0x9FC00 + 0xA4, dword(c.map));
    chain_ = c.chain;
    chain_at_ = 0;
    ports_ = {{0xC64, 0x40}};
    port_writes_.clear();
    auto& rom = *krom_->rom;
    // The product number is stored with its bytes swapped: 0601h becomes 0106h, and the cast drops
    // what the shift pushed above 16 bits.
    rom.set_slot(0, {0x0000, 0x0105, 0, 1 << 8, 0x385A, static_cast<std::uint16_t>(c.board << 8 | c.board >> 8)});
    std::vector<std::uint8_t> map(16, 0xFF);
    map[0] = 15;
    map[9] = c.slot9_position;
    rom.set_function(0, 0, eisa_record("SYS,ISA=MAP", 0x41, map));
    // Slot 9 answers in every case; whether a board counts as present there is left to the map
    // byte.
    rom.set_slot(9, {0x0000, 0x0105, 0, 0, 0x385A, static_cast<std::uint16_t>(c.slot9_board << 8 | c.slot9_board >> 8)});
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(agent_->not_eisa(), 0);
    std::vector<std::string> got;
    for (const auto& f : files()) {
      if (f.rfind("memodule.", 0) != 0) continue;
      got.push_back(f.substr(9) + "=" + value(f, "vqxSiMemModuleSize"));
    }
    std::string all;
    for (const auto& g : got) all += g + " ";
    // The listed modules must be present with their sizes, while further ones are allowed. A case
    // with an empty list demands that there are none.
    for (const auto& m : c.modules) EXPECT_NE(std::find(got.begin(), got.end(), m), got.end()) << m << " in " << all;
    if (c.modules.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(got.empty()) << got.front();
    }
    if (!c.chain.empty() && !c.modules.empty()) {
      // The port held 40h, so the expected 41h shows that bit 0 is added and the other bits are
      // kept.
      EXPECT_NE(std::find(port_writes_.begin(), port_writes_.end(), std::pair<int, int>{0xC64, 0x41}), port_writes_.end())
          << "the chain is restarted";
    }
    if (!c.log.empty()) {
      EXPECT_NE(std::find(log_.begin(), log_.end(), c.log), log_.end());
    }
  }
  // A chain that cannot be restarted.
  agent_->cleanup();
  agent_.reset();
  close_krom();
  log_.clear();
  krom_->rom->set_slot(0, {0x0000, 0x0105, 0, 0, 0x385A, 0x0101});
  // With no ports at all, C64h can be neither read nor written. The agent logs this and still
  // starts, without the board's modules.
  ports_.clear();
  ASSERT_EQ(start(), 0);
  EXPECT_NE(std::find(log_.begin(), log_.end(), "request_slot_scan_chain: failed\n"), log_.end());
}

// The system board's other EISA functions: the disk controller decides the
// fixed-disk item under port method 6, the PCI slot map gives the slot list,
// its id is the server system id, and a board the database does not know
// takes its name from the virtual name-list board.
TEST_F(StdeqTest, EisaSystemBoardFunctionsAndTheNameList) {
  poke(0xFFFD9, "EISA");
  std::vector<std::uint8_t> isa_map(16, 0xFF);
  isa_map[0] = 15;
  isa_map[1] = 0x00;  // physical slot 1
  auto& rom = *krom_->rom;
  rom.set_slot(0, {0x0000, 0x0105, 0, 3 << 8, 0x385A, 0x7906});  // VQX0679: port method 6
  rom.set_function(0, 0, eisa_record("MSD,DSKCTL;CTL", 0x01));
  // After the length byte come physical slot 3, bus 0 and 58h, which is device 11 shifted left by
  // three. That links pcislot.0.11 to slot 3.
  rom.set_function(0, 1, eisa_record("SYS,PCI=MAP", 0x41, {3, 3, 0, 0x58}));
  rom.set_function(0, 2, eisa_record("SYS,ISA=MAP", 0x41, isa_map));
  rom.set_slot(1, {0x0000, 0x0105, 0, 0, 0x385A, 0x7777});
  // Letters are five bits each with A as 1, so the zero word spells "@@@", and 00FEh with its low
  // byte first gives FE00.
  rom.set_slot(16, {0x0000, 0x0105, 0, 2 << 8, 0x0000, 0x00FE});  // "@@@FE00"
  // The function number is the physical slot it describes, here 1, and the name is the part after
  // the arrow.
  rom.set_function(16, 1, eisa_record("OTH,SLOT1->Listed Board", 0x01));
  PciHeader h{};
  const std::uint32_t ids = 0x12298086;
  std::memcpy(h.data(), &ids, 4);
  h[0x0B] = 0x02;
  pci_[{0, 11, 0}] = h;
  ports_ = {{0x15C, 0}, {0x15D, 0}};
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(agent_->not_eisa(), 0);
  struct Want { const char* object; const char* item; std::string value; } want[] = {
      {"sinfo", "vqxSiFixedDiskControl", "3"},
      {"sinfo", "vqxSiServerSystemId", "VQX0679"},
      {"slot.1", "vqxSeEisaSlotBoardName", "Listed Board"},
      {"pcislot.0.11", "vqxSePciPhysSlot", "3"},
  };
  for (const auto& w : want) EXPECT_EQ(value(w.object, w.item), w.value) << w.object << " " << w.item;

  // Another first function: a fixed disk not on the controller.
  rom.set_function(0, 0, eisa_record("OTH,NONE", 0x01));
  // The step reads the first function again, so the replaced record changes the item from 3 to 2
  // without a new start.
  EXPECT_EQ(agent_->security_step(), 0);
  log_data(agent_->find("sinfo"));
  EXPECT_EQ(value("sinfo", "vqxSiFixedDiskControl"), "2");
}

// The two state options treat a bad word differently: "-s ok" runs with SETs off, while "-t ok"
// ends the start with a message. A value other than OK after -r refuses reboots.
TEST(StdeqOptions, Table) {
  struct Case {
    std::vector<std::string> words;
    bool run;
    std::optional<int> set_state, trap_state;
    int reboot, e, o;
    std::string message;
  } cases[] = {
      {{"zagstdeqd"}, true, {}, {}, 0, 999, 999, ""},
      {{"zagstdeqd", "-s", "ok"}, true, -1, {}, 0, 999, 999, ""},
      {{"zagstdeqd", "-s", "OK", "-t", "NOT_OK"}, true, 0, -1, 0, 999, 999, ""},
      {{"zagstdeqd", "-t", "ok"}, false, {}, {}, 0, 999, 999, "zagstdeqd: Bad trap argument: ok  (PEER3005)\n"},
      {{"zagstdeqd", "-r", "no", "-o", "322", "-e", "130", "-a", "-i"}, true, {}, {}, -1, 130, 322, ""},
      {{"zagstdeqd", "-p", "-1"}, false, {}, {}, 0, 999, 999, "zagstdeqd: Invalid polling rate  (PEER3002)\n"},
      {{"zagstdeqd", "-x"}, false, {}, {}, 0, 999, 999, "zagstdeqd: Unknown command line option: x  (PEER3022)\n"},
  };
  // Each case is copied because argv_of needs strings it may hand out as writable.
  for (auto c : cases) {
    auto argv = argv_of(c.words);
    const Options o = parse_options(static_cast<int>(c.words.size()), argv.data());
    SCOPED_TRACE(c.words.size());
    EXPECT_EQ(o.run, c.run);
    EXPECT_EQ(o.set_state, c.set_state);
    EXPECT_EQ(o.trap_state, c.trap_state);
    EXPECT_EQ(o.reboot_state, c.reboot);
    EXPECT_EQ(o.e_value, c.e);
    EXPECT_EQ(o.o_value, c.o);
    EXPECT_EQ(o.messages.empty() ? "" : o.messages[0], c.message);
  }
  EXPECT_EQ(usage_lines("zagstdeqd").size(), 13u);
}

TEST_F(StdeqTest, NonEisaDecisionSkipsTheProbe) {
  // The signature alone would make this an EISA machine. The pair 322 and 130 on the command line
  // overrides it, while 323 and 0 in the second start leave the decision to the signature.
  poke(0xFFFD9, "EISA");
  ASSERT_EQ(start({"zagstdeqd", "-o", "322", "-e", "130"}), 0);
  EXPECT_EQ(agent_->not_eisa(), -1);
  EXPECT_NE(std::find(log_.begin(), log_.end(), "IS EISA = NOT OK\n"), log_.end());
  agent_->cleanup();
  agent_.reset();
  // With the signature the system board's id is read from slot 0.
  krom_->rom->set_slot(0, {0, 0, 0, 0, 0x385A, 0x0105});
  ASSERT_EQ(start({"zagstdeqd", "-o", "323", "-e", "0"}), 0);
  EXPECT_EQ(agent_->not_eisa(), 0);
  const seheshm::Segment* seg = agent_->segment().segment();
  // The id is five bytes, of which the segment keeps the first four together and the last one
  // apart. They are joined here to compare with three letters and the two product bytes 05 01.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seg->sysid), 4) + char(seg->sysid_byte4),
            std::string("VQX\x05\x01"));
  EXPECT_EQ(seg->sysid_status[0], 0);
}

}  // namespace
}  // namespace zagstdeqd
