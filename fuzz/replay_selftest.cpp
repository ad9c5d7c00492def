// A toy fuzz target for the replay driver's own test (replay_test.sh): the
// first four bytes pick what it does (a word no mutation of another seed
// makes), and the faults wait for a fifth byte of 0xff, which only a mutation
// of the seeds (none has one) can bring.
//   NONE  nothing; checks the input keeps within -max_len=64
//   ASAN  reads one byte past the input (the address sanitizer's report)
//   UBSN  a signed overflow (the undefined-behaviour sanitizer's report)
//   ABRT  abort()
//   HANG  never returns (the timeout)
//   EXIT  exit() in the middle of a run
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::string_view word(reinterpret_cast<const char*>(data), 4);
  const bool armed = size >= 5 && data[4] == 0xff;
  volatile int sink = 0;
  if (word == "NONE") {
    FUZZ_CHECK(size <= 64);
    for (std::size_t i = 0; i < size; ++i) sink = sink + data[i];
  } else if (word == "ASAN" && armed) {
    sink = data[size];
  } else if (word == "UBSN" && armed) {
    sink = INT_MAX - 1 + static_cast<int>(data[4]);
  } else if (word == "ABRT" && armed) {
    std::abort();
  } else if (word == "HANG") {
    for (;;) pause();
  } else if (word == "EXIT") {
    std::exit(0);
  }
  return 0;
}
