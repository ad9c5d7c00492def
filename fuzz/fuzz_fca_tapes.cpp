// The fibre-channel array agent's tape decoders over what a drive answers:
// the input split into log pages 2, 3 and 3Eh and inquiry data (standard, the
// maker's page CCh, serial page 80h, the controller's drive data), each in a
// block of exactly the size received, and a library's element status. The
// texts stay inside their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "storage/agents/zagfcad/fca_tapes.h"

namespace {

// The next piece: a length byte (scaled to the piece's kind), then its bytes.
std::vector<uint8_t> piece(const uint8_t*& data, std::size_t& size, std::size_t most) {
  if (size == 0) return {};
  const std::size_t want = (static_cast<std::size_t>(data[0]) * most) / 255;
  ++data, --size;
  const std::size_t n = want < size ? want : size;
  std::vector<uint8_t> p(data, data + n);
  data += n, size -= n;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<uint8_t> p2 = piece(data, size, 1024), p3 = piece(data, size, 1024), p3e = piece(data, size, 1024);
  FC_LL_TAPE_DRIVE d;
  AssignCountersForPage2and3(&d, p2.data(), static_cast<uint32_t>(p2.size()), p3.data(),
                             static_cast<uint32_t>(p3.size()));
  AssignCleaningFromPage3E(&d, p3e.data(), static_cast<uint32_t>(p3e.size()));
  int32_t v = 0;
  for (uint16_t code : {0, 1, 2, 3, 5, 6, 0x1000, 0xFFFF}) getParmVal(p2.data(), code, &v, static_cast<uint32_t>(p2.size()));
  if (FcTapeCondition(d.TapeDriveReg) > 4) std::abort();

  // Inquiry data arrive in full-size blocks (the reader asks 96, 68 and 512 bytes).
  std::vector<uint8_t> inquiry = piece(data, size, 96), cc = piece(data, size, 96), serial = piece(data, size, 68),
                       id = piece(data, size, 512);
  inquiry.resize(96), cc.resize(96), id.resize(512);
  const uint32_t serial_bytes = static_cast<uint32_t>(serial.size());
  serial.resize(68);
  FcTapeIdentity(&d.TapeDriveReg, inquiry.data(), cc[0] & 1 ? cc.data() : nullptr);
  FcTapeSerial(&d.TapeDriveReg, serial.data(), serial_bytes);
  FcTapeBaySpeed(&d.TapeDriveReg, id.data());
  const VQX_FC_TAPE_DRIVE& r = d.TapeDriveReg;
  if (strnlen(r.driveSerialNumber, sizeof r.driveSerialNumber) > 64 ||
      strnlen(r.driveModel, sizeof r.driveModel) >= sizeof r.driveModel || std::strlen(r.driveFWRev) > 4)
    std::abort();

  // A library's element status (in a block of the size received) and its pages.
  const std::vector<uint8_t> es = piece(data, size, sizeof(ELEMENT_STATUS));
  bool too_many = false;
  const std::vector<std::string> serials = FcElementSerials(es.data(), static_cast<uint32_t>(es.size()), &too_many);
  if (serials.size() > 16 || (too_many && !serials.empty())) std::abort();
  for (const std::string& s : serials)
    if (s.size() > 20) std::abort();
  FC_LL_TAPE_LIBRARY lib;
  AssignLibraryStatusFromPage3E(&lib, p3e.data(), static_cast<uint32_t>(p3e.size()));
  AssignLibraryStatsFromPage37(&lib, p2.data(), static_cast<uint32_t>(p2.size()));
  if (FcLibraryCondition(lib.LibraryReg) > 4) std::abort();
  return 0;
}
