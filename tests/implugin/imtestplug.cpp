// Test plug-in of the information manager. One source, built under several
// names (imtestplug_a.so, imtestplug_b.so, ...); each copy reads the topology
// file named after its own file, $TORVEX_IMTEST_DIR/<name>.topo (re-read at
// every request, so a test may change it between calls; <name> is the file
// name up to its first dot), and appends one line
// per request to $TORVEX_IMTEST_DIR/<name>.log:
//
//   <code> <hc>/<rc>/<rd>/<ch>/<pd>/<ld>[ pt=<hex>][ cdb=<hex> rw=<flag> len=<n> sense=<n>][ data=<hex>]
//
// with the path's index fields as the plug-in receives them (host-controller
// index relative to this plug-in), the parent type of a disk detection, and
// for a pass-through the command block, read/write flag, data and sense
// lengths (and the first 16 bytes written).
//
// It answers like the fibre-channel adapter plug-in: an all-zero reply and 0
// past the last device, a scan cursor over one adapter's remote controllers
// (index 0 restarts it), 0x80000007 for a request (other than 1) naming no
// adapter; and it serves the host-array requests (27, 29, 12, 30, disks
// directly under a host controller).
//
// Topology lines (values: numbers in C notation, names without blanks,
// world-wide names as 8 hex bytes with or without colons, LUN addresses as 8
// hex bytes):
//   hc id= slot= func= node= obj= lun= vendor= device= class= subsys= serial= wwnn= wwpn= addr= absent=1
//   rc wwn= obj= node= addr= type= vendor= product= absent=1 endless=1
//                                                                fibre-channel remote controller of the last hc
//                                                                (endless: answered at every index, for ever)
//   rd serial= lun= obj= type= vendor= product= absent=1          host-array remote device of the last hc
//   ch serial=                                                   chassis of the last rc
//   pd serial= bus= id= lun= ctlrlun= [direct]                   disk of the last rc/rd (direct: of the hc)
//   ld volume= ctlrlun= vollun= access= state= [direct]          logical drive, likewise
//   version so= drv=                                             the IM_VER_INFO of every device
//   fail req= [hc= rc= rd= ch= pd= ld=] status=                  answer `status` to that request
// Any device line may add scsi= (device status of a pass-through), sense=
// (sense bytes reported; at most 40 are written), moved= (data bytes
// reported; never more than given are written) and data= (text read back).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "InfoMgr/implugin.h"

namespace {

// What the three device kinds share. PassThrough takes a Common pointer, so a host, a remote or a
// disk can be its target without the function knowing which.
struct Common {
  int scsi = 0;
  long sense = 0;
  // Negative means "report the length the caller gave"; 0 is a real value and reports that no data
  // moved.
  long moved = -1;
  std::string data;
  // Read by the presence request alone. An absent device is still listed by the detection requests
  // and still answers the others.
  bool absent = false;
};

// One type for both drive kinds, told apart by the list that holds them. A physical drive is
// matched by serial, bus, id and lun, a logical one by volume.
struct Disk : Common {
  std::string serial;
  IM_BYTE bus = 0, id = 0, lun = 0;
  IM_BYTE ctlrlun[8]{}, vollun[8]{};
  IM_DWORD volume = 0;
  std::string access;
  IM_WORD state = 0;
};

// Holds both rc and rd lines. Whether serial is filled decides how FindRemote recognises the
// entry, so setting it on an rc line changes how that controller is matched.
struct Remote : Common {
  IM_BYTE wwn[8]{}, node[8]{}, lunaddr[8]{};
  IM_WORD obj = 0;
  IM_DWORD addr = 0;
  std::string serial, vendor, product;
  IM_WORD type = 0x0C;
  std::vector<std::string> chassis;
  std::vector<Disk> pds, lds;
  bool endless = false;
};

// pds and lds here are the disks directly under the adapter; those behind a remote live in that
// Remote.
struct Host : Common {
  IM_DWORD id = 0, cls = 0, subsys = 0, addr = 0;
  IM_WORD slot = 0, func = 0, node = 0, obj = 0, vendor = 0, device = 0;
  IM_BYTE lunaddr[8]{}, wwnn[8]{}, wwpn[8]{};
  std::string serial;
  std::vector<Remote> remotes;
  std::vector<Disk> pds, lds;
};

// A request pattern: a field left at -1 matches any value. A rule without status= answers 0 and
// leaves the reply buffer unwritten.
struct Fail {
  long req = -1, hc = -1, rc = -1, rd = -1, ch = -1, pd = -1, ld = -1;
  long status = 0;
};

// The position of a host in this list is the host-controller index of the requests, so the order
// of the hc lines matters.
struct Topology {
  std::vector<Host> hosts;
  std::vector<Fail> fails;
  IM_VER_INFO version{0x01005201, 0x01005200};
};

std::string g_name;  // this copy's file name without ".so"
// Position of the remote controller scan. Apart from the cached name it is the one thing kept
// between requests: the topology is read afresh each time, this is not. All adapters share it, so
// scans of two adapters must not be interleaved.
IM_DWORD g_cursor = 0;

// Finds the file this copy was loaded from by asking the dynamic linker which object holds
// IM_service_request. The result is cached, so the lookup is done once it has succeeded.
const std::string& Name() {
  if (g_name.empty()) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&IM_service_request), &info) != 0 && info.dli_fname != nullptr) {
      std::string f = info.dli_fname;
      // Loaded through the descriptor the information manager checked: the
      // file's own name is what the descriptor refers to.
      char target[4096];
      // readlink does not end its result with a null, so the length it returns is used below. With
      // any other path n stays -1 and f is kept as it is.
      const ssize_t n = f.rfind("/proc/self/fd/", 0) == 0 ? readlink(f.c_str(), target, sizeof target - 1) : -1;
      if (n > 0) f.assign(target, static_cast<std::size_t>(n));
      // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
      // string. "/t/imtestplug_a.so" ends as "imtestplug_a".
      f = f.substr(f.find_last_of('/') + 1);
      g_name = f.substr(0, f.find('.'));
    }
  }
  return g_name;
}

