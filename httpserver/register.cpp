// Extension registration: references, the lookup of the extension serving a
// URL, the saved registrations of an instance (EX file) and their reload by
// other instances.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "httpserver/bytes.h"
#include "httpserver/vezd.h"
#include "platform/root.h"

namespace vezo {

namespace {
constexpr char kModule[] = "register";
uint32_t g_registrations = 0;   // under critical section 2

// Matches whole path segments without regard to case: prefix "/app" covers "/app" and "/app/x" but
// not "/apple". The prefix "/" therefore covers "/" itself and not "/app". An equal comparison
// means text has at least n characters, so text[n] can be read.
bool BeginsWithPath(const char* text, const char* prefix) {
  size_t n = strlen(prefix);
  return strncasecmp(text, prefix, n) == 0 && (text[n] == '\0' || text[n] == '/');
}

// Gives a copy in the working set's pool that the caller releases with FreeString. The result is
// null both for a null text and for a failed allocation.
char* PoolString(WorkingSet* ws, const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text) + 1;
  auto* p = static_cast<char*>(VqxVEZOCallocMemory(&ws->Pool, &ws->PoolTag, 1, n, kModule, __LINE__));
  if (p != nullptr) memcpy(p, text, n);
  return p;
}

void FreeString(char* p) {
  if (p != nullptr) VqxVEZOFreeMemory(p, kModule, __LINE__);
}

// The strings go before the array that points to them. Null strings are skipped, so zeroed
// terminating entries and half-filled lists can be passed too.
void FreeMessages(VEZOMessage* list, uint32_t count) {
  if (list == nullptr) return;
  for (uint32_t i = 0; i < count; i++) {
    FreeString(list[i].Language);
    FreeString(list[i].Content);
  }
  VqxVEZOFreeMemory(list, kModule, __LINE__);
}

// Serves both the property and the status lists, which share the Name, Description and
// DescriptionCount members.
template <typename T>
void FreeEntries(T* list, uint32_t count) {
  if (list == nullptr) return;
  for (uint32_t i = 0; i < count; i++) {
    FreeString(list[i].Name);
    FreeMessages(list[i].Description, list[i].DescriptionCount);
  }
  VqxVEZOFreeMemory(list, kModule, __LINE__);
}

// Makes a deep copy, so the source list stays with its owner. A string that can't be allocated is
// left null in the copy, and the list is still returned.
VEZOMessage* CopyMessages(WorkingSet* ws, const VEZOMessage* from, uint32_t count) {
  if (from == nullptr || count == 0) return nullptr;
  auto* list = static_cast<VEZOMessage*>(
      VqxVEZOCallocMemory(&ws->Pool, &ws->PoolTag, count, sizeof(VEZOMessage), kModule, __LINE__));
  if (list == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; i++) {
    list[i].Size = from[i].Size;
    list[i].Language = PoolString(ws, from[i].Language);
    list[i].Content = PoolString(ws, from[i].Content);
  }
  return list;
}

template <typename T>
T* CopyEntries(WorkingSet* ws, const T* from, uint32_t count) {
  if (from == nullptr || count == 0) return nullptr;
  auto* list = static_cast<T*>(VqxVEZOCallocMemory(&ws->Pool, &ws->PoolTag, count, sizeof(T), kModule, __LINE__));
  if (list == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; i++) {
    // The assignment brings over the plain values but also the source's pointers. Both pointers
    // are replaced right after, or the two lists would free the same strings.
    list[i] = from[i];
    list[i].Name = PoolString(ws, from[i].Name);
    list[i].Description = CopyMessages(ws, from[i].Description, from[i].DescriptionCount);
    // Keeps count and pointer in step, because DecodeEntries refuses an entry that has only one of
    // them.
    if (list[i].Description == nullptr) list[i].DescriptionCount = 0;
  }
  return list;
}

// Builds the same form of prefix that FindIsapi gives to local references, with the address parts
// joined by underscores. Saving compares against it to pick out this instance's own entries.
std::string OwnRedirect(WorkingSet* ws) {
  char prefix[64];
  const uint8_t* ip = ws->HostNetIp;
  snprintf(prefix, sizeof prefix, "/Proxy/%d_%d_%d_%d/%u", ip[0], ip[1], ip[2], ip[3], ws->CurrentPort());
  return prefix;
}

// Writes all fixed heads first and then the strings in the same order, which is the order
// DecodeMessages reads. The two zero words after each size stand where the string pointers would
// be, and the reader discards them.
void EncodeMessages(ByteWriter& w, const VEZOMessage* list, uint32_t count) {
  if (list == nullptr) {
    w.zeros(static_cast<size_t>(count) * kVEZOMessageSize);
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    w.u32(list[i].Size);
    w.u32(0);
    w.u32(0);
  }
  for (uint32_t i = 0; i < count; i++) {
    w.cstring(list[i].Language);
    w.cstring(list[i].Content);
  }
}

// Each entry takes a fixed head of six 32-bit words. After all the heads come the names, each
// followed at once by the messages of its own entry.
template <typename T>
void EncodeEntries(ByteWriter& w, const T* list, uint32_t count, bool status) {
  if (list == nullptr) {
    w.zeros(static_cast<size_t>(count) * kVEZOIsapiPropertySize);
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    w.u32(list[i].Size);
    w.u32(0);
    w.u32(list[i].DescriptionCount);
    // An address means nothing to another process, so only whether the list exists is written.
    w.u32(list[i].Description != nullptr ? 1 : 0);
    if constexpr (std::is_same_v<T, VEZOIsapiStatus>) {
      w.u32(list[i].Condition);
      w.u32(list[i].Status);
    } else {
      w.u32(list[i].ReadAccess);
      w.u32(list[i].WriteAccess);
    }
  }
  (void)status;
  for (uint32_t i = 0; i < count; i++) {
    w.cstring(list[i].Name);
    if (list[i].Description != nullptr) EncodeMessages(w, list[i].Description, list[i].DescriptionCount);
  }
}

using Messages = std::vector<std::pair<std::string, std::string>>;

bool DecodeMessages(ByteReader& r, uint32_t count, Messages* out) {
  // The heads alone must fit in what is left, so a damaged count is refused before the vector
  // grows. The product is taken in 64 bits so that a large count can't wrap and pass.
  if (static_cast<uint64_t>(count) * kVEZOMessageSize > r.remaining()) return false;
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i < count; i++) {
    sizes.push_back(r.u32());
    r.u32();
    r.u32();
  }
  for (uint32_t i = 0; i < count && r.ok(); i++) {
    std::string language = r.cstring();
    std::string content = r.cstring();
    // Size 0 marks a terminating entry. Its strings have still been read above, because skipping
    // them would leave the reader at the wrong place for the next entry.
    if (sizes[i] != 0) out->emplace_back(std::move(language), std::move(content));
  }
  return r.ok();
}

