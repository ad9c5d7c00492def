// zagtestd: a collector agent for tests (not installed). It publishes the
// objects of a fixture in the registry directory "test" of its package,
// serves SETs on its read-write items, and sends traps on demand.
//
//   zagtestd [-f] [-p secs] [-s OK|NOT_OK] [-t OK|NOT_OK] [-i] [-h]
//            [-d fixture] [-T trigger] [-w millis] [-a millis]
//
// -d  fixture file (default <root>/opt/torvex/zagtestd.fixture; when it does
//     not exist the built-in fixture below is used).
// -T  trap trigger file (default <root>/opt/torvex/zagtestd.trap).
// -w  each poll takes this long (the poll resumes its sleep when a signal
//     arrives) and marks itself with the file <root>/run/zagtestd.polling
//     while it runs.
// -a  the apply phase of an rwcb item's callback takes this long before it
//     stores the value (a slow apply step). Like every apply step, it ends
//     in time or fails: a pause that would end past the answer's deadline
//     is not begun, and nothing is stored once the deadline has passed
//     (both refuse the SET, with a line in the log).
//
// Fixture: one item per line; blank lines and lines starting with '#' are
// ignored:
//     OBJECT ITEM TYPE ACCESS STATE VALUE
//   OBJECT  object file name in the directory "test" ("mib", "disk.1" ...);
//           the items of one object stand together, in item order; an index
//           part (".1", ".2.-1") makes it a table row
//   ITEM    MIB item name
//   TYPE    u (unsigned) | s (signed) | g (gauge) | str:N (text in N bytes)
//           | oid:N (dotted OID text in N bytes) | ip (IPv4 address, value
//           dotted) | raw:N (N bytes, value in hex such as 0a0b0c)
//   ACCESS  ro | rw (value taken in the apply phase) | rwcb (read-write with
//           the action callback: refuses negative numbers in the check
//           phase; stores the value in the apply phase, except 13, which it
//           refuses there)
//   STATE   on | off
//   VALUE   a number, or for a text the rest of the line
// The registry object is named "test/OBJECT".
//
// Trigger: at each poll, when the trigger file exists it is read and removed
// (write it elsewhere and rename it into place). Each line sends one trap:
//     TRAP-ID OBJECT ITEMS TEXT
//   OBJECT  an object of the fixture, or "-" for none
//   ITEMS   item numbers joined by ',' (e.g. "0,2"), or "-" for none
//   TEXT    the rest of the line
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/lib.h"
#include "framework/obj.h"
#include "framework/package.h"
#include "platform/deadline.h"
#include "platform/root.h"