std::string FileOf(const char* suffix) {
  const char* dir = std::getenv("TORVEX_IMTEST_DIR");
  if (dir == nullptr) return "";
  return std::string(dir) + "/" + Name() + suffix;
}

// Base 0 lets the prefix choose the notation: "0x10" is 16, "010" is 8, "10" is 10. Text that is
// no number gives 0 rather than an error.
long Number(const std::string& v) { return std::strtol(v.c_str(), nullptr, 0); }

// Turns a name such as "50:01" into the bytes 0x50, 0x01. The other six are left alone, so the
// caller must have zeroed the array; digits past the eighth byte are ignored.
void Bytes8(const std::string& v, IM_BYTE out[8]) {
  std::string hex;
  for (char c : v) {
    if (c != ':') hex += c;
  }
  // The bound asks for both digits of a pair, so an odd digit at the end is dropped.
  for (int i = 0; i < 8 && 2 * i + 1 < static_cast<int>(hex.size()); ++i) {
    out[i] = static_cast<IM_BYTE>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
  }
}

// Returns true when the key was one of the shared ones, which tells the caller to skip its own
// keys. A name listed here therefore can't be given another meaning for one kind of device.
bool SetCommon(Common& c, const std::string& k, const std::string& v) {
  if (k == "scsi") c.scsi = static_cast<int>(Number(v));
  else if (k == "sense") c.sense = Number(v);
  else if (k == "moved") c.moved = Number(v);
  else if (k == "data") c.data = v;
  else if (k == "absent") c.absent = Number(v) != 0;
  else return false;
  return true;
}

