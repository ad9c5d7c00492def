// The replay driver: runs a fuzz target as an ordinary program, without
// libFuzzer, so that the sanitizer build (g++) runs every target over its seed
// corpus and a fixed series of mutations of it (scripts/fuzz.sh --short).
//
//   <target> [-runs=N] [-max_total_time=S] [-max_len=N] [-seed=N]
//            [-timeout=S] [-rss_limit_mb=N] [-artifact_prefix=P] FILE|DIR...
//
// Every file named, and every file under a directory named, is run once (cut
// to -max_len bytes; the default is the longest input, at least 4096). Then,
// while fewer than -runs runs in all were made and -max_total_time seconds
// (0: no bound) have not passed, a seed is taken, changed by one to five
// mutations (bit flips, interesting values, inserted, erased or duplicated
// ranges, numbers in text, truncation, splicing with another seed) and run.
// The mutations come from a pseudo-random series fixed by -seed (default 1),
// so the same command line runs the same inputs. The last line says how many
// runs were made ("replay: N runs ..."); the exit status is 0.
//
// On a fault the input being run is written to P<kind>-<hash> (P defaults to
// the working directory; kind is crash, timeout or oom) before the sanitizer
// or abort() ends the process: `<target> <that file>` runs it again. A run
// longer than -timeout seconds (default 1200; 0: none) or a peak memory use
// past -rss_limit_mb (default 2048; 0: none) is a fault too, as is exit()
// called from a run. A leak is reported at exit, for no single input.
// LLVMFuzzerInitialize is called first when the target has one.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
// The sanitizer runtime's hook for its reports (absent in a build without one).
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

// An undefined-behaviour report ends in abort() rather than a plain exit, so
// that the input is kept (the runtime calls no death callback of ours then).
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1"; }

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- The input being run, as the fault paths see it. ----
// Set before a run and cleared after it; read from a signal handler or the
// sanitizer's death callback (async-signal-safe code only) and from the
// watchdog thread (under g_run_mutex, which the main thread takes to clear).
std::atomic<const std::uint8_t*> g_data{nullptr};
std::atomic<std::size_t> g_size{0};
std::atomic<std::int64_t> g_run_start_ms{0};
std::atomic<bool> g_kept{false};
std::mutex g_run_mutex;
char g_prefix[4096];

// The driver's own messages go to descriptor 2 itself: a target may point
// its stderr stream elsewhere to keep its own messages out.
void say(const char* text) {
  const std::size_t n = std::strlen(text);
  if (write(STDERR_FILENO, text, n) < 0) {
  }
}

// Writes the input being run to <prefix><kind>-<hash>, once; nothing when no
// run is under way (a leak found at exit belongs to no single input).
void keep_input(const char* kind) {
  const std::uint8_t* data = g_data.load();
  if (data == nullptr || g_kept.exchange(true)) return;
  const std::size_t size = g_size.load();
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  char path[sizeof g_prefix + 64];
  std::size_t n = 0;
  for (const char* p : {static_cast<const char*>(g_prefix), kind, "-"})
    for (; *p != '\0'; ++p) path[n++] = *p;
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(hash >> shift) & 15];
  path[n] = '\0';
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::size_t done = 0;
  while (fd >= 0 && done < size) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (fd >= 0) close(fd);
  say(fd >= 0 && done == size ? "replay: the input is kept in " : "replay: could not keep the input in ");
  say(path);
  say("\n");
}

void on_death() { keep_input("crash"); }