namespace {

constexpr const char* kAgentDir = "test";

constexpr const char* kBuiltinFixture =
    "mib    vqxTestMibRevMajor  s      ro   on  1\n"
    "mib    vqxTestName         str:32 ro   on  zagtestd\n"
    "mib    vqxTestThreshold    s      rwcb on  10\n"
    "mib    vqxTestLabel        str:16 rw   on  label\n"
    "mib    vqxTestDisabled     s      rw   off 0\n"
    "disk.1 vqxTestDiskIndex    s      ro   on  1\n"
    "disk.1 vqxTestDiskStatus   s      ro   on  2\n"
    "disk.1 vqxTestDiskReads    u      ro   on  1000\n"
    "disk.2 vqxTestDiskIndex    s      ro   on  2\n"
    "disk.2 vqxTestDiskStatus   s      ro   on  3\n"
    "disk.2 vqxTestDiskReads    u      ro   on  2000\n";

std::string fixture_path;
std::string trigger_path;
long poll_millis = 0;
long apply_millis = 0;

// Sleeps `millis` on the monotonic clock, resuming after a signal.
void pause_millis(long millis) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += millis / 1000;
  until.tv_nsec += (millis % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

struct item_def {
  std::string name;
  unsigned char type;
  unsigned short size;
  unsigned char access;
  unsigned char state;
  bool callback;
  std::string value;
};

int threshold_action(int phase, obj_t*, info_t* info, void* value, unsigned int length) {
  int32_t v = 0;
  if (length != 4) return -1;
  std::memcpy(&v, value, 4);
  agentlog_fprintf(fout, "%s: action phase=%d item=%s value=%d\n", agent, phase, info->name, v);
  if (phase == SET_PHASE_CHECK) return v < 0 ? -1 : 1;
  if (phase == SET_PHASE_APPLY) {
    if (v == 13) return -1;  // a value the agent cannot apply after all
    if (apply_millis > 0) {
      if (!torvex::answer_wait_fits(apply_millis)) {
        agentlog_fprintf(fout, "%s: an apply step of %ld ms ends past the answer's deadline: refused\n", agent,
                         apply_millis);
        return -1;
      }
      pause_millis(apply_millis);
      if (torvex::answer_deadline_passed()) {
        agentlog_fprintf(fout, "%s: the answer's deadline passed during the apply step: refused\n", agent);
        return -1;
      }
    }
    std::memcpy(info->value(), &v, 4);
    return 0;
  }
  return -1;
}

bool parse_item(const std::string& line, std::string& object, item_def& d) {
  std::istringstream in(line);
  std::string type, access, state;
  if (!(in >> object >> d.name >> type >> access >> state)) return false;
  std::getline(in, d.value);
  const size_t start = d.value.find_first_not_of(" \t");
  d.value = start == std::string::npos ? "" : d.value.substr(start);
  if (type == "u") d.type = ITEM_UNSIGNED, d.size = 4;
  else if (type == "s") d.type = ITEM_SIGNED, d.size = 4;
  else if (type == "g") d.type = ITEM_GAUGE, d.size = 4;
  else if (type == "ip") d.type = ITEM_IPADDR, d.size = 4;
  else if (type.rfind("str:", 0) == 0 || type.rfind("oid:", 0) == 0 || type.rfind("raw:", 0) == 0) {
    const int n = std::atoi(type.c_str() + 4);
    if (n <= 0 || n > 1024) return false;
    d.type = type[0] == 's' ? ITEM_STRING : type[0] == 'o' ? ITEM_OID : ITEM_RAW;
    d.size = static_cast<unsigned short>(n);
  } else return false;
  d.callback = access == "rwcb";
  if (access == "ro") d.access = ACCESS_RD;
  else if (access == "rw" || access == "rwcb") d.access = ACCESS_RDWR;
  else return false;
  if (state == "on") d.state = STATE_ENABLED;
  else if (state == "off") d.state = STATE_DISABLED;
  else return false;
  return true;
}

int load_fixture() {
  std::string text;
  std::ifstream f(fixture_path);
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  } else {
    text = kBuiltinFixture;
  }
  std::vector<std::pair<std::string, std::vector<item_def>>> objects;
  std::istringstream lines(text);
  std::string line;
  int lineno = 0;
  while (std::getline(lines, line)) {
    ++lineno;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string object;
    item_def d{};
    if (!parse_item(line, object, d)) {
      agentlog_fprintf(fout, "%s: fixture line %d not understood: %s\n", agent, lineno, line.c_str());
      return -1;
    }
    if (objects.empty() || objects.back().first != object) objects.push_back({object, {}});
    objects.back().second.push_back(d);
  }
  for (auto& [object, items] : objects) {
    unsigned data_size = 0;
    for (auto& d : items) data_size += d.size;
    const std::string path = std::string(kAgentDir) + "/" + object;
    const int indexed = get_index_num(object.c_str()) != nullptr ? 1 : 0;
    obj_t* obj = create_obj(&obj_Q, get_id(), path.c_str(), indexed, data_size,
                            static_cast<unsigned>(items.size()));
    if (obj == nullptr) {
      agentlog_fprintf(fout, "%s: can't create object %s\n", agent, path.c_str());
      return -1;
    }
    char* value = obj->data();
    for (size_t i = 0; i < items.size(); ++i) {
      const item_def& d = items[i];
      init_info(static_cast<unsigned short>(i), &obj->info()[i], d.name.c_str(), d.size, d.type,
                d.access, d.state, value, d.callback ? threshold_action : nullptr);
      if (d.type == ITEM_STRING || d.type == ITEM_OID) {
        std::strncpy(value, d.value.c_str(), d.size - 1u);
      } else if (d.type == ITEM_IPADDR) {
        if (inet_pton(AF_INET, d.value.c_str(), value) != 1) {
          agentlog_fprintf(fout, "%s: bad address %s\n", agent, d.value.c_str());
          return -1;
        }
      } else if (d.type == ITEM_RAW) {
        for (size_t b = 0; b < d.size && 2 * b + 1 < d.value.size(); ++b) {
          const std::string hex = d.value.substr(2 * b, 2);
          char* end = nullptr;
          const long byte = std::strtol(hex.c_str(), &end, 16);
          if (*end != '\0') {
            agentlog_fprintf(fout, "%s: bad hex value %s\n", agent, d.value.c_str());
            return -1;
          }
          value[b] = static_cast<char>(byte);
        }
      } else {
        const int32_t v = static_cast<int32_t>(std::strtoll(d.value.c_str(), nullptr, 0));
        std::memcpy(value, &v, 4);
      }
      value += d.size;
    }
    if (log_data(obj) != 0) return -1;
  }
  return 0;
}

int agent_letter(int letter, const char* arg) {
  switch (letter) {
    case 'd': fixture_path = arg; return 0;
    case 'T': trigger_path = arg; return 0;
    case 'w': poll_millis = std::atol(arg); return poll_millis < 0 ? -1 : 0;
    case 'a': apply_millis = std::atol(arg); return apply_millis < 0 ? -1 : 0;
    default: return -1;
  }
}

obj_t* object_named(const std::string& object) {
  const std::string name = std::string(kAgentDir) + "/" + object;
  return find_obj(&obj_Q, 0, name.c_str());
}

void fire_triggers() {
  std::ifstream f(trigger_path);
  if (!f) return;
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  f.close();
  std::remove(trigger_path.c_str());
  for (const std::string& line : lines) {
    std::istringstream in(line);
    int id = 0;
    std::string object, items_text, text;
    if (!(in >> id >> object >> items_text)) continue;
    std::getline(in, text);
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    obj_t* obj = object == "-" ? nullptr : object_named(object);
    std::vector<int> items;
    if (items_text != "-") {
      std::istringstream it(items_text);
      for (std::string n; std::getline(it, n, ',');) items.push_back(std::atoi(n.c_str()));
    }
    const int r = send_trap(obj, items.empty() ? nullptr : items.data(),
                            static_cast<int>(items.size()), text.c_str(), id);
    agentlog_fprintf(fout, "%s: trap %d sent: %d\n", agent, id, r);
  }
}

void busy_poll() {
  const std::string marker = torvex::root_path("/run/zagtestd.polling");
  create_dir(marker.c_str(), 0);
  if (FILE* m = std::fopen(marker.c_str(), "w")) std::fclose(m);
  pause_millis(poll_millis);
  std::remove(marker.c_str());
}

void write_all() {
  Q_NODE* cursor = obj_Q;
  while (void* key = peek_Q(&obj_Q, &cursor, PEEK_NEXT)) log_data(static_cast<obj_t*>(key));
}

}  // namespace

int init_agent(int argc, char** argv) {
  fixture_path = torvex::root_path("/opt/torvex/zagtestd.fixture");
  trigger_path = torvex::root_path("/opt/torvex/zagtestd.trap");
  if (parse_agent_options(argc, argv, "d:T:w:a:", agent_letter) != 0) return -1;
  if (load_fixture() != 0) return -1;
  agentlog_fprintf(fout, "%s: started, package %s, poll %u s\n", agent, current_package().word,
                   poll_time);
  return 0;
}

int get_data() {
  if (poll_millis > 0) busy_poll();
  write_all();
  fire_triggers();
  return 0;
}

int cleanup_agent() {
  delete_obj(&obj_Q, nullptr, 0);
  const std::string dir =
      torvex::root_path(current_package().registry_root) + "/" + kAgentDir;
  remove_all_dir(dir.c_str());
  agentlog_fprintf(fout, "%s: stopped\n", agent);
  return 0;
}
