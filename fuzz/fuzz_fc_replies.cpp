// The fibre-channel plug-in reading what an adapter driver and the array
// controllers behind it answer: a stand-in driver node, served in this
// process, answers every query and pass-through with the next piece of the
// input (driver status, data, sense), and the plug-in runs its detection walk
// and every information and pass-through request over it. Own IPC namespace
// (the adapter database's semaphore).
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "InfoMgr/HWModules/FC/QLogic/plugin.h"
#include "InfoMgr/HWModules/FC/QLogic/vqxfc.h"
#include "fuzz/fuzz_common.h"
#include "platform/devseam/devserve.h"
#include "platform/fc/ql_ioctl.h"

namespace {

std::mutex g_mu;
std::vector<std::uint8_t> g_script;
std::size_t g_at = 0;

// Past the end it yields 0 instead of failing, so an answer begun on the last input byte is
// completed with zeros. Callers hold g_mu.
std::uint8_t Next() { return g_at < g_script.size() ? g_script[g_at++] : 0; }
bool Left() { return g_at < g_script.size(); }

class StandIn : public torvex::devserve::NodeHandler {
 public:
  long ioctl(torvex::devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    qlfc::EXT_IOCTL ext;
    if (f.get_user(ext, arg) != 0) return -EFAULT;
    std::lock_guard<std::mutex> g(g_mu);
    ext.Status = 0;
    if (cmd == qlfc::EXT_CC_STARTIOCTL) {
      ext.Instance = 1;
    } else if (cmd == qlfc::EXT_CC_SETINSTANCE) {
      ext.HbaSelect = 2;
    } else if (!Left()) {
      // With the script spent, every further query fails in the driver status while the ioctl
      // itself still returns 0. The two commands above are answered without using up input.
      ext.Status = qlfc::EXT_STATUS_ERR;
      ext.ResponseLen = 0;
    } else {
      // The remainder keeps the status within 0 to 16, so 0 turns up often enough for the plug-in
      // to go on and parse the data.
      ext.Status = Next() % 17;
      ext.DetailStatus = Next();
      std::size_t n = Next() | Next() << 8;
      // The length is cut to the room the caller announced: a claim of 512 against a ResponseLen
      // of 96 copies 96 bytes and reports 96.
      n = std::min<std::size_t>({n, ext.ResponseLen, 65536});
      std::vector<std::uint8_t> data(n);
      for (auto& b : data) b = Next();
      if (n != 0 && f.copy_to_user(ext.ResponseAdr, data.data(), n) != 0) return -EFAULT;
      ext.ResponseLen = static_cast<std::uint32_t>(n);
      // Sense data travels back in the request structure, not the response buffer, so the request
      // is read, altered and written back in place.
      if (cmd == qlfc::EXT_CC_SEND_FCP_PASSTHRU) {
        qlfc::EXT_FC_SCSI_PASSTHRU pass;
        if (f.get_user(pass, ext.RequestAdr) != 0) return -EFAULT;
        pass.SenseLength = static_cast<std::uint16_t>(Next() | Next() << 8);  // may claim more than it holds
        for (auto& b : pass.SenseData) b = Next();
        if (f.put_user(ext.RequestAdr, pass) != 0) return -EFAULT;
      }
    }
    return f.put_user(arg, ext) == 0 ? 0 : -EFAULT;
  }
};

torvex::devserve::NodeServer* g_server = nullptr;

int Send(IM_WORD code, IM_DEVICEPATH path, void* buffer, IM_DWORD length) {
  IM_REQUEST r{};
  r.stDevPath = path;
  r.stCmdBuf.wCommand = code;
  r.stCmdBuf.pBuffer = buffer;
  r.stCmdBuf.dwBufferLength = length;
  return IM_service_request(&r);
}

// Sends the first 10 bytes of cdb with room for 512 data and 40 sense bytes.
int PassThrough(IM_WORD code, const IM_DEVICEPATH& path, IM_BYTE flag) {
  IM_BYTE cdb[16] = {0x26, 0, 0, 0, 0, 0, 0x11, 0, 0, 0};
  std::vector<IM_BYTE> data(512);
  IM_SCSI_RETURN_DATA ret{};
  ret.pBuf = data.data();
  ret.wBufferLength = 512;
  ret.wSenseInfoLength = 40;
  IM_ADDL_DATA addl{};
  addl.bReadWriteFlag = flag;
  IM_PASSTHRU_BUF buf{cdb, 10, &ret, sizeof ret, &addl, sizeof addl};
  const int r = Send(code, path, &buf, sizeof buf);
  // Both lengths are read again after the call: they may shrink but not exceed the room given,
  // whatever sense length the driver claimed.
  FUZZ_CHECK(ret.wSenseInfoLength <= 40 && ret.wBufferLength <= 512);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The new namespace applies to the calling thread and to threads it creates later, so this comes
  // before the server starts.
  if (unshare(CLONE_NEWIPC) != 0) {
    std::perror("fuzz_fc_replies: unshare(CLONE_NEWIPC) (needs root)");
    std::abort();
  }
  const std::string root = torvex::fuzz::scratch_dir() + "/root";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/tmp").c_str(), 01777);
  setenv("TORVEX_ROOT", root.c_str(), 1);
  g_server = new torvex::devserve::NodeServer;
  g_server->add_node("/proc/scsi/qla2300/HbaApiNode", std::make_shared<StandIn>());
  g_server->start();
  return 0;
}

// All requests draw on one script in turn, so adding or reordering one changes what saved inputs
// mean for those after it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_script.assign(data, data + size);
    g_at = 0;
  }
  VQXFC_FreeLibrary();
  std::uint8_t reply[512];
  IM_DEVICEPATH p{};
  Send(IM_CMD_DETECT_HOST_CONTROLLER, p, reply, sizeof(IM_HC_DETAILS));
  for (IM_DWORD i = 0; i < 3; ++i) {
    p.dwRemoteCtlrIndex = i;
    Send(IM_CMD_DETECT_REMOTE_CONTROLLER, p, reply, sizeof(IM_RC_DETAILS));
  }
  // The loop left the index at 2; the requests below go to controller 0.
  p.dwRemoteCtlrIndex = 0;
  Send(IM_CMD_DETECT_REMOTE_CONTROLLER, p, reply, sizeof(IM_RC_DETAILS));
  Send(IM_CMD_DETECT_CHASSIS, p, reply, sizeof(IM_CH_DETAILS));
  for (IM_DWORD i = 0; i < 4; ++i) {
    p.dwPhyDrvIndex = i;
    Send(IM_CMD_DETECT_PHYSICAL_DRIVE, p, reply, sizeof(IM_PHY_DRV_DETAILS));
  }
  for (IM_DWORD i = 0; i < 3; ++i) {
    p.dwLogDrvIndex = i;
    Send(IM_CMD_DETECT_LOGICAL_DRIVE, p, reply, sizeof(IM_LOG_DRV_DETAILS));
  }
  // These requests inherit the last loop values: physical drive 3 and logical drive 2.
  for (IM_WORD code : {IM_CMD_GET_HOST_DEVICE_INFO, IM_CMD_GET_HOST_FIBRE_INFO, IM_CMD_GET_REMOTE_FIBRE_INFO,
                       IM_CMD_GET_PRESENCE, IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS, IM_CMD_GET_LOGICAL_DRIVE_ADDRESS,
                       IM_CMD_GET_REMOTE_DEVICE_INFO}) {
    // Clears what earlier requests left, so a request that writes nothing still passes the check
    // on byte 83, the last of the 84 asked for.
    std::memset(reply, 0, sizeof reply);
    Send(code, p, reply, 84);
    if (code == IM_CMD_GET_HOST_DEVICE_INFO) FUZZ_CHECK(reply[20 + 63] == 0);  // serial text ends inside
  }
  PassThrough(IM_CMD_REMOTE_BMIC_PASSTHRU, p, 1);
  PassThrough(IM_CMD_REMOTE_SCSI_PASSTHRU, p, 2);
  PassThrough(IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU, p, 1);
  PassThrough(IM_CMD_LOGICAL_DRIVE_SCSI_PASSTHRU, p, 1);
  qlsdm::VQXFC_ADAPTERATTRIBUTES a;
  // The structure is not initialised, so its texts are examined only on success; strnlen returning
  // the full field size would mean no terminator.
  if (VQXFC_GetAdapterAttributes(qlsdm::GetAdapterHandle(0), &a) == 0) {
    FUZZ_CHECK(strnlen(a.Model, sizeof a.Model) < sizeof a.Model);
    FUZZ_CHECK(strnlen(a.DriverVersion, sizeof a.DriverVersion) < sizeof a.DriverVersion);
  }
  return 0;
}
