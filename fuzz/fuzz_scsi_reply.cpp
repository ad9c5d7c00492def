// One answer of a SCSI device as the SCSI agent decodes it: INQUIRY (standard,
// serial number and vendor pages), READ CAPACITY, READ DEFECT DATA, MODE SENSE
// pages and LOG SENSE pages (parameter walk, values, counters, the
// failure-prediction, error-counter and vendor pages).
#include <string>

#include "fuzz/fuzz_common.h"
#include "storage/agents/zagscsid/scsi_decode.h"

using namespace zagscsid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes answer(data, size);
  const auto inq = decode_inquiry(answer, 7, 16, 4);
  FUZZ_CHECK(inq.vendor.size() <= 7 && inq.product.size() <= 16 && inq.revision.size() <= 4);
  FUZZ_CHECK(decode_serial(answer, 63).size() <= 16);
  if (const auto mib = decode_capacity(answer)) FUZZ_CHECK(*mib >= 0);
  if (const auto n = decode_defect_count(answer)) FUZZ_CHECK(*n >= -1 && *n <= 0xFFFF / 4);
  const int prefail = decode_prefail_support(answer);
  FUZZ_CHECK(prefail == 2 || prefail == 3);
  if (const auto n = decode_element_count(answer)) FUZZ_CHECK(*n >= 0 && *n <= 0xFFFF);

  for (int code = 0; code < 8; ++code) {
    if (const auto v = find_log_param(answer, static_cast<std::uint8_t>(code))) {
      // The value lies inside the answer.
      FUZZ_CHECK(v->data() >= answer.data() && v->data() + v->size() <= answer.data() + answer.size());
    }
    log_param_value(answer, static_cast<std::uint8_t>(code));
    log_param_counter(answer, static_cast<std::uint8_t>(code));
  }
  const auto p = decode_failure_prediction(answer);
  FUZZ_CHECK(p.code >= 0 && p.code <= 4);
  DiskCounters d{};
  decode_disk_write_errors(answer, d);
  decode_disk_read_errors(answer, d);
  TapeCounters t{};
  decode_tape_write_errors(answer, t);
  decode_tape_read_errors(answer, t);
  const auto v = vendor_param(answer, 1);
  const auto tape = decode_tape_status(v[0]);
  FUZZ_CHECK(tape.condition == 2 || tape.condition == 3);
  const auto lib = decode_library_status(v[0], v[1], v[2]);
  FUZZ_CHECK(lib.state >= 1 && lib.state <= 4 && lib.door >= 2 && lib.door <= 4);
  return 0;
}
