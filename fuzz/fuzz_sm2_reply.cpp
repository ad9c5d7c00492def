// Board replies as the management-board agent decodes them: every board
// transaction of the agent (status, write-backs, server information,
// communication parameters, SNMP configuration, security switch, driver
// information, reset) is answered by a fake transaction from the input, which
// may claim any reply length, return any result and carry any bytes. The
// agent runs its clock setting, common and misc groups, three polls and the
// controller SETs over them.
//
// Input: byte 0 chooses the board (bits 0-1 class 0/3/4/5, bit 2 tvb); then
// one record per transaction: result byte (mod 3: 0 failed, 1 good, 2 error
// reply), u16 claimed reply length, u16 n, n reply bytes. When the input runs
// out, transactions fail.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "framework/lib.h"
#include "framework/obj.h"
#include "fuzz/fuzz_common.h"
#include "server/agents/zagsm2d/sm2_agent.h"

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  bool take(void* out, std::size_t k) {
    if (n - at < k) return false;
    std::memcpy(out, p + at, k);
    at += k;
    return true;
  }
};

FILE* g_null = nullptr;

// Every text item of the controller holds its zero inside the item.
void check_ctlr(const char* path) {
  obj_t* obj = get_obj(path);
  FUZZ_CHECK(obj != nullptr);
  FUZZ_CHECK(obj->item_count == zagsm2d::kCtlrItems && obj->data_size == zagsm2d::kCtlrSize);
  for (unsigned i = 0; i < obj->item_count; ++i) {
    const info_t& info = obj->info()[i];
    if (info.type == ITEM_STRING) FUZZ_CHECK(strnlen(info.value(), info.size) < info.size);
  }
  free_obj(obj);
}

void check_misc() {
  obj_t* obj = get_obj("krjb/misc");
  FUZZ_CHECK(obj != nullptr);
  std::int32_t condition;
  std::memcpy(&condition, obj->info()[2].value(), 4);
  FUZZ_CHECK(condition >= 1 && condition <= 4);
  free_obj(obj);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = torvex::fuzz::scratch_dir() + "/registry";
  mkdir(dir.c_str(), 0700);
  if (chdir(dir.c_str()) != 0) std::abort();
  g_null = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Input in{data, size, 1};
  static const int kClasses[4] = {0, 3, 4, 5};

  zagsm2d::Link link;
  link.board_class = kClasses[data[0] & 3];
  link.generation = (data[0] & 4) ? zagsm2d::kTvb : zagsm2d::kPzk;
  link.log = g_null;
  link.timing = zagsm2d::Timing{0, 0, 0, 0};

  Q_NODE* objects = nullptr;
  zagsm2d::Env env;
  env.trap = [](obj_t*, const int* items, int n, const char* text, int id) {
    FUZZ_CHECK(n == 0 || (items != nullptr && items[0] >= 0 && items[0] < zagsm2d::kCtlrItems));
    FUZZ_CHECK(std::strlen(text) < 256);
    FUZZ_CHECK(id >= 9003 && id <= 9010);
    return 0;
  };
  env.poll_time = [] { return 5u; };
  env.set_poll = [](unsigned s) { FUZZ_CHECK(s >= 1 && s <= 60); };
  env.command_line = [](const char* command, int) -> std::optional<std::string> {
    return std::string(command) == "hostname" ? "fuzz-host\n" : "5.0.0\n";
  };
  zagsm2d::Agent agent(link, &objects, env);
  agent.set_transact([&in](unsigned long, ioctl_arg_type* arg) {
    std::uint8_t result = 0;
    std::uint16_t claimed = 0, n = 0;
    if (!in.take(&result, 1) || !in.take(&claimed, 2) || !in.take(&n, 2)) return 0;
    if (arg == nullptr) return static_cast<int>(result % 3);
    const std::size_t room = arg->resp_cmd ? arg->resp_length : 0;
    const std::size_t k = n < room ? n : room;
    if (!in.take(arg->resp_cmd, k)) return 0;
    in.at += std::min<std::size_t>(n - k, in.n - in.at);
    arg->resp_length = claimed;
    return static_cast<int>(result % 3);
  });

  create_dir(zagsm2d::kRegistryDir, 1);
  agent.set_smif_time();
  if (agent.do_misc() == 1 && agent.do_common() == 1) {
    for (int poll = 0; poll < 3; ++poll) {
      agent.poll();
      if (obj_t* ctlr = find_obj(&objects, 0, "krjb/ctlr")) {
        check_ctlr("krjb/ctlr");
        check_misc();
        // Each writable item once, with a value from the input.
        if (poll == 1) {
          const int items[] = {zagsm2d::kBatteryEnabled, zagsm2d::kAlertStatus, zagsm2d::kPendingAlerts,
                               zagsm2d::kSystemId, zagsm2d::kAction, zagsm2d::kColdReboot};
          for (int item : items) {
            char value[16] = {};
            std::uint8_t len = 0;
            if (!in.take(&len, 1)) break;
            len %= sizeof value;
            if (!in.take(value, len)) break;
            info_t* info = ctlr->info() + item;
            if (agent.ctlr_set(SET_PHASE_CHECK, ctlr, info, value, len) == 0)
              agent.ctlr_set(SET_PHASE_APPLY, ctlr, info, value, len);
          }
          check_ctlr("krjb/ctlr");
        }
      }
    }
  }
  agent.cleanup();
  FUZZ_CHECK(objects == nullptr);
  return 0;
}
