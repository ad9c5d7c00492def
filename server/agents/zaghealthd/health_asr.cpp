/*
 * Publishes the state of the ASR timer as one object of nineteen items and carries out SETs on the
 * writable ones. The first poll creates the object, reads the settings from ROM variables into
 * members and reads the driver's timer record; each later poll asks the driver for the status
 * again and refills the object from those members. A SET reaches set_action through a file-level
 * pointer that poll stores, so none can succeed before the first poll. set_action writes the ROM
 * variable before it updates the member and the object, so later polls show the new value without
 * reading that setting again.
 */
#include "server/agents/zaghealthd/health_asr.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "platform/deadline.h"
#include "platform/root.h"
#include "platform/shell_quote.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/rom/rom.h"

namespace zaghealthd {

namespace asr {

// Reads the leading decimal digits and stops at the first other byte, so "12a" gives 12. Without a
// leading digit the result is -1, the same value read_number returns when the variable can't be
// read.
long numeric_value(const std::uint8_t* bytes, int length) {
  if (length <= 0 || bytes[0] < '0' || bytes[0] > '9') return -1;
  long n = 0;
  for (int i = 0; i < length && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    n = n * 10 + (bytes[i] - '0');
    // Clamping after every digit holds a long run of digits at 2147483647, and ten times that
    // still fits a 64-bit long.
    if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  }
  return n;
}

// Keeps values 0 to 127 of the lowest byte and turns the rest into 0: 300 is 0x12C and gives 44,
// 200 has bit 7 set and gives 0. A failed read, -1, has a low byte of 0xFF and so also gives 0.
int low_byte(long number) {
  const int b = static_cast<int>(static_cast<unsigned long>(number) & 0xFF);
  return (b & 0x80) ? 0 : b;
}

// Maps the stored character to the item's value. Anything unexpected, including the -1 of a failed
// read, becomes 1, which set_action and condition() treat as unknown.
int reset_value(int c) { return c == '0' ? 2 : c == '1' ? 3 : c == '4' ? 4 : 1; }
int on_off_value(int c) { return c == '0' ? 2 : c == '1' ? 3 : 1; }
int baud_value(int c) {
  static const int rates[5] = {300, 1200, 2400, 4800, 9600};
  return c >= '0' && c <= '4' ? rates[c - '0'] : 0;
}
// Same result as on_off_value, but for a parsed number instead of a character: 0 gives 2, 1 gives
// 3, and -1 gives 1.
int number_on_off(long number) { return number == 0 ? 2 : number == 1 ? 3 : 1; }

// The order of the tests matters: an unusable status or an unknown reset setting wins over
// everything else. With reset 3 the count decides: 2 of a limit of 5 gives 3, while 5 of 5 gives
// 4, as does any count when the limit is 0.
int condition(int status, int reset, int count, int limit) {
  if (status == 1 || status == 2) return 1;
  if (reset == 1) return 1;
  if (reset == 2 || reset == 4) return 2;
  if (reset == 3 && count < limit) return 3;
  return 4;
}

// An empty message passes. The limit of 8 leaves room for the NUL in the 9-byte item.
bool valid_pager_message(const char* text) {
  const std::size_t n = std::strlen(text);
  return n <= 8 && std::strspn(text, "1234567890#*") == n;
}

}  // namespace asr

namespace {

using namespace asr;

constexpr const char* kRecoveredText =
    "An 'ASR Recover Complete' trap signifies that the system has\nbeen shutdown by the ASR feature and has just "
    "become operational\nagain.\n";
constexpr const char* kDaemon = "/usr/bin/torvex/asr/vqxasrd";
constexpr unsigned long kAsrQueryController = 9;

// Lets the plain callback function find the module; while it is null, asr_action answers -1.
AsrModule* g_asr = nullptr;

int asr_action(int phase, obj_t* obj, info_t* info, void* value, unsigned length) {
  return g_asr ? g_asr->set_action(phase, obj, info, value, length) : -1;
}

struct ItemRow {
  const char* name;
  int offset, size;
  unsigned char type, access;
};
// Row order must match the Item enum, because one index selects the row, the object's item and the
// case in set_action. Offsets are positions in the object's data block; the message ends at 117
// and the next integer starts at 120, which keeps integers on 4-byte boundaries.
const ItemRow kRows[kItems] = {
    {"vqxHeAsrStatus", 0, 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxHeAsrMajorVersion", 4, 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxHeAsrMinorVersion", 8, 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxHeAsrTimeout", 12, 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxHeAsrBaseIo", 16, 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxHeAsrReset", 20, 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxHeAsrReboot", 24, 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxHeAsrRebootLimit", 28, 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxHeAsrRebootCount", 32, 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxHeAsrPagerStatus", 36, 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxHeAsrPagerNumber", 40, 60, ITEM_STRING, ACCESS_RDWR},
    {"vqxHeAsrCommPort", 100, 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxHeAsrBaudRate", 104, 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxHeAsrPagerMessage", 108, 9, ITEM_STRING, ACCESS_RDWR},
    {"vqxHeAsrCondition", 120, 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxHeAsrDialInStatus", 124, 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxHeAsrDialOutStatus", 128, 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxHeAsrDialOutNumber", 132, 60, ITEM_STRING, ACCESS_RDWR},
    {"vqxHeAsrNetworkAccessStatus", 192, 4, ITEM_SIGNED, ACCESS_RDWR},
};
enum Item {
  kStatus = 0, kMajor, kMinor, kTimeout, kBaseIo, kReset, kReboot, kLimit, kCount, kPager, kPagerNumber, kPort,
  kBaud, kPagerMessage, kCondition, kDialIn, kDialOut, kDialOutNumber, kNetwork
};

// Starts a program detached from the agent (its own session, not the
// agent's child) and returns once it has been executed (0) or could not be
// (-1). Its end is never waited for.
int start_detached(const std::string& path) {
  // Both ends close on exec, so a successful exec ends the pipe without data, while a failed one
  // leaves the process alive to write a byte.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return -1;
  }
  if (child == 0) {
    ::close(ready[0]);
    // The middle process exits at once, so the program is not the agent's child and the waitpid
    // below returns quickly.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    const char failed = 1;
    (void)!::write(ready[1], &failed, 1);
    ::_exit(127);
  }
  ::close(ready[1]);
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char c;
  ssize_t n;
  // This read sees end of file only because the parent has closed its own write end first.
  while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return n == 0 ? 0 : -1;
}

// A path that was found is quoted for the shell; the fallback goes into the command as it stands,
// so it must be a plain word.
std::string tool_word(const char* name, const char* fallback) {
  const std::string path = torvex::find_tool(name);
  return path.empty() ? fallback : torvex::shell_quote(path);
}

}  // namespace

// Gives 2 when the driver can't be asked, 1 when it answers -1, 3 for off and 4 for on. A nonzero
// answer alone means on only if controller_state is nonzero; otherwise a second query must return
// exactly 1.
int AsrModule::read_status() const {
  std::uint32_t v = 0;
  if (agent_.ioctl(&Nodes::kasr, ASR_GET_ENABLE, &v) < 0) return 2;
  const auto answer = static_cast<std::int32_t>(v);
  if (answer == -1) return 1;
  if (answer == 0) return 3;
  if (agent_.driver().controller_state != 0) return 4;
  std::uint32_t w = 0;
  if (agent_.ioctl(&Nodes::kasr, kAsrQueryController, &w) < 0) return 2;
  return w == 1 ? 4 : 3;
}

int AsrModule::read_one_char(const char* name) const {
  std::uint8_t c = 0;
  int length = 1;
  if (get_ev(name, &c, &length) != 0) return -1;
  return c;
}

long AsrModule::read_number(const char* name) const {
  std::uint8_t value[512] = {};
  int length = sizeof value;
  if (get_ev(name, value, &length) != 0) return -1;
  // The ROM's length is clamped to the buffer.
  if (length > static_cast<int>(sizeof value)) length = sizeof value;
  return numeric_value(value, length);
}

int AsrModule::write(const char* name, const void* bytes, int length) const { return set_ev(name, bytes, &length); }

// Runs on the first poll only. After that these members change through set_action, except status_,
// which each poll reads again.
void AsrModule::read_settings() {
  status_ = read_status();
  reset_ = reset_value(read_one_char("JXHRST"));
  reboot_ = on_off_value(read_one_char("JXHBOS"));
  count_ = low_byte(read_number("JXHRCN"));
  limit_ = low_byte(read_number("JXHRLM"));
  const long port = read_number("JXHCOM");
  // Stored 0 and 1 become ports 1 and 2. A failed read gives -1, whose bit 7 is set, and so yields
  // 0, which makes set_action refuse to change the port.
  port_ = low_byte(port) == 0 && (static_cast<unsigned long>(port) & 0x80) ? 0 : low_byte(port) + 1;
  baud_ = baud_value(read_one_char("JXHBPS"));
  pager_ = on_off_value(read_one_char("JXHPGN"));
  dial_in_ = number_on_off(read_number("JXHDIS"));
  dial_out_ = number_on_off(read_number("JXHDOS"));
  network_ = number_on_off(read_number("JXHNET"));
}

void AsrModule::fill(obj_t* obj) {
  if (status_ == 2) {
    for (int i = kMajor; i < kItems; ++i)
      if (kRows[i].type == ITEM_SIGNED) obj_set_int(obj, i, 0);
    for (int i : {kPagerNumber, kPagerMessage, kDialOutNumber}) obj_set_text(obj, i, "", 0);
    // Must follow the loop that zeroes the integers: for these items the unknown value is 1, not
    // 0.
    for (int i : {kReset, kReboot, kPager, kCondition, kDialIn, kDialOut, kNetwork}) obj_set_int(obj, i, 1);
  } else {
    obj_set_int(obj, kMajor, timer_record_[1]);
    obj_set_int(obj, kMinor, timer_record_[2]);
    obj_set_int(obj, kTimeout, timer_record_[3]);
    // Joins two elements into one address, low part first: 0x34 and 0x12 give 0x1234.
    obj_set_int(obj, kBaseIo, timer_record_[5] | (timer_record_[6] << 8));
    obj_set_int(obj, kReset, reset_);
    obj_set_int(obj, kReboot, reboot_);
    obj_set_int(obj, kLimit, limit_);
    obj_set_int(obj, kCount, count_);
    obj_set_int(obj, kPager, pager_);
    obj_set_int(obj, kPort, port_);
    obj_set_int(obj, kBaud, baud_);
    obj_set_int(obj, kDialIn, dial_in_);
    obj_set_int(obj, kDialOut, dial_out_);
    obj_set_int(obj, kNetwork, network_);
    // The texts have no cached member, so they are read from the ROM at each poll.
    std::string number, message, dial;
    get_ev_text("JXHPNM", 60, &number);
    get_ev_text("JXHMSG", 8, &message);
    get_ev_text("JXHDON", 60, &dial);
    obj_set_text(obj, kPagerNumber, number.c_str(), number.size());
    obj_set_text(obj, kPagerMessage, message.c_str(), message.size());
    obj_set_text(obj, kDialOutNumber, dial.c_str(), dial.size());
    obj_set_int(obj, kCondition, condition(status_, reset_, count_, limit_));
  }
}

int AsrModule::poll() {
  g_asr = this;
  const std::string name = agent_.dir() + "/asr";
  obj_t* obj = nullptr;
  if (first_) {
    obj = create_obj(agent_.objects(), get_id(), name.c_str(), 0, kDataSize, kItems);
    // first_ stays true on this path, so the next poll tries to create the object again.
    if (!obj) return -1;
    for (int i = 0; i < kItems; ++i)
      init_info(static_cast<unsigned short>(i), &obj->info()[i], kRows[i].name, static_cast<unsigned short>(kRows[i].size),
                kRows[i].type, kRows[i].access, STATE_ENABLED, obj->data() + kRows[i].offset,
                kRows[i].access == ACCESS_RDWR ? asr_action : nullptr);
    read_settings();
    // Needs count_, so read_settings must come first.
    if (count_ > 0) agent_.env().trap(nullptr, nullptr, 0, kRecoveredText, 6025);
    agent_.ioctl(&Nodes::kasr, ASR_STATUS, timer_record_);
  } else {
    obj = agent_.find("asr");
    if (!obj) return -1;
  }
  status_ = read_status();
  obj_set_int(obj, kStatus, status_);
  fill(obj);
  agent_.report_condition(obj_get_int(obj, kCondition), kAsr, &previous_ok_);
  // written_ holds the data last logged, so an unchanged object is not logged again. The first
  // poll logs regardless, as nothing has been stored yet.
  if (first_ || std::memcmp(written_, obj->data(), kDataSize) != 0) {
    log_data(obj);
    std::memcpy(written_, obj->data(), kDataSize);
  }
  first_ = false;
  return 0;
}

bool AsrModule::daemon_running() const {
  const std::string command = tool_word("ps", "/bin/ps") + " -u root | " + tool_word("grep", "/bin/grep") + " vqxasrd";
  // One byte more than the length offered, for the NUL written at line[length].
  char line[513] = {};
  int length = 512;
  if (process_linux_cmd(command.c_str(), line, &length) != 0 || length <= 0) return false;
  line[length] = '\0';
  if (char* nl = std::strchr(line, '\n')) *nl = '\0';
  return std::strstr(line, "vqxasrd") != nullptr;
}

int AsrModule::set_asr_state(int state) {
  if (!agent_.has_node(&Nodes::kasr) || (state != 3 && state != 4)) return -1;
  if (state == 4 && agent_.driver().controller_state == 0) {
    bool running = false;
    // A SET's rounds end with its answer's deadline: the timer is then not
    // enabled, and the SET fails while the peer still waits for it.
    for (int round = 0; round < 3 && !running && !torvex::answer_deadline_passed(); ++round) {
      running = daemon_running();
      if (!running) start_detached(torvex::root_path(kDaemon));
    }
    if (!running) return -1;
  }
  const char value = state == 3 ? '0' : '1';
  // The ROM is written before the driver is told; if that write fails, the timer is left as it
  // was.
  if (write("JXHSTS", &value, 1) != 0) return -1;
  return agent_.ioctl(&Nodes::kasr, state == 3 ? ASR_DISABLE : ASR_ENABLE, nullptr) < 0 ? -1 : 0;
}

// Phase 2 applies the change; in any other phase the value is only checked, and 0 means it would
// be accepted.
int AsrModule::set_action(int phase, obj_t* obj, info_t* info, void* value, unsigned length) {
  agent_.trace("Entering set_action \n");
  if (!obj || !info || !value) return -1;
  // The index comes from the position in the object's info array, so info must point into that
  // same array.
  const int item = static_cast<int>(info - obj->info());
  if (item < 0 || item >= kItems) return -1;
  // An integer item's value: 4 bytes; a text's may be shorter.
  std::int32_t v = 0;
  if (kRows[item].type == ITEM_SIGNED) std::memcpy(&v, value, length < sizeof v ? length : sizeof v);
  const char* text = static_cast<const char*>(value);
  const bool apply = phase == 2;
  auto one = [&](const char* name, char c) { return write(name, &c, 1); };

  switch (item) {
    case kStatus:
      if ((v != 3 && v != 4) || status_ == 1 || status_ == 2) return -1;
      if (v == status_ || !apply) return 0;
      if (set_asr_state(v) != 0) return -1;
      status_ = v;
      obj_set_int(obj, kStatus, v);
      if (v == 3) {
        int result = 0;
        // Switching ASR off also switches off paging and both dial settings. A failed write
        // doesn't stop the remaining ones, but the SET then answers -1.
        for (const char* name : {"JXHPGN", "JXHDIS", "JXHDOS"})
          if (one(name, '0') != 0) result = -1;
        pager_ = dial_in_ = dial_out_ = 2;
        obj_set_int(obj, kPager, 2);
        obj_set_int(obj, kDialIn, 2);
        obj_set_int(obj, kDialOut, 2);
        return result;
      }
      return 0;
    case kReset:
      // The only change allowed is from 3 to 4; at the next poll condition() then sees reset 4 and
      // gives 2 while the status is 3 or 4.
      if (v != 4 || reset_ != 3) return -1;
      if (!apply) return 0;
      if (one("JXHRST", '4') != 0) return -1;
      reset_ = 4;
      obj_set_int(obj, kReset, 4);
      return 0;
    case kReboot:
      if ((v != 2 && v != 3) || reboot_ == 1) return -1;
      if (!apply) return 0;
      if (one("JXHBOS", v == 2 ? '0' : '1') != 0) return -1;
      reboot_ = v;
      obj_set_int(obj, kReboot, v);
      return 0;
    case kCount: {
      if (v != 0) return -1;
      if (!apply || count_ == 0) return 0;
      const char zero[2] = {'0', '\0'};
      if (write("JXHRCN", zero, 2) != 0) return -1;
      count_ = 0;
      obj_set_int(obj, kCount, 0);
      return 0;
    }
    case kPager:
    case kDialIn:
    case kDialOut: {
      // A reference to the matching member lets one path serve all three items.
      int& cached = item == kPager ? pager_ : item == kDialIn ? dial_in_ : dial_out_;
      if ((v != 2 && v != 3) || cached == 1) return -1;
      // Only the pager stops early on an unchanged value. Setting a dial item to 3 again repeats
      // the writes and enables ASR once more.
      if (item == kPager && v == cached) return 0;
      if (!apply) return 0;
      const char* name = item == kPager ? "JXHPGN" : item == kDialIn ? "JXHDIS" : "JXHDOS";
      if (one(name, v == 2 ? '0' : '1') != 0) return -1;
      cached = v;
      obj_set_int(obj, item, v);
      if (v != 3) return 0;
      // Dial-out brings dial-in with it, so both are switched on together.
      if (item == kDialOut) {
        if (one("JXHDIS", '1') != 0) return -1;
        dial_in_ = 3;
        obj_set_int(obj, kDialIn, 3);
      }
      // Any of the three items needs a running timer, the counterpart of the status case that
      // clears them when ASR goes off.
      if (set_asr_state(4) != 0) return -1;
      status_ = 4;
      obj_set_int(obj, kStatus, 4);
      return 0;
    }
    case kPagerNumber:
    case kDialOutNumber:
    case kPagerMessage: {
      const std::size_t n = strnlen(text, length);
      const std::string given(text, n);  // the value need not end in a NUL
      // The two numbers may have 59 characters, which leaves room for a NUL in their 60-byte
      // items.
      if (item == kPagerMessage ? !valid_pager_message(given.c_str()) : n > 59) return -1;
      if (!apply) return 0;
      const char* name = item == kPagerNumber ? "JXHPNM" : item == kDialOutNumber ? "JXHDON" : "JXHMSG";
      if (write(name, text, static_cast<int>(n)) != 0) return -1;
      obj_set_text(obj, item, text, n);
      return 0;
    }
    case kPort:
      if ((v != 1 && v != 2) || port_ == 0) return -1;
      if (!apply) return 0;
      // Reverses the step of one made in read_settings: port 1 is stored as '0' and port 2 as '1'.
      if (one("JXHCOM", v == 1 ? '0' : '1') != 0) return -1;
      port_ = v;
      obj_set_int(obj, kPort, v);
      return 0;
    case kNetwork:
      if ((v != 2 && v != 3) || network_ == 1) return -1;
      if (!apply) return 0;
      if (one("JXHNET", v == 2 ? '0' : '1') != 0) return -1;
      network_ = v;
      obj_set_int(obj, kNetwork, v);
      return 0;
    default:
      return -1;
  }
}

}  // namespace zaghealthd