// Reads what EncodeEntries wrote, for both kinds of list. The last two words of a head go into
// read and write, which hold Condition and Status when status is true.
bool DecodeEntries(ByteReader& r, uint32_t count, std::vector<DecodedExtension::Property>* out, bool status) {
  if (static_cast<uint64_t>(count) * kVEZOIsapiPropertySize > r.remaining()) return false;
  struct Head {
    uint32_t size, descriptionCount, descriptionPointer, a, b;
  };
  std::vector<Head> heads;
  for (uint32_t i = 0; i < count; i++) {
    Head h{};
    h.size = r.u32();
    r.u32();
    h.descriptionCount = r.u32();
    h.descriptionPointer = r.u32();
    h.a = r.u32();
    h.b = r.u32();
    heads.push_back(h);
  }
  for (uint32_t i = 0; i < count && r.ok(); i++) {
    DecodedExtension::Property p;
    p.name = r.cstring();
    p.read = heads[i].a;
    p.write = heads[i].b;
    p.isStatus = status;
    // A count without a list, or a list without a count, means the data can't be followed any
    // further.
    if ((heads[i].descriptionCount == 0) != (heads[i].descriptionPointer == 0)) return false;
    if (heads[i].descriptionPointer != 0 && !DecodeMessages(r, heads[i].descriptionCount, &p.descriptions))
      return false;
    if (heads[i].size != 0) out->push_back(std::move(p));
  }
  return r.ok();
}

// Builds the in-memory lists of a decoded entry (terminating entries added).
void BuildLists(WorkingSet* ws, const DecodedExtension& d, VEZOIsapiReference* ref) {
  // Allocates one entry more than there are messages: 2 messages give a count of 3, and the last
  // entry stays zeroed as the terminator that DecodeMessages drops again. If the allocation fails
  // the count returns to 0 to match the null list.
  auto messages = [ws](const Messages& m, uint32_t* count) -> VEZOMessage* {
    *count = static_cast<uint32_t>(m.size() + 1);
    auto* list = static_cast<VEZOMessage*>(
        VqxVEZOCallocMemory(&ws->Pool, &ws->PoolTag, *count, sizeof(VEZOMessage), kModule, __LINE__));
    if (list == nullptr) {
      *count = 0;
      return nullptr;
    }
    for (size_t i = 0; i < m.size(); i++) {
      list[i].Size = kVEZOMessageSize;
      list[i].Language = PoolString(ws, m[i].first.c_str());
      list[i].Content = PoolString(ws, m[i].second.c_str());
    }
    return list;
  };
  if (d.hasDescriptions) ref->Description = messages(d.descriptions, &ref->DescriptionCount);
  // The tag argument is a null pointer that is never followed; it only tells the lambda which
  // entry type to build.
  auto entries = [&](const std::vector<DecodedExtension::Property>& ps, auto* tag, uint32_t* count) {
    using T = std::remove_pointer_t<decltype(tag)>;
    *count = static_cast<uint32_t>(ps.size() + 1);
    auto* list = static_cast<T*>(VqxVEZOCallocMemory(&ws->Pool, &ws->PoolTag, *count, sizeof(T), kModule, __LINE__));
    if (list == nullptr) {
      *count = 0;
      return list;
    }
    for (size_t i = 0; i < ps.size(); i++) {
      list[i].Size = kVEZOIsapiPropertySize;
      list[i].Name = PoolString(ws, ps[i].name.c_str());
      // An entry without messages keeps a null Description and a count of 0, rather than getting a
      // list that holds just a terminator.
      if (!ps[i].descriptions.empty()) list[i].Description = messages(ps[i].descriptions, &list[i].DescriptionCount);
      if constexpr (std::is_same_v<T, VEZOIsapiStatus>) {
        list[i].Condition = ps[i].read;
        list[i].Status = ps[i].write;
      } else {
        list[i].ReadAccess = ps[i].read;
        list[i].WriteAccess = ps[i].write;
      }
    }
    return list;
  };
  if (d.hasProperties)
    ref->Properties = entries(d.properties, static_cast<VEZOIsapiProperty*>(nullptr), &ref->PropertiesCount);
  if (d.hasStatus) ref->Status = entries(d.status, static_cast<VEZOIsapiStatus*>(nullptr), &ref->StatusCount);
}

