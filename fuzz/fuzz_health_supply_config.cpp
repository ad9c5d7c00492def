// An intelligent power supply's 256-byte configuration memory as the supply
// hands it over (short input: the rest reads 0xFF), walked and parsed; when a
// configuration record was parsed, the reading conversions run over it with
// raw readings from the input. Every table must lie inside the image.
#include <cstdlib>
#include <cstring>

#include "driver/common/lunv.h"

using namespace vqxasm::lunv;

namespace {
void inside(int at, std::size_t size) {
  if (at < 0 || static_cast<std::size_t>(at) + size > vqxlunv::kMemorySize) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
  Image m;
  m.fill(0xFF);
  std::memcpy(m.data(), p, n < m.size() ? n : m.size());
  const Walk w = walk(m);
  if (w.ident >= 0) inside(w.ident, vqxlunv::kIdentSize);
  if (w.kind14 >= 0) inside(w.kind14, 3);
  if (w.status != 0) return 0;
  const Config& c = w.config;
  if (!c.complete()) std::abort();
  inside(c.header, vqxlunv::kConfigHeader);
  inside(c.lines, 1 + 4u * m[c.lines]);
  inside(c.outputs, 1 + vqxlunv::kOutputDesc * m[c.outputs]);
  inside(c.temps, 1 + vqxlunv::kTempDesc * m[c.temps]);
  inside(c.fans, 1 + vqxlunv::kFanDesc * m[c.fans]);
  inside(c.calibration, 4);
  if (m[c.lines] > 4 || m[c.outputs] > 4 || m[c.temps] > 4 || m[c.fans] > 2) std::abort();
  const std::uint8_t* raw = n > 256 ? p + 256 : p;
  const std::size_t left = n > 256 ? n - 256 : n;
  std::uint8_t r[20] = {};
  std::memcpy(r, raw, left < sizeof r ? left : sizeof r);
  for (unsigned j = 0; j < m[c.outputs]; ++j) {
    (void)output(m, c, j);
    (void)output_mv(m, c, j, r[j]);
  }
  for (unsigned j = 0; j < m[c.temps]; ++j) (void)temperature(m, c, j, r[4 + j]);
  if (auto line = line_mv(m, c, r + 8, (r[19] & 1) != 0)) (void)capacity_w(m, c, *line);
  CurrentFlags flags;
  flags.bad_calibration = (r[19] & 2) != 0;
  flags.lucent = (r[19] & 4) != 0;
  (void)currents(m, c, r, r + 4, r + 11, flags);
  correct_part_number(m, c);
  (void)part_number_text(m, c);
  return 0;
}