void on_abort(int) {
  keep_input("crash");
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

void on_exit_during_run() {
  if (g_data.load() == nullptr) return;
  say("replay: the target called exit() during a run\n");
  keep_input("crash");
  _exit(1);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Once a second: a run past the timeout or a peak memory use past the limit
// keeps the input and ends the process.
void watchdog(unsigned timeout_s, unsigned rss_limit_mb) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::mutex> lock(g_run_mutex);
    if (g_data.load() == nullptr) continue;
    const std::int64_t ran_ms = now_ms() - g_run_start_ms.load();
    if (timeout_s != 0 && ran_ms > std::int64_t{timeout_s} * 1000) {
      dprintf(STDERR_FILENO, "replay: a run has gone on for %lld s (timeout %u s)\n",
              static_cast<long long>(ran_ms / 1000), timeout_s);
      keep_input("timeout");
      _exit(1);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long peak_mb = usage.ru_maxrss / 1024;
    if (rss_limit_mb != 0 && peak_mb > static_cast<long>(rss_limit_mb)) {
      dprintf(STDERR_FILENO, "replay: memory use %ld MB past the limit of %u MB\n", peak_mb, rss_limit_mb);
      keep_input("oom");
      _exit(1);
    }
  }
}

// One run, on a heap copy of exactly the input's size (a read past its end is
// a fault the sanitizer sees).
void run_one(const Bytes& input) {
  const std::size_t size = input.size();
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
  std::copy(input.begin(), input.end(), copy.get());
  {
    std::lock_guard<std::mutex> lock(g_run_mutex);
    g_size.store(size);
    g_run_start_ms.store(now_ms());
    g_data.store(copy.get());
  }
  LLVMFuzzerTestOneInput(copy.get(), size);
  std::lock_guard<std::mutex> lock(g_run_mutex);
  g_data.store(nullptr);
}

// ---- Mutations. ----
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

constexpr std::uint8_t kInteresting8[] = {0x00, 0x01, 0x10, 0x20, 0x40, 0x64, 0x7f, 0x80, 0xff};
constexpr std::uint16_t kInteresting16[] = {0x0000, 0x0080, 0x00ff, 0x0100, 0x0200, 0x03e8,
                                            0x0400, 0x1000, 0x7fff, 0x8000, 0xff7f, 0xffff};
constexpr std::uint32_t kInteresting32[] = {0x00000000, 0x00008000, 0x0000ffff, 0x00010000,
                                            0x05ffff05, 0x7fffffff, 0x80000000, 0xfa0000fa,
                                            0xffff7fff, 0xffffffff};
constexpr const char* kNumbers[] = {"0", "1", "-1", "127", "128", "255", "256", "65535", "65536",
                                    "2147483647", "2147483648", "4294967295", "4294967296",
                                    "-2147483649", "18446744073709551616", "99999999999999999999"};

// Writes `width` bytes of `value` at `pos` (little or big endian), as far as
// the input reaches.
void put_value(Bytes& d, std::size_t pos, std::uint32_t value, std::size_t width, bool big) {
  for (std::size_t i = 0; i < width && pos + i < d.size(); ++i) {
    const std::size_t shift = 8 * (big ? width - 1 - i : i);
    d[pos + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

void mutate_once(Bytes& d, const std::vector<Bytes>& seeds, std::size_t max_len, Rng& rng) {
  if (d.empty()) {  // nothing to change: grow it
    const std::size_t n = 1 + rng.below(std::min<std::size_t>(max_len, 16));
    for (std::size_t i = 0; i < n; ++i) d.push_back(static_cast<std::uint8_t>(rng.next()));
    return;
  }
  const std::size_t pos = rng.below(d.size());
  switch (rng.below(13)) {
    case 0:  // a bit flipped
      d[pos] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      break;
    case 1:  // a byte set to an interesting value
      d[pos] = kInteresting8[rng.below(std::size(kInteresting8))];
      break;
    case 2:  // two bytes
      put_value(d, pos, kInteresting16[rng.below(std::size(kInteresting16))], 2, rng.below(2) != 0);
      break;
    case 3:  // four bytes
      put_value(d, pos, kInteresting32[rng.below(std::size(kInteresting32))], 4, rng.below(2) != 0);
      break;
    case 4:  // a byte set to any value
      d[pos] = static_cast<std::uint8_t>(rng.next());
      break;
    case 5:  // a small number added to a byte
      d[pos] = static_cast<std::uint8_t>(d[pos] + 1 + rng.below(35) - (rng.below(2) != 0 ? 36 : 0));
      break;
    case 6: {  // a range of random or repeated bytes inserted
      const std::size_t n = 1 + rng.below(16);
      const bool repeat = rng.below(2) != 0;
      const auto fill = static_cast<std::uint8_t>(rng.next());
      Bytes more(n);
      for (auto& b : more) b = repeat ? fill : static_cast<std::uint8_t>(rng.next());
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(rng.below(d.size() + 1)), more.begin(), more.end());
      break;
    }
    case 7: {  // a range erased
      const std::size_t n = 1 + rng.below(std::min<std::size_t>(d.size() - pos, 16));
      d.erase(d.begin() + static_cast<std::ptrdiff_t>(pos), d.begin() + static_cast<std::ptrdiff_t>(pos + n));
      break;
    }
    case 8: {  // a range duplicated elsewhere (inserted) or copied over another
      const std::size_t n = 1 + rng.below(std::min<std::size_t>(d.size() - pos, 64));
      const Bytes part(d.begin() + static_cast<std::ptrdiff_t>(pos), d.begin() + static_cast<std::ptrdiff_t>(pos + n));
      const std::size_t to = rng.below(d.size() + 1);
      if (rng.below(2) != 0) {
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(to), part.begin(), part.end());
      } else {
        for (std::size_t i = 0; i < n && to + i < d.size(); ++i) d[to + i] = part[i];
      }
      break;
    }
    case 9:  // truncated
      d.resize(rng.below(d.size()));
      break;
    case 10: {  // a number in text replaced (the first digits at or after pos)
      std::size_t at = pos;
      while (at < d.size() && (d[at] < '0' || d[at] > '9')) ++at;
      if (at == d.size()) {
        d[pos] = static_cast<std::uint8_t>('0' + rng.below(10));
        break;
      }
      std::size_t end = at;
      while (end < d.size() && d[end] >= '0' && d[end] <= '9') ++end;
      const std::string n = kNumbers[rng.below(std::size(kNumbers))];
      d.erase(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(end));
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), n.begin(), n.end());
      break;
    }
    case 11: {  // spliced: this input's head, another seed's tail
      const Bytes& other = seeds[rng.below(seeds.size())];
      d.resize(pos);
      if (!other.empty()) {
        d.insert(d.end(), other.begin() + static_cast<std::ptrdiff_t>(rng.below(other.size())), other.end());
      }
      break;
    }
    default: {  // a piece of another seed inserted
      const Bytes& other = seeds[rng.below(seeds.size())];
      if (other.empty()) break;
      const std::size_t from = rng.below(other.size());
      const std::size_t n = 1 + rng.below(std::min<std::size_t>(other.size() - from, 64));
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(pos), other.begin() + static_cast<std::ptrdiff_t>(from),
               other.begin() + static_cast<std::ptrdiff_t>(from + n));
      break;
    }
  }
  if (d.size() > max_len) d.resize(max_len);
}