// Returns a descriptor holding a shared read lock, or -1. The caller closes it, which also ends
// the lock. A failed open, including one on a symbolic link, gives up at once; only a lock held
// elsewhere or an empty file is tried again, three times at most.
int OpenForReading(const std::string& path) {
  for (int tries = 0; tries < 3; tries++) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    // Zeroing the struct matters: open file description locks require l_pid to be 0.
    struct flock lk {};
    lk.l_type = F_RDLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lk) == 0) {
      // An empty file may be one that a writer has created but not filled yet. Waiting for it
      // matters to VqxVEZOReloadIsapiExtension, which deletes a file too short to hold an entry.
      // The last try returns the descriptor even if the file is still empty.
      if (OSFileSize(fd) > 0 || tries == 2) return fd;
      close(fd);
      OSSleep(1000);
      continue;
    }
    close(fd);
    OSSleep(15);
  }
  return -1;
}

// A read error ends the loop just like the end of the file, so the result can be shorter than the
// file. Past 16 MiB reading stops and what was read so far is returned, at most one 8192-byte
// piece over the limit.
std::vector<uint8_t> ReadWhole(int fd) {
  std::vector<uint8_t> data;
  uint8_t piece[8192];
  ssize_t n;
  off_t offset = 0;
  while ((n = pread(fd, piece, sizeof piece, offset)) > 0) {
    data.insert(data.end(), piece, piece + n);
    offset += n;
    if (data.size() > 16u * 1024 * 1024) break;
  }
  return data;
}
}  // namespace

std::string ExtensionFileName(WorkingSet* ws, uint32_t id) {
  return ws->Wbem() + "/EX" + IdCharacters(id, 6) + ".CFG";
}

// Returns the length of a leading "/Proxy/a_b_c_d/port", or 0 if there is none. For
// "/Proxy/1_2_3_4/80/app" that is 7 + 7 + 1 + 2 = 17, with port 80, so text + 17 is the rest of
// the path. The port is stored only on success, but address may be partly filled when 0 comes
// back.
size_t ParseProxyPrefix(const char* text, uint8_t address[4], uint32_t* port) {
  if (text == nullptr || strncasecmp(text, "/Proxy/", 7) != 0) return 0;
  const char* p = text + 7;
  for (int i = 0; i < 4; i++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    uint32_t v = 0;
    int digits = 0;
    // The digit limit keeps v at 9999 or less, so it can't overflow before the range check. A
    // fifth digit is caught below, as is a value such as 256.
    while (isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
      digits++;
    }
    if (v > 255 || isdigit(static_cast<unsigned char>(*p))) return 0;
    address[i] = static_cast<uint8_t>(v);
    if (i < 3) {
      if (*p != '_') return 0;
      p++;
    }
  }
  if (*p != '/') return 0;
  p++;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  uint32_t v = 0;
  int digits = 0;
  while (isdigit(static_cast<unsigned char>(*p)) && digits < 6) {
    v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    digits++;
  }
  if (v > 65535 || isdigit(static_cast<unsigned char>(*p))) return 0;
  if (*p != '\0' && *p != '/') return 0;
  *port = v;
  return static_cast<size_t>(p - text);
}

// Doesn't touch the chain, so the caller must unlink the reference first.
void FreeReference(VEZOIsapiReference* ref) {
  if (ref == nullptr) return;
  FreeMessages(ref->Description, ref->DescriptionCount);
  FreeEntries(ref->Properties, ref->PropertiesCount);
  FreeEntries(ref->Status, ref->StatusCount);
  VqxVEZOFreeMemory(ref, kModule, __LINE__);
}