// Builds the tree from the order of the lines: a device belongs to the last host or remote above
// it. Lines that have no parent yet, and unknown kinds, are skipped silently. A file that can't be
// opened gives a topology without hosts.
Topology Read() {
  Topology t;
  std::ifstream in(FileOf(".topo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, word;
    if (!(words >> kind) || kind[0] == '#') continue;
    std::vector<std::pair<std::string, std::string>> kv;
    bool direct = false;
    while (words >> word) {
      // The split is at the first "=", so a value may itself contain one. A bare word other than
      // "direct" is ignored.
      const auto eq = word.find('=');
      if (eq == std::string::npos) {
        direct = direct || word == "direct";
        continue;
      }
      kv.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    // Looked up again for each line because push_back may move the vectors' elements; a pointer
    // kept from an earlier line could dangle.
    Host* host = t.hosts.empty() ? nullptr : &t.hosts.back();
    // Null again after a new hc line, until that host gets its first rc or rd.
    Remote* remote = host == nullptr || host->remotes.empty() ? nullptr : &host->remotes.back();
    if (kind == "hc") {
      Host h;
      for (auto& [k, v] : kv) {
        if (SetCommon(h, k, v)) continue;
        if (k == "id") h.id = Number(v);
        else if (k == "slot") h.slot = Number(v);
        else if (k == "func") h.func = Number(v);
        else if (k == "node") h.node = Number(v);
        else if (k == "obj") h.obj = Number(v);
        else if (k == "lun") Bytes8(v, h.lunaddr);
        else if (k == "vendor") h.vendor = Number(v);
        else if (k == "device") h.device = Number(v);
        else if (k == "class") h.cls = Number(v);
        else if (k == "subsys") h.subsys = Number(v);
        else if (k == "serial") h.serial = v;
        else if (k == "wwnn") Bytes8(v, h.wwnn);
        else if (k == "wwpn") Bytes8(v, h.wwpn);
        else if (k == "addr") h.addr = Number(v);
      }
      // From here on this host is the parent of the lines that follow, until the next hc.
      t.hosts.push_back(h);
    } else if ((kind == "rc" || kind == "rd") && host != nullptr) {
      Remote r;
      for (auto& [k, v] : kv) {
        if (SetCommon(r, k, v)) continue;
        if (k == "wwn") Bytes8(v, r.wwn);
        else if (k == "node") Bytes8(v, r.node);
        else if (k == "obj") r.obj = Number(v);
        else if (k == "addr") r.addr = Number(v);
        else if (k == "serial") r.serial = v;
        else if (k == "lun") Bytes8(v, r.lunaddr);
        else if (k == "type") r.type = Number(v);
        else if (k == "vendor") r.vendor = v;
        else if (k == "product") r.product = v;
        else if (k == "endless") r.endless = Number(v) != 0;
      }
      host->remotes.push_back(r);
    } else if (kind == "ch" && remote != nullptr) {
      // Each serial= adds one chassis, so a ch line without it adds nothing.
      for (auto& [k, v] : kv) {
        if (k == "serial") remote->chassis.push_back(v);
      }
    } else if ((kind == "pd" || kind == "ld") && host != nullptr) {
      Disk d;
      for (auto& [k, v] : kv) {
        if (SetCommon(d, k, v)) continue;
        if (k == "serial") d.serial = v;
        else if (k == "bus") d.bus = Number(v);
        else if (k == "id") d.id = Number(v);
        else if (k == "lun") d.lun = Number(v);
        else if (k == "ctlrlun") Bytes8(v, d.ctlrlun);
        else if (k == "vollun") Bytes8(v, d.vollun);
        else if (k == "volume") d.volume = Number(v);
        else if (k == "access") d.access = v;
        else if (k == "state") d.state = Number(v);
      }
      // A disk goes to the host if it says "direct" or if the host has no remote yet. After an rc
      // or rd line, a disk meant for the host needs the word.
      auto& list = (direct || remote == nullptr) ? (kind == "pd" ? host->pds : host->lds)
                                                 : (kind == "pd" ? remote->pds : remote->lds);
      list.push_back(d);
    } else if (kind == "version") {
      for (auto& [k, v] : kv) {
        // A key that isn't given keeps its default; among several version lines the last value
        // counts.
        if (k == "so") t.version.dwSOVersion = Number(v);
        if (k == "drv") t.version.dwDrvInterfaceVersion = Number(v);
      }
    } else if (kind == "fail") {
      Fail f;
      for (auto& [k, v] : kv) {
        // Maps the key to the member to fill; an unknown key gives null and is ignored.
        long* field = k == "req" ? &f.req : k == "hc" ? &f.hc : k == "rc" ? &f.rc : k == "rd" ? &f.rd
                    : k == "ch"  ? &f.ch : k == "pd" ? &f.pd : k == "ld" ? &f.ld : k == "status" ? &f.status
                                                                                                 : nullptr;
        // strtoll, since a status such as 0x80000007 is above the largest signed 32-bit number.
        // The cast to int in Serve then keeps its low 32 bits.
        if (field != nullptr) *field = static_cast<long>(std::strtoll(v.c_str(), nullptr, 0));
      }
      t.fails.push_back(f);
    }
  }
  return t;
}

// With n of 0 the pointer is never read, which PassThrough relies on: an empty command block may
// come with a null pointer.
std::string Hex(const void* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const IM_BYTE*>(p)[i]);
    s += b;
  }
  return s;
}