// ---- The command line. ----
struct Options {
  std::uint64_t runs = 0;  // 0: the inputs only
  std::uint64_t max_total_time = 0;
  std::size_t max_len = 0;  // 0: the longest input, at least 4096
  std::uint64_t seed = 1;
  unsigned timeout = 1200;
  unsigned rss_limit_mb = 2048;
  std::vector<std::string> paths;
};

[[noreturn]] void usage(const char* self, const char* why) {
  std::fprintf(stderr,
               "replay: %s\nusage: %s [-runs=N] [-max_total_time=S] [-max_len=N] [-seed=N] [-timeout=S]\n"
               "       [-rss_limit_mb=N] [-artifact_prefix=P] FILE|DIR...\n",
               why, self);
  std::exit(2);
}

// Made absolute: a target may change its working directory.
void set_prefix(const char* self, const std::string& value) {
  std::string prefix = value;
  if (prefix.empty() || prefix[0] != '/') {
    std::error_code ec;
    prefix = std::filesystem::current_path(ec).string() + "/" + prefix;
  }
  if (prefix.size() >= sizeof g_prefix) usage(self, "artifact prefix too long");
  std::memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);
}

Options parse(int argc, char** argv) {
  Options o;
  set_prefix(argv[0], "");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      o.paths.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) usage(argv[0], ("unknown option " + arg).c_str());
    const std::string name = arg.substr(1, eq - 1);
    const std::string value = arg.substr(eq + 1);
    if (name == "artifact_prefix") {
      set_prefix(argv[0], value);
      continue;
    }
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || value[0] == '-') usage(argv[0], ("not a number: " + arg).c_str());
    if (name == "runs") {
      o.runs = n;
    } else if (name == "max_total_time") {
      o.max_total_time = n;
    } else if (name == "max_len") {
      o.max_len = static_cast<std::size_t>(n);
    } else if (name == "seed") {
      o.seed = n;
    } else if (name == "timeout" && n <= 1000000) {
      o.timeout = static_cast<unsigned>(n);
    } else if (name == "rss_limit_mb" && n <= 1000000000) {
      o.rss_limit_mb = static_cast<unsigned>(n);
    } else {
      usage(argv[0], ("unknown option " + arg).c_str());
    }
  }
  if (o.paths.empty()) usage(argv[0], "no input file or directory");
  return o;
}

bool read_file(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The files named and those under the directories named (in name order).
std::vector<Bytes> read_inputs(const Options& o) {
  std::vector<Bytes> inputs;
  for (const std::string& named : o.paths) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(named, ec)) {
      for (auto it = std::filesystem::recursive_directory_iterator(named, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(named);
    }
    if (ec) {
      std::fprintf(stderr, "replay: cannot read %s: %s\n", named.c_str(), ec.message().c_str());
      std::exit(1);
    }
    for (const auto& file : files) {
      inputs.emplace_back();
      if (!read_file(file, inputs.back())) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        std::exit(1);
      }
    }
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::vector<Bytes> seeds = read_inputs(o);
  if (o.max_len == 0) {
    o.max_len = 4096;
    for (const Bytes& s : seeds) o.max_len = std::max(o.max_len, s.size());
  }
  for (Bytes& s : seeds) {
    if (s.size() > o.max_len) s.resize(o.max_len);
  }

  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(on_death);
  signal(SIGABRT, on_abort);
  std::atexit(on_exit_during_run);
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  // After the target's start (which may need to be the only thread).
  std::thread(watchdog, o.timeout, o.rss_limit_mb).detach();

  const auto start = Clock::now();
  std::uint64_t runs = 0;
  for (const Bytes& s : seeds) {
    run_one(s);
    ++runs;
  }
  const std::uint64_t from_inputs = runs;
  if (seeds.empty()) seeds.emplace_back();  // mutations then start from nothing
  Rng rng{o.seed};
  Bytes input;
  const auto deadline = start + std::chrono::seconds(o.max_total_time);
  while (runs < o.runs && (o.max_total_time == 0 || Clock::now() < deadline)) {
    input = seeds[rng.below(seeds.size())];
    for (std::size_t k = 1 + rng.below(5); k > 0; --k) mutate_once(input, seeds, o.max_len, rng);
    run_one(input);
    ++runs;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  dprintf(STDERR_FILENO, "replay: %llu runs (%llu inputs, %llu mutated) in %.1f s\n",
          static_cast<unsigned long long>(runs), static_cast<unsigned long long>(from_inputs),
          static_cast<unsigned long long>(runs - from_inputs), seconds);
  return 0;
}