// Finds the reference for a key and completes the key on the way: empty host, address, port,
// redirect, base and device fields are filled in place, and registration then copies that
// completed key. With flags 0 it can also free references, so the callers hold critical section 2.
// Flag 2 accepts a match on the name alone, whatever the host, and flag 1 falls back to the "/"
// entry of the key's host.
VEZOIsapiReference* FindIsapi(WorkingSet* ws, VEZOIsapiReference* key, VEZOIsapiReference** tail,
                              uint32_t flags) {
  if (tail != nullptr) *tail = nullptr;
  if (key == nullptr || key->Size != kVEZOIsapiReferenceSize || key->Name[0] == '\0') return nullptr;
  if (key->Name[0] != '/') {
    std::string name = std::string("/") + key->Name;
    CopyText(key->Name, sizeof key->Name, name.c_str());
  }
  uint8_t address[4];
  uint32_t port = 0;
  size_t prefix = ParseProxyPrefix(key->Name, address, &port);
  // A proxy prefix in the name decides the Redirect, replacing one already set. The prefix is at
  // most 7 + 19 + 1 + 6 = 33 characters, so it fits into r, and the extra byte is for the
  // terminator.
  if (prefix > 0) {
    char r[60];
    CopyText(r, std::min(sizeof r, prefix + 1), key->Name);
    CopyText(key->Redirect, sizeof key->Redirect, r);
  }
  if (key->HostName[0] == '\0') CopyText(key->HostName, sizeof key->HostName, ws->HostName);
  if (key->HostInetAddress[0] == '\0')
    snprintf(key->HostInetAddress, sizeof key->HostInetAddress, "%d.%d.%d.%d", ws->HostNetIp[0],
             ws->HostNetIp[1], ws->HostNetIp[2], ws->HostNetIp[3]);
  if (key->HostInetPort[0] == '\0') snprintf(key->HostInetPort, sizeof key->HostInetPort, "%u", ws->CurrentPort());
  if (key->Redirect[0] == '\0') {
    snprintf(key->Redirect, sizeof key->Redirect, "/Proxy/%s/%s", key->HostInetAddress, key->HostInetPort);
    for (char* c = key->Redirect; *c; c++)
      if (*c == '.') *c = '_';
  }
  if (key->UrlBase[0] == '\0') {
    // This has to come before the empty DeviceId is filled in below, since emptiness is what
    // selects the local extension directory here. A key that names a device gets its Redirect as
    // base instead.
    if (key->DeviceId[0] != '\0') {
      CopyText(key->UrlBase, sizeof key->UrlBase, key->Redirect);
    } else {
      CopyText(key->UrlBase, sizeof key->UrlBase, torvex::root_path(ws->Configuration->ExtensionBase).c_str());
    }
  }
  if (key->DeviceId[0] == '\0') CopyText(key->DeviceId, sizeof key->DeviceId, ws->DeviceId);
  std::string root = std::string(key->Redirect) + "/";
  // A name with a proxy prefix already contains the Redirect and must not get it twice.
  std::string full = prefix > 0 ? std::string(key->Name) : std::string(key->Redirect) + key->Name;

  VEZOIsapiReference *hostRoot = nullptr, *script = nullptr, *name = nullptr, *fullName = nullptr;
  // Pointing at the link rather than the node lets an entry be taken out without knowing its
  // predecessor, even at the head of the chain.
  VEZOIsapiReference** link = &ws->Extensions;
  while (*link != nullptr) {
    VEZOIsapiReference* r = *link;
    std::string f = std::string(r->Redirect) + r->Name;
    bool matched = false;
    if (OSCompareNoCase(f.c_str(), root.c_str()) == 0) {
      hostRoot = r;
      matched = true;
    }
    if (r->Script[0] != '\0' && OSCompareNoCase(r->Script, key->Script) == 0) {
      script = r;
      matched = true;
    }
    // The stored path is the prefix and the key the longer text, so a reference also serves the
    // paths below it. If several match, the last one in the chain is used, not the longest.
    bool fullMatch = BeginsWithPath(full.c_str(), f.c_str());
    if (fullMatch) {
      fullName = r;
      matched = true;
    }
    bool nameMatch = BeginsWithPath(key->Name, r->Name);
    bool sameName = OSCompareNoCase(r->Name, key->Name) == 0;
    // Only a registration prunes. An entry goes if it has the key's name, doesn't match the key in
    // another way, and an earlier match had that name too. With "/app" registered under two other
    // hosts, the first is kept and the second removed. Entries named "/" are exempt.
    if (flags == 0 && !matched && sameName && strcmp(r->Name, "/") != 0 &&
        ((name != nullptr && OSCompareNoCase(name->Name, r->Name) == 0) ||
         (fullName != nullptr && OSCompareNoCase(fullName->Name, r->Name) == 0))) {
      VEZO_TRACE(kDbgIsapi, "FindIsapi: Remove Duplicate Isapi! '%s%s'\n", r->Redirect, r->Name);
      *link = r->Next;
      FreeReference(r);
      continue;
    }
    // Set only after the duplicate test; otherwise an entry would find itself in name and be
    // removed as its own duplicate.
    if (nameMatch) name = r;
    // Removed entries never get here, so tail ends as the last surviving node, ready for
    // appending.
    if (tail != nullptr) *tail = r;
    link = &r->Next;
  }
  // A script match wins over a path match on the same host, and the looser matches count only when
  // the flags ask for them.
  if (script != nullptr) return script;
  if (fullName != nullptr) return fullName;
  if ((flags & 2) && name != nullptr) return name;
  if ((flags & 1) && hostRoot != nullptr) return hostRoot;
  return nullptr;
}

