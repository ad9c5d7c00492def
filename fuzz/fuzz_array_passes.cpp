// Refresh passes of the drive-array agent against controllers that answer
// every request from the fuzz input (see fuzz/array_replies.h): identify
// replies with any counts, maps and slots, logical-drive and spare states,
// performance and accelerator data, failing commands and drivers.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "framework/lib.h"
#include "framework/obj.h"
#include "fuzz/array_replies.h"
#include "fuzz/fuzz_common.h"
#include "storage/agents/zagarrayd/array_agent.h"

namespace {

class FuzzIo : public zagarrayd::Io {
 public:
  FuzzIo(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {
    flags_ = n_ > 0 ? p_[pos_++] : 0;
  }
  int open_node(const std::string& path) override {
    int c = -1;
    if (std::sscanf(path.c_str(), "/dev/qdx/c%dd0", &c) == 1) return c < ((flags_ >> 2) & 3) ? 100 + c : -1;
    if (std::sscanf(path.c_str(), "/dev/kdxis/c%dd0", &c) == 1) return c < ((flags_ >> 4) & 3) ? 200 + c : -1;
    return -1;
  }
  int ioctl(int, unsigned long request, void* arg) override {
    const torvex::fuzz::ReplyArea area = torvex::fuzz::array_reply_area(request, arg);
    if (pos_ >= n_) return -1;
    const std::uint8_t status = p_[pos_++];
    const int patches = pos_ < n_ ? p_[pos_++] : 0;
    if (area.data != nullptr) std::memset(area.data, 0, area.size);
    for (int i = 0; i < patches && pos_ + 3 <= n_; ++i, pos_ += 3) {
      const std::size_t off = static_cast<std::size_t>(p_[pos_] | p_[pos_ + 1] << 8);
      if (area.data != nullptr && area.size > 0) area.data[off % area.size] = p_[pos_ + 2];
    }
    torvex::fuzz::array_set_command_failed(request, arg, status & 1);
    return (status & 2) ? -1 : 0;
  }
  bool driver_loaded(const char* name) override {
    return std::string(name) == "vqxarray" ? (flags_ & 1) : std::string(name) == "kdxis" ? (flags_ & 2) : false;
  }
  int bios_slot(int, int) override { return pos_ < n_ ? p_[pos_++] : 255; }
  std::optional<std::string> read_vqxpci() override {
    if (!(flags_ & 0x40)) return std::nullopt;
    return std::string("(\nBus\n 0\t 5\t 0\t61\tdeb8 2\n 0\t 6\t 0\t62\tdeb813\n)\n");
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_, pos_ = 0;
  std::uint8_t flags_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The agent writes its objects relative to the registry root of a private
  // system root.
  setenv("TORVEX_ROOT", torvex::fuzz::scratch_dir().c_str(), 1);
  create_dir(registry_root_path(), 1);
  if (chdir(registry_root_path()) != 0) std::abort();
  // The agent's messages would drown the fuzzer's own: its streams go to
  // /dev/null, while the fuzzer and the sanitizers keep descriptor 2.
  FILE* null = std::fopen("/dev/null", "w");
  if (null == nullptr) std::abort();
  stderr = null;
  stdout = null;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzIo io(data, size);
  Q_NODE* objects = nullptr;
  int traps = 0;
  {
    zagarrayd::ArrayAgent agent(io, &objects, [&](obj_t* obj, const int* items, int n, const char* text, int id) {
      FUZZ_CHECK(obj != nullptr && text != nullptr && n > 0 && id >= 3008);
      for (int i = 0; i < n; ++i) FUZZ_CHECK(items[i] >= 0 && static_cast<unsigned>(items[i]) < obj->item_count);
      ++traps;
      return 0;
    });
    for (int pass = 0; pass < 6; ++pass) {
      const int r = agent.do_qdx();
      FUZZ_CHECK(r == 0 || r == 1 || r == 2);
      if (r != 0) break;
      const int m = agent.do_misc();
      FUZZ_CHECK(m == 0 || m == 1);
    }
  }
  // Every object the agent wrote reads back whole.
  for (Q_NODE* cursor = objects; cursor != nullptr;) {
    auto* o = static_cast<obj_t*>(peek_Q(&objects, &cursor, PEEK_NEXT));
    if (access(o->path, F_OK) != 0) continue;
    obj_t* back = get_obj(o->path);
    FUZZ_CHECK(back != nullptr && back->nbytes == o->nbytes);
    free_obj(back);
  }
  delete_obj(&objects, nullptr, 0);
  return 0;
}