// The file is opened and closed for each line, so a test can read the line as soon as the request
// has returned. A failure to open it is ignored and doesn't change the answer.
void Log(const std::string& line) {
  const std::string file = FileOf(".log");
  if (file.empty()) return;
  if (FILE* f = std::fopen(file.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool Zero(const IM_BYTE* b, std::size_t n) {
  return std::all_of(b, b + n, [](IM_BYTE c) { return c == 0; });
}

// Cuts text that is too long and adds neither terminator nor padding, so the target must be zeroed
// beforehand.
void Text(IM_BYTE* out, std::size_t n, const std::string& s) { std::memcpy(out, s.data(), std::min(n, s.size())); }

// Writes a reply record and says how the caller's length compares with it.
int Answer(IM_REQUEST* r, const void* record, std::size_t size) {
  // Never writes past the caller's buffer. For a record of 20 bytes, a buffer of 16 gets the first
  // 16 and the result 1; one of 24 gets all 20, keeps its last 4 bytes as they were, and the
  // result is 2.
  const std::size_t n = std::min<std::size_t>(r->stCmdBuf.dwBufferLength, size);
  std::memcpy(r->stCmdBuf.pBuffer, record, n);
  return r->stCmdBuf.dwBufferLength == size ? 0 : r->stCmdBuf.dwBufferLength < size ? 1 : 2;
}

// A detection reply past the last device.
int Nothing(IM_REQUEST* r) {
  // Clears the whole buffer, whatever its length, so nothing from an earlier reply is taken for a
  // device. The result is 0 even when the length doesn't fit the record.
  std::memset(r->stCmdBuf.pBuffer, 0, r->stCmdBuf.dwBufferLength);
  return 0;
}

// Finds the remote by the identity in the path, not by an index, and returns the first match. The
// pointer leads into the request's Topology and dies with it.
Remote* FindRemote(Host& h, const IM_DEVICEPATH& p) {
  for (Remote& r : h.remotes) {
    // An entry with a serial is compared by serial alone, over all 32 bytes with zero padding, so
    // a path serial that merely begins the same doesn't match. Without one, the world-wide name
    // and the object id must both agree; two ports sharing a name are told apart by the id.
    if (!r.serial.empty()) {
      IM_BYTE serial[32]{};
      Text(serial, sizeof serial, r.serial);
      if (std::memcmp(serial, p.abControllerSerialNumber, sizeof serial) == 0) return &r;
    } else if (std::memcmp(r.wwn, p.abWorldWideName, 8) == 0 && r.obj == p.wRemoteAdapterObjectId) {
      return &r;
    }
  }
  return nullptr;
}

bool SamePhysical(const Disk& d, const IM_DEVICEPATH& p) {
  // At most 40 characters are filled in, but all 251 bytes are compared: the path must hold zeros
  // after the serial.
  IM_BYTE serial[251]{};
  Text(serial, 40, d.serial);
  return std::memcmp(serial, p.abPDSerialNumber, sizeof serial) == 0 && d.bus == p.bBusNumber &&
         d.id == p.bScsiId && d.lun == p.bLun;
}

// A disk named by the path's identity fields; its position among its
// container's disks in *index.
Disk* FindDisk(Host& h, const IM_DEVICEPATH& p, bool physical, std::size_t* index) {
  // Takes the first match, so of two logical drives with the same volume number in one list the
  // second is never found.
  auto search = [&](std::vector<Disk>& list) -> Disk* {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (physical ? SamePhysical(list[i], p) : list[i].volume == p.dwLogicalVolumeNumber) {
        *index = i;
        return &list[i];
      }
    }
    return nullptr;
  };
  // The named remote's disks come first. If the remote is unknown or lacks the disk, the search
  // falls through to the disks directly under the host, so a volume number used in both places
  // means the remote's.
  if (Remote* r = FindRemote(h, p)) {
    if (Disk* d = search(physical ? r->pds : r->lds)) return d;
  }
  return search(physical ? h.pds : h.lds);
}

// Chooses the list that a disk detection indexes. Null means the path names no known remote, which
// the caller treats like an index past the end.
std::vector<Disk>* Container(Host& h, const IM_DEVICEPATH& p, bool physical, bool arrayClass) {
  if (arrayClass && p.dwParentType == 0x8000) return physical ? &h.pds : &h.lds;
  Remote* r = FindRemote(h, p);
  if (r == nullptr) return nullptr;
  return physical ? &r->pds : &r->lds;
}

// Plays a command sent to any device. The lengths in the return block work both ways: they are
// read as what the caller offers and then overwritten with what the target reports.
int PassThrough(IM_REQUEST* r, Common* target, std::string& log) {
  auto* pt = static_cast<IM_PASSTHRU_BUF*>(r->stCmdBuf.pBuffer);
  if (pt->pIoBuffer == nullptr || pt->pAddlIoBuffer == nullptr || (pt->bCdbSize != 0 && pt->pCDB == nullptr)) {
    return static_cast<int>(kInfoMgrStatusInternal);
  }
  auto* ret = static_cast<IM_SCSI_RETURN_DATA*>(pt->pIoBuffer);
  auto* addl = static_cast<IM_ADDL_DATA*>(pt->pAddlIoBuffer);
  char tail[96];
  std::snprintf(tail, sizeof tail, " rw=%u len=%u sense=%u", addl->bReadWriteFlag, ret->wBufferLength,
                ret->wSenseInfoLength);
  // Logged before the target is checked, so a command to a missing device still shows up in the
  // log.
  log += " cdb=" + Hex(pt->pCDB, pt->bCdbSize) + tail;
  if (target == nullptr) return static_cast<int>(kInfoMgrStatusNotPresent);
  // Kept because wBufferLength is overwritten with the reported length further down.
  const IM_WORD given = ret->wBufferLength;
  if (addl->bReadWriteFlag == 2 && ret->pBuf != nullptr) log += " data=" + Hex(ret->pBuf, std::min<IM_WORD>(given, 16));
  // The reported length may exceed the buffer on purpose, while the copy below stays within it.
  // With 512 bytes given, moved=600 writes 512 and reports 600; moved=100 writes and reports 100.
  const IM_WORD reported = target->moved >= 0 ? static_cast<IM_WORD>(target->moved) : given;
  if (addl->bReadWriteFlag == 1 && ret->pBuf != nullptr) {
    const std::size_t n = std::min(given, reported);
    auto* out = static_cast<IM_BYTE*>(ret->pBuf);
    std::memset(out, 0, n);
    char text[64];
    // The mask makes 0x26 and 0x27 equal; for those two the byte at offset 6 is echoed instead of
    // the first. A block starting 0x27 with 0x11 at offset 6 gives "cmd=11", one starting 0x12
    // gives "cmd=12", and an empty one "cmd=00".
    const IM_BYTE op = pt->bCdbSize > 6 && (static_cast<IM_BYTE*>(pt->pCDB)[0] & 0xFE) == 0x26
                           ? static_cast<IM_BYTE*>(pt->pCDB)[6]
                           : (pt->bCdbSize != 0 ? static_cast<IM_BYTE*>(pt->pCDB)[0] : 0);
    // Cut at 63 characters, so a long data= value can push the command byte out of the reply.
    std::snprintf(text, sizeof text, "%s cmd=%02x", target->data.c_str(), op);
    Text(out, n, text);
  }
  ret->wBufferLength = reported;
  const std::size_t sense = static_cast<std::size_t>(std::max(0L, target->sense));
  // The bytes count up from 0x70, so sense=3 gives 70 71 72. Writing stops at kImSenseBytes, but
  // the length set next is the full figure from the topology.
  for (std::size_t i = 0; i < std::min<std::size_t>(sense, kImSenseBytes); ++i) ret->abSenseInfo[i] = 0x70 + i;
  ret->wSenseInfoLength = static_cast<IM_WORD>(sense);
  ret->bDeviceStatus = static_cast<IM_BYTE>(target->scsi);
  // The same 0, 1 or 2 as Answer, here for the size the caller states for the return block.
  return pt->bIoBufferSize == sizeof *ret ? 0 : pt->bIoBufferSize < sizeof *ret ? 1 : 2;
}

// The order of the checks is part of the behaviour: fail rules, then codes not served, then the
// adapter, then the request itself.
int Serve(IM_REQUEST* r, Topology& t, std::string& log) {
  const IM_DEVICEPATH& p = r->stDevPath;
  const IM_WORD code = r->stCmdBuf.wCommand;
  // The first matching rule ends the request before anything else happens. It therefore works for
  // unserved codes and missing adapters too, and neither restarts nor advances the scan cursor.
  for (const Fail& f : t.fails) {
    auto m = [](long want, long have) { return want < 0 || want == have; };
    if (m(f.req, code) && m(f.hc, p.wHostCtlrIndex) && m(f.rc, p.dwRemoteCtlrIndex) &&
        m(f.rd, p.dwRemoteDeviceIndex) && m(f.ch, p.dwChassisIndex) && m(f.pd, p.dwPhyDrvIndex) &&
        m(f.ld, p.dwLogDrvIndex)) {
      return static_cast<int>(f.status);
    }
  }
  if ((code >= 22 && code <= 26) || code == 0 || code > 30) return 99;  // not served
  Host* host = p.wHostCtlrIndex < t.hosts.size() ? &t.hosts[p.wHostCtlrIndex] : nullptr;
  if (code == IM_CMD_DETECT_HOST_CONTROLLER) {
    // Running past the last adapter is the normal end of a scan, so it gets a zeroed reply; the
    // other requests get an error from the check further down.
    if (host == nullptr) return Nothing(r);
    IM_HC_DETAILS d{};
    d.dwBusType = 2;
    d.wSlotNumber = host->slot;
    d.dwID = host->id;
    d.wFunctionNumber = host->func;
    d.wState = 1;
    d.wNSCNodeNumber = host->node;
    d.wAdapterObjectId = host->obj;
    std::memcpy(d.abControllerLUNAddr, host->lunaddr, 8);
    return Answer(r, &d, sizeof d);
  }
  if (host == nullptr) return static_cast<int>(kInfoMgrStatusNotPresent);
  switch (code) {
    case IM_CMD_DETECT_REMOTE_CONTROLLER: {
      // Beyond restarting the scan, the index is just checked against the end; the cursor picks
      // the controller. With three remotes, indexes 0, 1, 1 return the first, second and third.
      if (p.dwRemoteCtlrIndex == 0) g_cursor = 0;
      // Looks at the host's first remote alone; endless=1 on a later one has no effect.
      const bool endless = !host->remotes.empty() && host->remotes[0].endless;
      if (!endless && (p.dwRemoteCtlrIndex >= host->remotes.size() || g_cursor >= host->remotes.size())) {
        return Nothing(r);
      }
      // The endless case leaves the cursor where it is, so the same controller comes back however
      // far the caller counts.
      const Remote& rc = endless ? host->remotes[0] : host->remotes[g_cursor++];
      IM_RC_DETAILS d{};
      std::memcpy(d.abWorldWideName, rc.wwn, 8);
      d.bNodeState = 1;
      d.wDeviceObjectId = rc.obj;
      return Answer(r, &d, sizeof d);
    }
    case IM_CMD_DETECT_REMOTE_DEVICE: {
      // Remote devices are picked by the index itself, without the cursor, so they can be asked
      // for in any order and repeatedly.
      if (p.dwRemoteDeviceIndex >= host->remotes.size()) return Nothing(r);
      const Remote& rd = host->remotes[p.dwRemoteDeviceIndex];
      IM_RD_DETAILS d{};
      d.bNodeState = 1;
      d.wDeviceObjectId = rd.obj;
      Text(d.abControllerSerialNumber, sizeof d.abControllerSerialNumber, rd.serial);
      std::memcpy(d.abControllerLUNAddr, rd.lunaddr, 8);
      return Answer(r, &d, sizeof d);
    }
    case IM_CMD_DETECT_CHASSIS: {
      Remote* rc = FindRemote(*host, p);
      // An unknown remote counts as having no chassis: the reply is the normal end of a scan, not
      // an error.
      if (rc == nullptr || p.dwChassisIndex >= rc->chassis.size()) return Nothing(r);
      IM_CH_DETAILS d{};
      Text(d.abChassisSerialNumber, sizeof d.abChassisSerialNumber, rc->chassis[p.dwChassisIndex]);
      return Answer(r, &d, sizeof d);
    }
    case IM_CMD_DETECT_PHYSICAL_DRIVE:
    case IM_CMD_DETECT_LOGICAL_DRIVE: {
      const bool physical = code == IM_CMD_DETECT_PHYSICAL_DRIVE;
      // Any non-zero parent type counts as the array class, but Container takes the host's own
      // disks for 0x8000 alone; other values still lead to the remote in the path.
      std::vector<Disk>* list = Container(*host, p, physical, p.dwParentType != 0);
      const IM_DWORD index = physical ? p.dwPhyDrvIndex : p.dwLogDrvIndex;
      if (list == nullptr || index >= list->size()) return Nothing(r);
      const Disk& disk = (*list)[index];
      if (physical) {
        IM_PHY_DRV_DETAILS d{};
        Text(d.abPDSerialNumber, sizeof d.abPDSerialNumber, disk.serial);
        std::memcpy(d.abCtlrLunInfo, disk.ctlrlun, 8);
        d.stScsiAddrInfo = {disk.bus, disk.id, disk.lun};
        return Answer(r, &d, sizeof d);
      }
      IM_LOG_DRV_DETAILS d{};
      d.dwLogicalVolumeNumber = disk.volume;
      std::memcpy(d.abLogicalVolLUNAddr, disk.vollun, 8);
      std::memcpy(d.abControllerLUNAddr, disk.ctlrlun, 8);
      return Answer(r, &d, sizeof d);
    }
    case IM_CMD_GET_HOST_DEVICE_INFO: {
      IM_HOST_DEVICE_INFO d{};
      d.dwBusType = 2;
      d.wSlotNumber = host->slot;
      d.type.stPciDevInfo = {host->vendor, host->device, host->cls, host->subsys};
      Text(d.abSerialNumber, 63, host->serial);
      return Answer(r, &d, sizeof d);
    }
    case IM_CMD_GET_HOST_FIBRE_INFO: {
      IM_FIBRE_DEVICE_INFO d{};
      std::memcpy(d.abNodeName, host->wwnn, 8);
      std::memcpy(d.abPortName, host->wwpn, 8);
      d.bRole = 2;
      d.bDomain = host->addr >> 8, d.bArea = host->addr >> 16, d.bPort = host->addr;
      return Answer(r, &d, sizeof d);
    }
    case IM_CMD_GET_REMOTE_FIBRE_INFO: {
      Remote* rc = FindRemote(*host, p);
      // An unknown remote is an internal error here and in the device info request, while
      // pass-throughs and the disk requests answer "not present".
      if (rc == nullptr) return static_cast<int>(kInfoMgrStatusInternal);
      IM_FIBRE_DEVICE_INFO d{};
      std::memcpy(d.abNodeName, rc->node, 8);
      std::memcpy(d.abPortName, rc->wwn, 8);
      d.bRole = 1;
      d.bDomain = rc->addr >> 8, d.bArea = rc->addr >> 16;
      return Answer(r, &d, sizeof d);
    }
    case IM_CMD_GET_PRESENCE: {
      IM_PRESENCE_INFO d{};
      // A path with neither a world-wide name nor a serial asks about the adapter itself.
      if (Zero(p.abWorldWideName, 8) && Zero(p.abControllerSerialNumber, 32)) {
        d.bPresence = host->absent ? 1 : 0;
      } else {
        Remote* rc = FindRemote(*host, p);
        // 0 means present and 1 absent. A remote that isn't in the topology counts as absent, so a
        // test can make one vanish by deleting its line or by setting absent=1.
        d.bPresence = rc != nullptr && !rc->absent ? 0 : 1;
      }
      return Answer(r, &d, sizeof d);
    }
    case IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS:
    case IM_CMD_GET_LOGICAL_DRIVE_ADDRESS: {
      std::size_t index = 0;
      const bool physical = code == IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS;
      Disk* disk = FindDisk(*host, p, physical, &index);
      if (disk == nullptr) return static_cast<int>(kInfoMgrStatusNotPresent);
      // A physical drive reports the address from its topology line. A logical one has none, so
      // its position in its list serves as both id and lun: the third drive gets bus 0, id 2, lun
      // 2.
      IM_SCSI_ADDR_INFO d = physical ? IM_SCSI_ADDR_INFO{disk->bus, disk->id, disk->lun}
                                     : IM_SCSI_ADDR_INFO{0, static_cast<IM_BYTE>(index), static_cast<IM_BYTE>(index)};
      return Answer(r, &d, sizeof d);
    }
    // The five version requests share one record and don't check that the device named in the path
    // exists; a valid adapter index is enough.
    case IM_CMD_GET_HOST_VERSION:
    case IM_CMD_GET_REMOTE_CONTROLLER_VERSION:
    case IM_CMD_GET_CHASSIS_VERSION:
    case IM_CMD_GET_PHYSICAL_DRIVE_VERSION:
    case IM_CMD_GET_LOGICAL_DRIVE_VERSION: return Answer(r, &t.version, sizeof t.version);
    case IM_CMD_GET_REMOTE_DEVICE_INFO: {
      Remote* rc = FindRemote(*host, p);
      if (rc == nullptr) return static_cast<int>(kInfoMgrStatusInternal);
      IM_REMOTE_DEVICE_INFO d{};
      d.wDeviceType = rc->type;
      d.bBusType = 4;
      Text(d.abVendorID, sizeof d.abVendorID, rc->vendor);
      Text(d.abProductID, sizeof d.abProductID, rc->product);
      std::memcpy(d.info.sFibreDev.abNodeName, rc->node, 8);
      std::memcpy(d.info.sFibreDev.abPortName, rc->wwn, 8);
      d.info.sFibreDev.bRole = 1;
      d.info.sFibreDev.bDomain = rc->addr >> 8, d.info.sFibreDev.bArea = rc->addr >> 16;
      // The length comparison is dropped: this request returns 0 even when the buffer is shorter
      // or longer than the record.
      Answer(r, &d, sizeof d);
      return 0;
    }
    case IM_CMD_GET_DRIVE_INFO: {
      std::size_t index = 0;
      // Searches logical drives, so the volume number in the path decides.
      Disk* disk = FindDisk(*host, p, false, &index);
      if (disk == nullptr) return static_cast<int>(kInfoMgrStatusNotPresent);
      IM_DRIVE_DETAILS d{};
      Text(d.abDriveAccessName, sizeof d.abDriveAccessName, disk->access);
      d.wDriveStatus = disk->state;
      return Answer(r, &d, sizeof d);
    }
    case IM_CMD_HOST_BMIC_PASSTHRU:
    case IM_CMD_HOST_SCSI_PASSTHRU: return PassThrough(r, host, log);
    case IM_CMD_REMOTE_BMIC_PASSTHRU:
    // FindRemote may give null; PassThrough then logs the command and answers "not present".
    case IM_CMD_REMOTE_SCSI_PASSTHRU: return PassThrough(r, FindRemote(*host, p), log);
    case IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU:
    case IM_CMD_LOGICAL_DRIVE_SCSI_PASSTHRU: {
      std::size_t index = 0;
      return PassThrough(r, FindDisk(*host, p, code == IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU, &index), log);
    }
    // Reached by codes that pass the range check above but have no case here; they get the same
    // answer as the unserved ones.
    default: return 99;
  }
}

}  // namespace

// The entry point, and also the symbol Name looks up to learn which copy this is. It reads the
// topology, lets Serve answer and then writes the log line.
extern "C" __attribute__((visibility("default"))) int IM_service_request(IM_REQUEST* request) {
  // Such a call is refused before anything is logged, so it leaves no trace in the log file.
  if (request == nullptr || request->stCmdBuf.pBuffer == nullptr) return static_cast<int>(kInfoMgrStatusInternal);
  const IM_DEVICEPATH& p = request->stDevPath;
  char head[128];
  std::snprintf(head, sizeof head, "%u %u/%u/%u/%u/%u/%u", request->stCmdBuf.wCommand, p.wHostCtlrIndex,
                p.dwRemoteCtlrIndex, p.dwRemoteDeviceIndex, p.dwChassisIndex, p.dwPhyDrvIndex, p.dwLogDrvIndex);
  std::string log = head;
  if (p.dwParentType != 0) {
    std::snprintf(head, sizeof head, " pt=%x", p.dwParentType);
    log += head;
  }
  // Must outlive the call to Serve, whose pointers to hosts, remotes and disks lead into it.
  Topology t = Read();
  const int result = Serve(request, t, log);
  // Written after Serve because PassThrough appends to the line. The line is written whatever the
  // result was, but the result itself isn't in it.
  Log(log);
  return result;
}