// Gives a reference its handler and writes the extension file when something changed. A reference
// with a File and no handler doesn't receive proc, so its HttpExtensionProc can still be null
// afterwards.
void LoadIsapiReference(WorkingSet* ws, VEZOIsapiReference* ref, PFN_HttpExtensionProc proc, bool added) {
  bool bound = false;
  if (ref->HttpExtensionProc == nullptr && ref->File[0] != '\0') {
    VEZO_TRACE(kDbgIsapi, "LoadIsapiReference[%dw]: '%s' not loaded\n", 0, ref->File);
  } else if (ref->HttpExtensionProc == nullptr && proc != nullptr) {
    ref->HttpExtensionProc = proc;
    bound = true;
  }
  // A repeated registration that neither adds nor binds leaves the file alone. The version is
  // asked for before saving because it is part of the saved record.
  if (bound || added) {
    if (ref->GetExtensionVersion != nullptr) ref->GetExtensionVersion(&ref->IsapiVersion);
    VqxVEZOSaveIsapiExtension(ws);
  }
}

// Adds a reference or updates the one that matches, returning 0 on success, 1 when the new
// reference can't be allocated and 2 for an invalid candidate. The shown callers hold critical
// section 2. The candidate's fields are completed by FindIsapi, but its lists are only copied and
// remain the caller's to free.
uint32_t VqxVEZORegisterIsapiReference(WorkingSet* ws, VEZOIsapiReference* candidate, VEZOIsapiReference** out) {
  if (out != nullptr) *out = nullptr;
  if (candidate == nullptr || candidate->Size != kVEZOIsapiReferenceSize || candidate->Name[0] == '\0') return 2;
  VEZOIsapiReference* tail = nullptr;
  VEZOIsapiReference* ref = FindIsapi(ws, candidate, &tail, 0);
  bool added = false;
  if (ref != nullptr) {
    // Only lists the candidate brings are replaced; the others survive the update. Resetting
    // pointer and count is what lets the copy step further down run.
    if (candidate->Description != nullptr && candidate->DescriptionCount != 0) {
      FreeMessages(ref->Description, ref->DescriptionCount);
      ref->Description = nullptr;
      ref->DescriptionCount = 0;
    }
    if (candidate->Properties != nullptr && candidate->PropertiesCount != 0) {
      FreeEntries(ref->Properties, ref->PropertiesCount);
      ref->Properties = nullptr;
      ref->PropertiesCount = 0;
    }
    if (candidate->Status != nullptr && candidate->StatusCount != 0) {
      FreeEntries(ref->Status, ref->StatusCount);
      ref->Status = nullptr;
      ref->StatusCount = 0;
    }
  } else {
    ref = PoolNew<VEZOIsapiReference>(&ws->Pool, &ws->PoolTag, kModule, __LINE__);
    if (ref == nullptr) return 1;
    *ref = *candidate;
    ref->Next = nullptr;
    // The struct copy also took the candidate's list pointers. They are cleared so that the
    // reference never owns the caller's lists and the copies below are made.
    ref->Description = nullptr;
    ref->DescriptionCount = 0;
    ref->Properties = nullptr;
    ref->PropertiesCount = 0;
    ref->Status = nullptr;
    ref->StatusCount = 0;
    if (tail != nullptr) tail->Next = ref; else ws->Extensions = ref;
    if (ref->ExtensionId[0] == '\0') {
      char id[260];
      // The identifier joins the device, the time, a running number and the reference's address.
      // The number tells apart registrations made within the same second.
      snprintf(id, sizeof id, "%s:%6.6s%2.2s:%p", ws->DeviceId, IdCharacters(NowSeconds(), 6).c_str(),
               IdCharacters(g_registrations, 2).c_str(), static_cast<void*>(ref));
      g_registrations++;
      CopyText(ref->ExtensionId, sizeof ref->ExtensionId, id);
    }
    added = true;
  }
  // For an existing reference these fields follow the latest registration, while its Name,
  // Redirect and ExtensionId stay as they were.
  memcpy(ref->File, candidate->File, sizeof ref->File);
  memcpy(ref->Script, candidate->Script, sizeof ref->Script);
  memcpy(ref->UrlBase, candidate->UrlBase, sizeof ref->UrlBase);
  ref->Flags = candidate->Flags;
  if (strcmp(candidate->HostInetPort, "-1") == 0) CopyText(ref->HostInetPort, sizeof ref->HostInetPort, "-1");
  if (ref->Description == nullptr && ref->DescriptionCount == 0 && candidate->Description != nullptr) {
    ref->Description = CopyMessages(ws, candidate->Description, candidate->DescriptionCount);
    // The count is set only once the copy exists, so a failed copy leaves a null list with a count
    // of 0.
    if (ref->Description != nullptr) ref->DescriptionCount = candidate->DescriptionCount;
  }
  if (ref->Properties == nullptr && ref->PropertiesCount == 0 && candidate->Properties != nullptr) {
    ref->Properties = CopyEntries(ws, candidate->Properties, candidate->PropertiesCount);
    if (ref->Properties != nullptr) ref->PropertiesCount = candidate->PropertiesCount;
  }
  if (ref->Status == nullptr && ref->StatusCount == 0 && candidate->Status != nullptr) {
    ref->Status = CopyEntries(ws, candidate->Status, candidate->StatusCount);
    if (ref->Status != nullptr) ref->StatusCount = candidate->StatusCount;
  }
  // Comes after the lists are in place, since it may save the reference to the file.
  LoadIsapiReference(ws, ref, candidate->HttpExtensionProc, added);
  if (strcmp(ref->HostInetPort, "-1") != 0) ws->Flags.fetch_or(WS_NOTICE_DUE);
  StampConfiguration(ws);
  if (out != nullptr) *out = ref;
  return 0;
}

// Looks up the URL with both fallbacks allowed: the same name on another host, then the host's "/"
// entry. The key is a temporary that FindIsapi fills in, and an empty URL finds nothing.
VEZOIsapiReference* FindExtensionForUrl(WorkingSet* ws, const char* url) {
  auto* key = new VEZOIsapiReference{};
  key->Size = kVEZOIsapiReferenceSize;
  CopyText(key->Name, sizeof key->Name, url);
  CriticalSection cs(2, kModule, __LINE__);
  VEZOIsapiReference* ref = key->Name[0] ? FindIsapi(ws, key, nullptr, 3) : nullptr;
  delete key;
  // References reloaded from another instance's file arrive without a handler and get the proxy on
  // first use. Once it is bound, later requests skip this and the file isn't saved again.
  if (ref != nullptr && ref->HttpExtensionProc == nullptr)
    LoadIsapiReference(ws, ref, VqxVEZOGenericProxyServer, false);
  return ref;
}

// A script a request names ("/script/x.dll") is only looked up: no module is
// ever loaded from a URL, so a request never adds a reference (nor rewrites
// the extension file).
VEZOIsapiReference* FindRequestedModule(WorkingSet* ws, const char* script) {
  // Registration can unlink and free references, so the walk needs the section.
  CriticalSection cs(2, kModule, __LINE__);
  for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next)
    if (r->Script[0] != '\0' && OSCompareNoCase(r->Script, script) == 0) return r;
  return nullptr;
}

// Writes only references whose Redirect is the given one, so those learned from other instances
// aren't saved again under this one. Each record is a fixed part followed by its description,
// property and status lists. The order and widths must stay in step with DecodeExtensionFile and
// with the host name offset used when reloading.
std::vector<uint8_t> EncodeExtensionFile(const VEZOIsapiReference* list, const char* redirect) {
  ByteWriter w;
  for (const VEZOIsapiReference* r = list; r != nullptr; r = r->Next) {
    if (OSCompareNoCase(r->Redirect, redirect) != 0) continue;
    w.u32(kVEZOIsapiReferenceSize);
    w.text(r->Name, 260);
    w.text(r->File, 260);
    w.text(r->Script, 260);
    w.text(r->UrlBase, 260);
    w.u32(r->Flags);
    w.u32(r->DescriptionCount);
    w.u32(r->Description != nullptr ? 1 : 0);
    w.u32(r->PropertiesCount);
    w.u32(r->Properties != nullptr ? 1 : 0);
    w.u32(r->StatusCount);
    w.u32(r->Status != nullptr ? 1 : 0);
    // Function addresses and the chain link are valid only in this process, so zeros hold their
    // places.
    w.u32(0);   // callbacks
    w.u32(0);
    w.u32(0);
    w.u32(0);   // Next
    w.u32(r->Handle);
    w.u32(r->IsapiVersion.dwExtensionVersion);
    w.text(r->IsapiVersion.lpszExtensionDesc, 256);
    w.text(r->Redirect, 60);
    w.text(r->DeviceId, 64);
    w.text(r->ExtensionId, 260);
    w.text(r->HostName, 260);
    w.text(r->HostInetAddress, 32);
    w.text(r->HostInetPort, 8);
    if (r->Description != nullptr || r->DescriptionCount != 0) EncodeMessages(w, r->Description, r->DescriptionCount);
    if (r->Properties != nullptr || r->PropertiesCount != 0)
      EncodeEntries(w, r->Properties, r->PropertiesCount, false);
    if (r->Status != nullptr || r->StatusCount != 0) EncodeEntries(w, r->Status, r->StatusCount, true);
  }
  return std::move(w.data());
}

// Stops at the first damaged entry and returns those read completely before it. The error text is
// set only if the caller passed a string for it.
std::vector<DecodedExtension> DecodeExtensionFile(const uint8_t* data, size_t size, std::string* error) {
  std::vector<DecodedExtension> out;
  ByteReader r(data, size);
  while (r.remaining() > 0) {
    size_t at = r.position();
    DecodedExtension d;
    VEZOIsapiReference& ref = d.ref;
    ref.Size = r.u32();
    // The size word has already been consumed, hence the 4 bytes less. Passing this check means
    // the fixed part can be read without running out of data.
    if (!r.ok() || ref.Size != kVEZOIsapiReferenceSize || r.remaining() < kVEZOIsapiReferenceSize - 4) {
      if (error) {
        char m[128];
        snprintf(m, sizeof m, "%s: size %08X(%08X) error @%08X\n", "VqxVEZOReloadIsapiExtension", ref.Size,
                 kVEZOIsapiReferenceSize, static_cast<unsigned>(at));
        *error = m;
      }
      break;
    }
    r.text(ref.Name, 260);
    r.text(ref.File, 260);
    r.text(ref.Script, 260);
    r.text(ref.UrlBase, 260);
    ref.Flags = r.u32();
    uint32_t descriptionCount = r.u32(), descriptionPointer = r.u32();
    uint32_t propertiesCount = r.u32(), propertiesPointer = r.u32();
    uint32_t statusCount = r.u32(), statusPointer = r.u32();
    // Four words of 4 bytes: the three callbacks and Next.
    r.skip(16);
    ref.Handle = r.u32();
    ref.IsapiVersion.dwExtensionVersion = r.u32();
    r.text(ref.IsapiVersion.lpszExtensionDesc, 256);
    r.text(ref.Redirect, 60);
    r.text(ref.DeviceId, 64);
    r.text(ref.ExtensionId, 260);
    r.text(ref.HostName, 260);
    r.text(ref.HostInetAddress, 32);
    r.text(ref.HostInetPort, 8);
    // Handle was read only to move the reader on; a value from another process is of no use here.
    ref.Handle = 0;
    auto fail = [&](const char* what, uint32_t value) {
      if (error) {
        char m[128];
        snprintf(m, sizeof m, "%s: %s error @%08X(%08X)\n", "VqxVEZOReloadIsapiExtension", what,
                 static_cast<unsigned>(at), value);
        *error = m;
      }
    };
    if ((descriptionCount == 0) != (descriptionPointer == 0)) {
      fail("description", descriptionCount);
      break;
    }
    // The flag records that a list was present even if it held nothing but a terminator, and
    // BuildLists then creates a list for it.
    if (descriptionPointer != 0) {
      d.hasDescriptions = true;
      if (!DecodeMessages(r, descriptionCount, &d.descriptions)) {
        fail("description", descriptionCount);
        break;
      }
    }
    if ((propertiesCount == 0) != (propertiesPointer == 0)) {
      fail("properties", propertiesCount);
      break;
    }
    if (propertiesPointer != 0) {
      d.hasProperties = true;
      if (!DecodeEntries(r, propertiesCount, &d.properties, false)) {
        fail("properties", propertiesCount);
        break;
      }
    }
    if ((statusCount == 0) != (statusPointer == 0)) {
      fail("status", statusCount);
      break;
    }
    if (statusPointer != 0) {
      d.hasStatus = true;
      if (!DecodeEntries(r, statusCount, &d.status, true)) {
        fail("status", statusCount);
        break;
      }
    }
    // Reached only when all lists were read, so a partly decoded entry is never returned.
    out.push_back(std::move(d));
  }
  return out;
}

// Does nothing while the configuration has no id, as there is no file name to use then.
void VqxVEZOSaveIsapiExtension(WorkingSet* ws) {
  if (ws->ConfigurationId == 0) return;
  std::vector<uint8_t> data;
  // Registration gets here with the section already held, other callers may not, so it is entered
  // only when needed. In that second case the file is written after the section has been left.
  if (OSHoldsCriticalSection(2)) {
    data = EncodeExtensionFile(ws->Extensions, OwnRedirect(ws).c_str());
  } else {
    CriticalSection cs(2, kModule, __LINE__);
    data = EncodeExtensionFile(ws->Extensions, OwnRedirect(ws).c_str());
  }
  std::string path = ExtensionFileName(ws, ws->ConfigurationId);
  int fd = VqxVEZOOpenSharedFileWithWait(path.c_str(), 0x200, 1, 0600, 3);
  if (fd < 0) return;
  size_t done = 0;
  // write may take fewer bytes than asked for, so the loop goes on from where it stopped. An error
  // ends it.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// Registers the extensions that another instance saved. A positive port is that of the instance
// that owns the file, 0 removes the file, and a negative port loads the entries with their saved
// address and redirect but with "-1" as host port.
void VqxVEZOReloadIsapiExtension(WorkingSet* ws, uint32_t id, int32_t port) {
  const char* fn = "VqxVEZOReloadIsapiExtension";
  std::string path = ExtensionFileName(ws, id);
  int fd = OpenForReading(path);
  if (fd < 0) return;
  std::vector<uint8_t> data = ReadWhole(fd);
  close(fd);
  // The first word is the record size in little-endian order. A file under 4 bytes counts as size
  // 0 and is removed below.
  uint32_t firstSize = data.size() >= 4 ? data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24 : 0;
  char firstHost[260] = {};
  // 1736 is where HostName starts in a record: 1044 bytes up to the end of UrlBase, 52 for the 13
  // words after it, then 256 + 60 + 64 + 260.
  if (data.size() >= 1736 + 260) {
    ByteReader r(data.data() + 1736, 260);
    r.text(firstHost, 260);
  }
  if (data.size() < firstSize || firstSize < kVEZOIsapiReferenceSize || strcmp(firstHost, ws->HostName) != 0) {
    VEZO_TRACE(kDbgConfiguration, "%s: invalid (%d > %d) || ('%s' != '%s')\n", fn, static_cast<int>(firstSize),
               static_cast<int>(data.size()), firstHost, ws->HostName);
    unlink(path.c_str());
    return;
  }
  if (port == 0) {
    VEZO_TRACE(kDbgConfiguration, "%s: port is 0\n", fn);
    unlink(path.c_str());
    return;
  }
  // The entries of this instance are already in its own chain.
  if (port > 0 && static_cast<uint32_t>(port) == ws->CurrentPort()) return;
  if (port > 0 && !VqxVEZOIsPortBound(static_cast<uint32_t>(port), ws)) {
    VEZO_TRACE(kDbgConfiguration, "%s: remove %s\n", fn, path.c_str());
    unlink(path.c_str());
    return;
  }
  std::string error;
  // A decoding error is only traced; the complete entries before it are still registered.
  std::vector<DecodedExtension> entries = DecodeExtensionFile(data.data(), data.size(), &error);
  if (!error.empty()) VEZO_TRACE(kDbgConfiguration, "%s", error.c_str());
  // Taken only now, so the waits and reads above don't hold up other users of the chain. It stays
  // held for the whole loop because registration needs it.
  CriticalSection cs(2, kModule, __LINE__);
  for (DecodedExtension& d : entries) {
    VEZOIsapiReference* c = &d.ref;
    c->GetExtensionVersion = nullptr;
    c->HttpExtensionProc = nullptr;
    c->TerminateExtension = nullptr;
    c->Next = nullptr;
    c->Handle = 0;
    // A module reference that an older server saved for a requested script
    // names a file no instance loads: it is dropped.
    if (c->Script[0] != '\0' && c->File[0] != '\0') continue;
    if (port < 0) {
      CopyText(c->HostInetPort, sizeof c->HostInetPort, "-1");
    } else {
      // Emptying these makes FindIsapi fill in this host's address and build the redirect from it
      // and the port set below.
      c->HostInetAddress[0] = '\0';
      c->Redirect[0] = '\0';
      CopyText(c->HostInetPort, sizeof c->HostInetPort, std::to_string(port).c_str());
    }
    // These lists are temporary: registration makes its own copies, so they are freed right after
    // the call whether it succeeded or not.
    BuildLists(ws, d, c);
    uint32_t rc = VqxVEZORegisterIsapiReference(ws, c, nullptr);
    FreeMessages(c->Description, c->DescriptionCount);
    FreeEntries(c->Properties, c->PropertiesCount);
    FreeEntries(c->Status, c->StatusCount);
    if (rc != 0) break;
  }
}

// Checks the saved file of another id, not the chain in memory. The port must match exactly and
// the name without regard to case; a file that can't be opened counts as not registered.
int IsapiNameRegistered(WorkingSet* ws, uint32_t id, const VEZOIsapiReference* ref) {
  int fd = OpenForReading(ExtensionFileName(ws, id));
  if (fd < 0) return 0;
  std::vector<uint8_t> data = ReadWhole(fd);
  close(fd);
  for (const DecodedExtension& d : DecodeExtensionFile(data.data(), data.size(), nullptr))
    if (strcmp(d.ref.HostInetPort, ref->HostInetPort) == 0 && OSCompareNoCase(d.ref.Name, ref->Name) == 0) return 1;
  return 0;
}

}  // namespace vezo

using namespace vezo;

// Public entry point: validates and normalizes the caller's structure on a private copy, so the
// caller's own is never changed. Returns 2 for bad arguments, otherwise the result of the
// registration.
uint32_t VEZORegisterIsapiExtension(WorkingSet* ws, const VEZOIsapiExtension* ext) {
  if (ws == nullptr || ext == nullptr || ext->Size != kVEZOIsapiExtensionSize || ext->Name[0] == '\0') return 2;
  auto* c = new VEZOIsapiReference{};
  static_cast<VEZOIsapiExtension&>(*c) = *ext;
  // The copy above also brought the smaller structure's Size, which the registration would refuse.
  c->Size = kVEZOIsapiReferenceSize;
  // The arrays come from the caller and may be filled to the last byte, so they are terminated
  // before string functions read them.
  c->Name[sizeof c->Name - 1] = '\0';
  c->UrlBase[sizeof c->UrlBase - 1] = '\0';
  OSFixPath(c->UrlBase);
  // Trailing slashes are dropped, so "/web/" becomes "/web". A lone "/" ends up empty, and
  // FindIsapi then fills in the default base.
  size_t n = strlen(c->UrlBase);
  while (n > 0 && c->UrlBase[n - 1] == '/') c->UrlBase[--n] = '\0';
  if (c->UrlBase[0] == '/') CopyText(c->UrlBase, sizeof c->UrlBase, torvex::root_path(c->UrlBase).c_str());
  if (ws->Configuration->Flags & VEZO_CFG_HIDDEN) c->Flags |= VEZO_EXT_HIDDEN;
  uint32_t rc;
  {
    CriticalSection cs(2, "register", __LINE__);
    rc = VqxVEZORegisterIsapiReference(ws, c, nullptr);
    ws->ExtensionsChanged = 0;
  }
  delete c;
  return rc;
}
