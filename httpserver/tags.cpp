// The server's built-in form tags: JavaScript objects and collections of the
// request, the instance, its extensions, connections and management servers,
// single values, the header and content-type functions, and the debug tags.
// Values from the request are written as HTML text or as JavaScript strings,
// never as markup that a later pass would run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <functional>

#include "httpserver/discovery.h"
#include "httpserver/pagefile.h"
#include "platform/root.h"

namespace vezo {

namespace {
// Produces the output of the built-in page tags. Each tag function gets the request's control
// block, a writer and a mode: mode -1 asks for a description of the tag, other modes for its
// value. Most functions find the request block, collect their data and hand finished text to the
// writer; objects and collections share helpers that turn field lists into JavaScript. Data of the
// instance is usually copied under section 2 and written after the section is released. The last
// part applies settings that arrive as request arguments and keeps the list of management servers.
constexpr char kModule[] = "tags";
constexpr const char kReserved[] = "<!=ReservedTag>This is a reserved tag for internal use only.<!/ReservedTag>\r\n";

// Gives null for a null control block. The tags that need a request then return 1 without writing
// anything.
RequestBlock* Block(IsapiECB* ecb) { return ecb ? BlockOf(ecb->ConnID) : nullptr; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The text goes through "%s", so a percent sign in it is not taken as a format. It is passed as a
// C string and therefore ends at the first zero byte.
void Put(IsapiECB* ecb, VEZOTagWriter w, const std::string& text) {
  if (w != nullptr && !text.empty()) w(ecb, "%s", text.c_str());
}

// A JavaScript value: a quoted, escaped string or a number.
struct JsValue {
  std::string text;
  // Decides how Js() writes the value: numbers as they are, everything else escaped and in quotes.
  bool number;
  // The constructors are implicit so that field and row lists can mix text and numbers in plain
  // braces. A null pointer becomes an empty string here, which lets callers pass optional texts
  // directly.
  JsValue(const char* s) : text(s ? s : ""), number(false) {}             // NOLINT
  JsValue(const std::string& s) : text(s), number(false) {}               // NOLINT
  JsValue(std::string_view s) : text(s), number(false) {}                 // NOLINT
  JsValue(int64_t n) : text(std::to_string(n)), number(true) {}           // NOLINT
  JsValue(uint32_t n) : text(std::to_string(n)), number(true) {}          // NOLINT
  JsValue(int n) : text(std::to_string(n)), number(true) {}               // NOLINT
  std::string Js() const { return number ? text : "\"" + JsEscaped(text) + "\""; }
};
using Fields = std::vector<std::pair<const char*, JsValue>>;

// Writes a constructor function and one instance of it. For "WorkingSet" that is function
// ObjectWorkingSet() with a "this.Name = ...;" line for each field, then WorkingSet = new
// ObjectWorkingSet();. Field names go out as they are, so they must be valid JavaScript names.
std::string ObjectText(const char* x, const Fields& fields) {
  std::string s = std::string("function Object") + x + "()\r\n{\r\n";
  for (const auto& [name, value] : fields) s += std::string("this.") + name + " = " + value.Js() + ";\r\n";
  s += std::string("}\r\n") + x + " = new Object" + x + "();\r\n";
  return s;
}

std::string ObjectDescription(const char* x, const Fields& fields) {
  std::string s = std::string("</pre> Creates a JavaScript object called <b>") + x + "</b>, with the following parameters;\r\n<ul>\r\n";
  for (const auto& f : fields) s += std::string("<li>") + f.first + "\r\n";
  return s + "</ul><pre>";
}

// The caller builds the fields in either mode; the description uses just their names, the object
// their values too.
int WriteObject(IsapiECB* ecb, VEZOTagWriter w, int mode, const char* x, const Fields& fields) {
  Put(ecb, w, mode == -1 ? ObjectDescription(x, fields) : ObjectText(x, fields));
  return 1;
}

// Names the JavaScript pieces of a list: the constructor, its parameters, the array that receives
// the rows and the variable that holds their number.
struct Collection {
  const char* constructor;
  std::vector<const char*> parameters;
  const char* array;
  const char* count;
  // Matters only for an empty list. If false, the count stays at the 0 that the header declares;
  // if true, the assignment is written even for no rows.
  bool alwaysCount;
};

// The parameters double as the property names of each row object. A comma follows each but the
// last, as a trailing one would be a syntax error in older scripts.
std::string CollectionHeader(const Collection& c) {
  std::string s = std::string("function ") + c.constructor + "(\r\n";
  for (size_t i = 0; i < c.parameters.size(); i++) s += std::string(c.parameters[i]) + (i + 1 < c.parameters.size() ? ",\r\n" : "");
  s += ")\r\n{\r\n";
  for (const char* p : c.parameters) s += std::string("this.") + p + " = " + p + ";\r\n";
  s += std::string("}\r\n") + c.array + " = new Array();\r\nvar " + c.count + " = 0;\r\n";
  return s;
}

std::string CollectionRow(const Collection& c, size_t index, const std::vector<JsValue>& values) {
  std::string s = std::string(c.array) + "[" + std::to_string(index) + "] = new " + c.constructor + "(";
  for (size_t i = 0; i < values.size(); i++) s += values[i].Js() + (i + 1 < values.size() ? ",\r\n" : "");
  return s + ");\r\n";
}

// The header is written in every mode. In mode -1 it serves as the description, and with no rows
// it still declares the array and the count, so page scripts can use both.
int WriteCollection(IsapiECB* ecb, VEZOTagWriter w, int mode, const Collection& c,
                    const std::vector<std::vector<JsValue>>& rows) {
  std::string s = CollectionHeader(c);
  if (mode != -1) {
    for (size_t i = 0; i < rows.size(); i++) s += CollectionRow(c, i, rows[i]);
    if (c.alwaysCount || !rows.empty()) s += std::string(c.count) + " = " + std::to_string(rows.size()) + ";\r\n";
  }
  Put(ecb, w, s);
  return 1;
}

std::string Option(RequestBlock* b) { return b && b->HasFormValue ? std::string(b->FormValue) : std::string(); }

std::string Dotted(uint32_t networkOrder) {
  in_addr a{};
  a.s_addr = networkOrder;
  char out[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, out, sizeof out);
  return out;
}

// Address word: the four address bytes in network order read as one
// little-endian signed 32-bit number.
int32_t AddressWord(uint32_t networkOrder) { return static_cast<int32_t>(networkOrder); }

// A time of 0 means that nothing has been recorded, so the caller's placeholder is returned
// instead of a date in 1970. localtime_r fills a local struct, which keeps parallel requests
// apart.
std::string TimeOf(uint32_t t, const char* format, const char* none) {
  if (t == 0) return none;
  time_t tt = t;
  struct tm lt {};
  localtime_r(&tt, &lt);
  char out[64];
  strftime(out, sizeof out, format, &lt);
  return out;
}

// Looks for the "ENG" text only. The list ends at count or at an entry whose Size is 0, whichever
// comes first; without a match the result is empty.
std::string EngDescription(const VEZOMessage* m, uint32_t count) {
  for (uint32_t i = 0; m != nullptr && i < count && m[i].Size != 0; i++)
    if (m[i].Language && EqualNoCase(m[i].Language, "ENG")) return m[i].Content ? m[i].Content : "";
  return "";
}

// Turns backslashes into forward slashes so that paths read the same in the page. Null gives an
// empty string.
std::string Fix(const char* path) {
  std::string p = path ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// Checks every list entry up to i for null, because the list may be shorter than the caller's
// index. Returns 0 when there is no such address, otherwise the four bytes in network order.
uint32_t SegmentAddress(WorkingSet* ws, uint32_t i) {
  if (ws->HostEntity == nullptr || ws->HostEntity->h_addr_list == nullptr) return 0;
  for (uint32_t k = 0; k <= i; k++)
    if (ws->HostEntity->h_addr_list[k] == nullptr) return 0;
  uint32_t a;
  memcpy(&a, ws->HostEntity->h_addr_list[i], 4);
  return a;
}

bool Admin(RequestBlock* b) { return b != nullptr && SessionAdministrator(b); }

// ------------------------------------------------------------ objects

int ObjectIsapiECB(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  Fields f = {{"cbSize", ecb->cbSize},
              {"dwVersion", ecb->dwVersion},
              {"dwHttpStatusCode", ecb->dwHttpStatusCode},
              {"lpszLogData", ecb->lpszLogData},
              {"lpszMethod", ecb->lpszMethod},
              {"lpszQueryString", ecb->lpszQueryString},
              {"lpszPathInfo", ecb->lpszPathInfo},
              {"lpszPathTranslated", Fix(ecb->lpszPathTranslated)},
              {"cbTotalBytes", ecb->cbTotalBytes},
              {"cbAvailable", ecb->cbAvailable},
              {"lpszContentType", ecb->lpszContentType}};
  return WriteObject(ecb, w, mode, "IsapiECB", f);
}

int ObjectHTTPRequest(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  // Indexed by the request's method number. Numbers of 8 and above fall back to the empty name at
  // index 0, so the array and the limit have to change together.
  static const char* kMethods[] = {"", "GET", "POST", "HEAD", "PUT", "OPTIONS", "M-GET", "M-POST"};
  std::string content;
  // The body need not end with a zero byte, so its length is bounded by ContentLength. It is also
  // cut at the first zero byte.
  if (b->Content != nullptr) content.assign(reinterpret_cast<const char*>(b->Content), strnlen(reinterpret_cast<const char*>(b->Content), b->ContentLength));
  Fields f = {{"Size", b->Size},
              {"KeepAlive", b->KeepAlive},
              {"Error", b->Result},
              {"DataInBuffer", b->Buffer.filled},
              {"DataInSize", b->Buffer.size},
              {"Method", kMethods[b->Method < 8 ? b->Method : 0]},
              {"MajorVersion", b->HttpMajor},
              {"MinorVersion", b->HttpMinor},
              {"FullUri", std::string(b->Path)},
              {"CGIReference", std::string(b->ScriptName)},
              {"RequestType", std::string(b->ContentType)},
              {"RequestLength", b->ContentLength},
              {"RequestMode", b->RequestFlags},
              {"Request", content},
              {"IfModifiedSince", std::string(b->IfModifiedSince)},
              {"Cookie", std::string(b->Cookie)},
              // Decoded Basic passwords never reach a page.
              {"Credentials", ""}};
  return WriteObject(ecb, w, mode, "HTTPRequest", f);
}

int ObjectWorkingSet(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  WorkingSet* ws = b->Ws;
  // Arguments are applied before the values are collected, so the page shows the new settings. In
  // mode -1 nothing is applied; listing the tags must not change the server.
  if (mode != -1 && w != nullptr) {
    const char* args = GetRequestArguments(b, "+");
    if (args != nullptr && *args != '\0') SetObjectWorkingSet(b, args, nullptr);
  }
  Fields f;
  {
    // The fields are copied under the section and written after it. Of the discovery intervals
    // only the first adapter's is shown, or 0 when there is none.
    CriticalSection cs(2, kModule, __LINE__);
    f = {{"Size", ws->Size},
         {"Name", ws->Name},
         {"MajorVersion", ws->MajorVersion},
         {"MinorVersion", ws->MinorVersion},
         {"LastUser", ws->LastUser},
         {"ConfigurationId", ws->ConfigurationId},
         {"Realm", ws->Realm},
         {"DeviceId", ws->DeviceId},
         {"SystemName", ws->SystemName},
         {"HostName", ws->HostName[0] ? ws->HostName : "localhost"},
         {"HostNetIp", Dotted(*reinterpret_cast<const uint32_t*>(ws->HostNetIp))},
         {"WBEMPort", ws->WBEMPort},
         {"Port", ws->CurrentPort()},
         {"DiscoveryInterval", ws->AdapterCount && ws->DiscoveryInterval ? ws->DiscoveryInterval[0] : 0u},
         {"ClientProxy", std::string(ws->ClientProxy)},
         {"UserExpiration", ws->UserExpirationDays},
         {"Error", ws->Error}};
  }
  return WriteObject(ecb, w, mode, "WorkingSet", f);
}

// ---------------------------------------------------------- collections

const Collection kExtensionCollection{"ObjectIsapiExtension",
                                      {"Size", "Redirect", "Name", "File", "Script", "UrlBase", "Flags", "ExtensionId",
                                       "Description", "IsapiVersion"},
                                      "IsapiExtension", "IsapiExtensionCount", false};
// Used by ObjectIsapiProperties and ObjectVEZDProperties, which therefore write the same
// JavaScript names. PropertyRows and ResolveRights address the two "Authorized" columns by
// position, 5 and 7, so reordering the parameters means changing both.
const Collection kPropertyCollection{"ObjectIsapiProperties",
                                     {"Extension", "Port", "Name", "Description", "ReadAccess", "ReadAuthorized",
                                      "WriteAccess", "WriteAuthorized"},
                                     "IsapiProperties", "IsapiPropertiesCount", false};

int ObjectIsapiExtension(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  std::vector<std::vector<JsValue>> rows;
  if (mode != -1) {
    // The extension list may change while other requests run. Each row holds its own copies of the
    // texts, so the section can be released before anything is written.
    CriticalSection cs(2, kModule, __LINE__);
    for (VEZOIsapiReference* r = b->Ws->Extensions; r != nullptr; r = r->Next)
      rows.push_back({r->Size, Fix(r->Redirect), Fix(r->Name), Fix(r->File), Fix(r->Script), Fix(r->UrlBase), r->Flags,
                      r->ExtensionId, EngDescription(r->Description, r->DescriptionCount),
                      r->IsapiVersion.lpszExtensionDesc});
  }
  return WriteCollection(ecb, w, mode, kExtensionCollection, rows);
}

// Appends one row for each property of the extension; the array ends at an entry whose Size is 0.
// The caller must hold section 2 and must run ResolveRights after releasing it, because the rows
// are not finished yet.
void PropertyRows(RequestBlock* b, VEZOIsapiReference* r, std::vector<std::vector<JsValue>>* rows) {
  for (uint32_t i = 0; r->Properties != nullptr && r->Properties[i].Size != 0; i++) {
    const VEZOIsapiProperty& p = r->Properties[i];
    // The name under which the rights are looked up. Port text "8080", extension "/Proxy" and
    // property "Debug" give ":8080/Proxy/Debug".
    std::string key = std::string(":") + r->HostInetPort + r->Name + "/" + (p.Name ? p.Name : "");
    rows->push_back({r->Name, r->HostInetPort, p.Name ? p.Name : "", EngDescription(p.Description, p.DescriptionCount),
                     p.ReadAccess, "", p.WriteAccess, ""});
    rows->back()[5] = JsValue(std::string(key));   // resolved below, outside the lock
  }
  (void)b;
}

// Finishes the rows of PropertyRows and must run exactly once on them, since it overwrites the
// lookup key. An answer counts only with the top bit set: 0x80000003 gives yes and yes, 0x80000001
// yes and no, and 0 gives no twice.
void ResolveRights(RequestBlock* b, std::vector<std::vector<JsValue>>* rows) {
  for (auto& row : *rows) {
    // Read before the next statement replaces column 5, where the key is stored.
    uint32_t rights = AccessRights(b, row[5].text.c_str());
    row[5] = JsValue((rights & 0x80000001u) == 0x80000001u ? "yes" : "no");
    row[7] = JsValue((rights & 0x80000002u) == 0x80000002u ? "yes" : "no");
  }
}

int ObjectIsapiProperties(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  std::vector<std::vector<JsValue>> rows;
  if (mode != -1 && b->Extension != nullptr) {
    {
      // The inner braces end the section before ResolveRights runs, so the rights lookup does not
      // happen while section 2 is held.
      CriticalSection cs(2, kModule, __LINE__);
      PropertyRows(b, b->Extension, &rows);
    }
    ResolveRights(b, &rows);
  }
  return WriteCollection(ecb, w, mode, kPropertyCollection, rows);
}

// Works like ObjectIsapiProperties but covers every registered extension instead of the one that
// serves the request. All rows are gathered in one pass under the section, then resolved together.
int ObjectVEZDProperties(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  std::vector<std::vector<JsValue>> rows;
  if (mode != -1) {
    {
      CriticalSection cs(2, kModule, __LINE__);
      for (VEZOIsapiReference* r = b->Ws->Extensions; r != nullptr; r = r->Next) PropertyRows(b, r, &rows);
    }
    ResolveRights(b, &rows);
  }
  return WriteCollection(ecb, w, mode, kPropertyCollection, rows);
}

int ObjectIsapiStatus(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  static const Collection c{"ObjectIsapiStatus", {"Name", "Description", "Condition", "Status"}, "IsapiStatus",
                            "IsapiStatusCount", false};
  std::vector<std::vector<JsValue>> rows;
  if (mode != -1 && b->Extension != nullptr) {
    // The status array belongs to the extension and ends at an entry whose Size is 0. Missing
    // names become empty strings.
    CriticalSection cs(2, kModule, __LINE__);
    VEZOIsapiReference* r = b->Extension;
    for (uint32_t i = 0; r->Status != nullptr && r->Status[i].Size != 0; i++)
      rows.push_back({r->Status[i].Name ? r->Status[i].Name : "",
                      EngDescription(r->Status[i].Description, r->Status[i].DescriptionCount), r->Status[i].Condition,
                      r->Status[i].Status});
  }
  return WriteCollection(ecb, w, mode, c, rows);
}

// Needs no request block, because the addresses come from the system at the time of the call. In
// mode -1 they are not fetched.
int ObjectIpAddresses(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  static const Collection c{"ObjectIpAddresses", {"Address"}, "NetworkIpAddresses", "NetworkIpAddressCount", false};
  std::vector<std::vector<JsValue>> rows;
  if (mode != -1)
    for (uint32_t a : OSInterfaceAddresses()) rows.push_back({Dotted(a)});
  return WriteCollection(ecb, w, mode, c, rows);
}

int ObjectDiscoveryData(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  static const Collection c{"ObjectDiscoveryData",
                            {"Address", "Type", "Name", "Id", "Interval", "Update", "Broadcast", "Check", "Threshold",
                             "State", "Master", "Reachable"},
                            "DiscoveryData", "DiscoveryDataCount", true};
  RequestBlock* b = Block(ecb);
  std::vector<std::vector<JsValue>> rows;
  if (mode != -1 && b != nullptr) {
    for (const DiscoveryRow& r : DiscoveryRows(b->Ws)) {
      const uint8_t* e = r.entry;
      uint32_t type = GetLe32(e + kEntType);
      // Tests the high bits from the top down. 0x40000000 gives 2 whatever else is set, 0x20000000
      // and 0x10000000 together give 1, and 0x10000000 alone gives 0. The rest gives 3, for
      // example 0x20000000 alone.
      int master = (type & 0x40000000u) ? 2 : (type & 0x30000000u) == 0x30000000u ? 1 : (type & 0x10000000u) ? 0 : 3;
      // The name fields are read up to 64 bytes and need no terminator when they are full, hence
      // the bounded length.
      auto text = [e](size_t at) { return std::string(reinterpret_cast<const char*>(e + at), strnlen(reinterpret_cast<const char*>(e + at), 64)); };
      rows.push_back({static_cast<int64_t>(AddressWord(r.address)), type, text(kEntDevName), text(kEntDevId),
                      GetLe32(e + kEntInterval), TimeOf(GetLe32(e + kEntStartTime), "%m/%d/%Y %H:%M", "--/--/---- --:--"),
                      TimeOf(GetLe32(e + kEntBroadcast), "%H:%M", "--:--"), TimeOf(GetLe32(e + kEntCheck), "%H:%M", "--:--"),
                      static_cast<uint32_t>(e[kEntThreshold]), static_cast<uint32_t>(e[kEntState]), master, 2});
    }
  }
  return WriteCollection(ecb, w, mode, c, rows);
}

int ObjectManagementServers(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  static const Collection c{"ObjectManagementServers",
                            {"Adapter", "Address", "Group", "HostName", "IpAddress", "IpPort", "Url", "Time", "Status",
                             "Registration", "Reachable"},
                            "ManagementServers", "ManagementServersCount", true};
  std::vector<std::vector<JsValue>> rows;
  if (mode != -1) {
    WorkingSet* ws = b->Ws;
    CriticalSection cs(2, kModule, __LINE__);
    for (uint32_t i = 0; i < ws->AdapterCount; i++) {
      int32_t address = AddressWord(SegmentAddress(ws, i));
      uint32_t group = ws->DiscoveryGroup ? ws->DiscoveryGroup[i] : 0;
      bool any = false;
      for (const ManagementServer& m : ws->ManagementServers) {
        // An entry counts only when it belongs to this adapter and has bit 1 of its flags set,
        // which VqxVEZOAddManagementServer sets.
        if (m.segment != i || !(m.flags & 1)) continue;
        any = true;
        // Takes everything behind "server=", 7 characters long, up to the end of the text:
        // "server=pending" gives "pending". A result of 20 or more characters is shown as empty.
        const char* reg = strstr(m.registration, "server=");
        std::string value = reg ? reg + 7 : "";
        if (value.size() >= 20) value.clear();
        rows.push_back({static_cast<int>(i), static_cast<int64_t>(address), group, m.name,
                        static_cast<int64_t>(AddressWord(m.address)), static_cast<uint32_t>(m.port), m.url,
                        TimeOf(m.time, "%m/%d/%Y %H:%M", "--/--/---- --:--"), m.status, value, 2});
      }
      // An adapter without servers still gets one row with placeholders, so each adapter appears
      // in the page.
      if (!any)
        rows.push_back({static_cast<int>(i), static_cast<int64_t>(address), group, "", 0, 0, "", "--/--/---- --:--", 0,
                        "", 2});
    }
  }
  return WriteCollection(ecb, w, mode, c, rows);
}

int ObjectConnectionData(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  static const Collection c{"ObjectConnectionData",
                            {"Address", "Port", "FirstConnection", "LastConnection", "Request", "Flags", "Url"},
                            "ConnectionData", "ConnectionDataCount", true};
  std::vector<std::vector<JsValue>> rows;
  if (mode != -1) {
    WorkingSet* ws = b->Ws;
    // Raised for the length of the walk and lowered after it. The two calls must stay paired; a
    // return between them would leave the hold in place.
    ws->RequestListHold.fetch_add(1);
    {
      CriticalSection cs(2, kModule, __LINE__);
      for (ConnectionRecord* r = ws->Connections; r != nullptr; r = r->next) {
        // A connection without a request in progress has no active block. It is then shown with
        // request 0 and "[unknown]" as its address.
        rows.push_back({static_cast<int64_t>(AddressWord(r->address)), static_cast<uint32_t>(r->port),
                        TimeOf(r->firstSeen, "%B %d, %Y %I:%M:%S %p", ""), TimeOf(r->lastRequest, "%B %d, %Y %I:%M:%S %p", ""),
                        static_cast<int64_t>(r->active ? 1 : 0), r->flags,
                        r->active ? std::string(r->active->Path) : std::string("[unknown]")});
      }
    }
    ws->RequestListHold.fetch_sub(1);
  }
  return WriteCollection(ecb, w, mode, c, rows);
}

// ---------------------------------------------------------------- values

int VariablesProxyConfiguration(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  if (mode == -1) {
    Put(ecb, w, "</pre> Creates a JavaScript variable called <b>ProxyConfigurationLoginRequired</b>, with a value of; 'yes' or 'no'\r\n<pre>");
  } else {
    // The flag says that anonymous use is switched off, so a set flag means that a login is
    // required.
    Put(ecb, w, std::string("var ProxyConfigurationLoginRequired = \"") + (b->Ws->HasFlag(WS_NO_ANONYMOUS) ? "yes" : "no") + "\";\r\n");
  }
  return 1;
}

// A value tag: the description in mode -1, else the value (HTML text when it
// comes from the request).
int Value(IsapiECB* ecb, VEZOTagWriter w, int mode, const char* description, const std::function<std::string(RequestBlock*)>& value) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  // The callback runs only when the value is wanted, so the description in mode -1 never touches
  // the request's data. Escaping is left to the callback; whatever it returns is written as it is.
  Put(ecb, w, mode == -1 ? std::string(description) : value(b));
  return 1;
}

// Picks the session key out of the cookie header. The offset 12 is the length of "Torvex-VEZD=",
// and the value ends at the next semicolon: "a=1; Torvex-VEZD=K7; b=2" gives "K7". At most 256
// characters are returned, and nothing when the name is absent.
std::string SessionCookie(RequestBlock* b) {
  const char* at = strstr(b->Cookie.c_str(), "Torvex-VEZD=");
  if (at == nullptr) return "";
  std::string v(at + 12);
  v = v.substr(0, v.find(';'));
  return v.substr(0, 256);
}

int StringUserCookie(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre> Returns the cookie received with a request.<pre>", [](RequestBlock* b) { return Escaped(b->Cookie); });
}
int StringSessionKey(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre> Returns the session key associated with a request.<pre>",
               [](RequestBlock* b) { return Escaped(SessionCookie(b)); });
}
int StringResponseCookie(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre> Returns the cookie to be returned with a request.<pre>",
               [](RequestBlock* b) { return Escaped(b->SetCookie); });
}
int StringSystemName(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre> Returns the system name.<pre>", [](RequestBlock* b) {
    CriticalSection cs(2, kModule, __LINE__);
    return Escaped(b->Ws->SystemName);
  });
}
int StringIsapiAlias(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre> Returns the extension name.<pre>",
               [](RequestBlock* b) { return Escaped(b->Extension ? b->Extension->Name : ""); });
}
int StringQueryString(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre> Returns the query string of the request.<pre>",
               [](RequestBlock* b) { return Escaped(GetVariable(b, "QUERY_STRING")); });
}
int StringUserAccountName(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre> Returns the account name.<pre>", [](RequestBlock* b) {
    // The session is read under section 6, not under section 2 as the instance's settings are. The
    // returned string is complete before the section is released. A request without a session is
    // shown as "anonymous".
    CriticalSection cs(6, kModule, __LINE__);
    return Escaped(b->UserSession ? b->UserSession->name : "anonymous");
  });
}
int StringUserAccountGroup(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre> Returns the account group.<pre>", [](RequestBlock* b) { return Escaped(b->Group); });
}
int StringRedirectUrl(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m,
               "</pre>Returns the redirect URL information if the request has been redirected via an HTTP status "
               "redirection.<pre>",
               [](RequestBlock* b) {
                 // Uses the request's own path when no target was given. All leading slashes are
                 // removed in the step below, so "//host/x" becomes "host/x" and remains a path of
                 // this server once a single slash is put in front.
                 std::string u(b->RedirectUrl.empty() ? b->Path : b->RedirectUrl);
                 while (!u.empty() && u.front() == '/') u.erase(0, 1);
                 // The login page goes there once the user has logged in, as
                 // a request of its own origin: a return that another origin
                 // asked for goes home instead when the page changes state.
                 if (FromAnotherOrigin(b) && ChangesState(SamePage(("/" + u).c_str()), "")) u.clear();
                 return Escaped(u);
               });
}
int StringRedirectQueryString(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m,
               "</pre>Returns the redirect URL query information if the request has been redirected via an HTTP "
               "status redirection.<pre>",
               [](RequestBlock* b) {
                 // Arguments that another origin carried are not handed back
                 // as the user's own after the login: the page returned to
                 // may apply them.
                 if (FromAnotherOrigin(b)) return std::string();
                 // Only when the request named none: an empty one stays empty.
                 if (!b->RedirectQueryGiven && b->Content != nullptr) {
                   std::string content(reinterpret_cast<const char*>(b->Content),
                                       strnlen(reinterpret_cast<const char*>(b->Content), b->ContentLength));
                   // The request's body stands in for a missing query string, so posted fields can
                   // be carried across the login. It is form-escaped for use in a query and then
                   // HTML-escaped for the page, two separate layers.
                   b->RedirectQueryString.assign(FormEscaped(content));
                 }
                 return Escaped(b->RedirectQueryString);
               });
}

struct CheckedFlag {
  const char* name;
  // Which state of the bit shows a tick: 1 ticks the box when the bit is set, 0 when it is clear.
  // "RequestLogging" has 1, so a set bit ticks it; "Scheduler" has 0, so a set bit leaves it
  // empty.
  int sense;
  uint32_t bit;
};
constexpr CheckedFlag kChecked[] = {
    {"IpSecurity", 0, 0x20},           {"UrlSynchronization", 0, 0x80}, {"RequestLogging", 1, 0x100},
    {"ActiveDiscovery", 0, 0x4},       {"AutoDeleteUsers", 0, 0x200},   {"DiscoveryMaster", 0, 0x400},
    {"FullDiscovery", 1, 0x800},       {"AnonymousAccess", 0, 0x10},    {"AutoDisableServer", 1, 0x4000},
    {"SleepModeCheck", 1, 0x40000},    {"LocalSecurityAccess", 1, 0x80000}, {"Scheduler", 0, 0x200000},
    {"TargetFileDelete", 0, 0x2000000},
};

int StringChecked(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  static const char kDescription[] = "</pre>&lt;!.StringChecked=[flag]&gt;<br>Returns whether the internal flag specified is 'checked' or not.<pre>";
  if (mode == -1 || !b->HasFormValue) {
    Put(ecb, w, kDescription);
    return 1;
  }
  std::string o = Option(b);
  // This one has no bit of its own: it is ticked when a proxy text is present. It is therefore
  // answered before the flag table is searched.
  if (o == "ClientProxySet") {
    bool set;
    {
      CriticalSection cs(2, kModule, __LINE__);
      set = !b->Ws->ClientProxy.empty();
    }
    if (set) Put(ecb, w, "checked");
    return 1;
  }
  for (const CheckedFlag& f : kChecked) {
    if (!EqualNoCase(o, f.name)) continue;
    bool set = b->Ws->HasFlag(f.bit);
    // Compares the state of the bit with the wanted one, so a single test serves both senses.
    // Nothing is written for an unticked box.
    if (set == (f.sense == 1)) Put(ecb, w, "checked");
  }
  return 1;
}

int StringUserExpirationDays(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre>Returns the expiration duration in days for user information.<pre>",
               [](RequestBlock* b) { return std::to_string(b->Ws->UserExpirationDays); });
}
int StringDiscoveryInterval(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre>Returns the broadcast interval for Auto Discovery.<pre>", [](RequestBlock* b) {
    WorkingSet* ws = b->Ws;
    // Shows the first adapter's interval. Without adapters the result is empty, and Put then
    // writes nothing.
    return ws->AdapterCount && ws->DiscoveryInterval ? std::to_string(ws->DiscoveryInterval[0]) : std::string();
  });
}

int StringWorkingSet(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  if (mode == -1 || !b->HasFormValue) {
    Put(ecb, w, "</pre>&lt;!.StringWorkingSet=[options]&gt; where [options] are;\r\n<ul>\r\n<li>Proxy\r\n<li>WBEMPort\r\n<li>HTTPServerVersion\r\n<li>ConfigurationBase\r\n<li>ExtensionBase\r\n<li>DefaultLanguage\r\n</ul>\r\n<pre>");
    return 1;
  }
  WorkingSet* ws = b->Ws;
  std::string o = Option(b), v;
  {
    // The instance's state is read under its section; the output is written
    // after it, so no other request waits on this one's writing.
    CriticalSection cs(2, kModule, __LINE__);
    // An option that matches none of the names leaves v empty, so the tag writes nothing for it.
    // New options also belong in the description above.
    if (EqualNoCase(o, "Proxy")) v = ws->ClientProxy;
    else if (EqualNoCase(o, "WBEMPort")) v = std::to_string(ws->WBEMPort);
    else if (EqualNoCase(o, "HTTPServerVersion"))
      v = std::to_string(ws->MajorVersion) + "." + std::to_string(ws->MinorVersion) + "." + std::to_string(ws->Revision) +
          (ws->FinalRelease ? "" : " (Pre-Release)");
    else if (EqualNoCase(o, "ConfigurationBase")) v = ws->Configuration->WBEMDirectory;
    else if (EqualNoCase(o, "ExtensionBase")) v = ws->Configuration->ExtensionBase;
    else if (EqualNoCase(o, "DefaultLanguage")) v = ws->DefaultLanguage;
  }
  Put(ecb, w, Escaped(v));
  return 1;
}

// Formats memory as lines of 16 bytes with the address, the hex values and the readable
// characters; other bytes show as dots. Each byte takes three characters, so a full line has 48,
// and a last line of 5 bytes is padded from 15 to 48 to keep the text column straight.
std::string HexLines(const uint8_t* data, size_t size, bool wide) {
  std::string out;
  for (size_t at = 0; at < size; at += 16) {
    std::string hex, chars;
    for (size_t i = at; i < at + 16 && i < size; i++) {
      char h[4];
      snprintf(h, sizeof h, "%02X ", data[i]);
      hex += h;
      chars += isprint(data[i]) ? static_cast<char>(data[i]) : '.';
    }
    char line[160];
    if (wide)
      snprintf(line, sizeof line, "%016lX: %-48s- %-16s\r\n", reinterpret_cast<unsigned long>(data + at), hex.c_str(), chars.c_str());
    else
      snprintf(line, sizeof line, "%08X: %-48s- %-16s\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(data + at)), hex.c_str(), chars.c_str());
    // Escaped as a whole line, because the character column may contain markup characters from the
    // data.
    out += Escaped(line);
  }
  return out;
}

int StringIsapiECB(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  if (mode == -1 || !b->HasFormValue) {
    Put(ecb, w, "</pre>&lt;!.StringIsapiECB=[options]&gt; where [options] are;\r\n<ul>\r\n<li>lpszMethod\r\n<li>lpszQueryString\r\n<li>lpszPathInfo\r\n<li>lpszPathTranslated\r\n<li>cbTotalBytes\r\n<li>cbAvailable\r\n<li>lpszContentType\r\n<li>lpbData\r\n</ul>\r\n<pre>");
    return 1;
  }
  std::string o = Option(b), v;
  // Each text option is escaped on its own because it comes from the request. The numbers need no
  // escaping, and HexLines has already escaped its lines, so the common Put below must not escape
  // again.
  if (EqualNoCase(o, "lpszMethod")) v = Escaped(ecb->lpszMethod);
  else if (EqualNoCase(o, "lpszQueryString")) v = Escaped(ecb->lpszQueryString);
  else if (EqualNoCase(o, "lpszPathInfo")) v = Escaped(Fix(ecb->lpszPathInfo));
  else if (EqualNoCase(o, "lpszPathTranslated")) v = Escaped(Fix(ecb->lpszPathTranslated));
  else if (EqualNoCase(o, "lpszContentType")) v = Escaped(ecb->lpszContentType);
  else if (EqualNoCase(o, "cbTotalBytes")) v = std::to_string(ecb->cbTotalBytes);
  else if (EqualNoCase(o, "cbAvailable")) v = std::to_string(ecb->cbAvailable);
  else if (EqualNoCase(o, "lpbData"))
    v = "lpbData (" + std::to_string(ecb->cbAvailable) + " cbAvailable bytes)\r\n" +
        (ecb->lpbData ? HexLines(ecb->lpbData, ecb->cbAvailable, false) : "");
  Put(ecb, w, v);
  return 1;
}

int StringHttpRequest(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  if (mode == -1 || !b->HasFormValue) {
    Put(ecb, w, "</pre>&lt;!.StringHttpRequest=[options]&gt; where [options] are;\r\n<ul>\r\n<li>UserId\r\n<li>UserGroup\r\n<li>Url\r\n<li>StatusCode\r\n<li>StatusPhrase\r\n<li>Response\r\n</ul>\r\n<pre>");
    return 1;
  }
  std::string o = Option(b), v;
  char text[96];
  if (EqualNoCase(o, "UserId")) {
    // At least four hex digits with leading zeros: user number 26 is shown as 001A.
    snprintf(text, sizeof text, "%04X", b->UserNumber);
    v = text;
  } else if (EqualNoCase(o, "UserGroup")) {
    v = Escaped(b->Group);
  } else if (EqualNoCase(o, "Url")) {
    v = Escaped(b->Path);
  } else if (EqualNoCase(o, "StatusCode")) {
    snprintf(text, sizeof text, "%3d", static_cast<int>(b->StatusCode));
    v = text;
  } else if (EqualNoCase(o, "StatusPhrase")) {
    // The small text buffer is lent to the lookup for its result; Escaped makes a copy before the
    // buffer goes away.
    v = Escaped(VqxVEZOReasonPhrase(b->StatusCode, text, sizeof text));
  } else if (EqualNoCase(o, "Response")) {
    v = b->ResponseText;   // the server's own canned texts (with their markers)
  }
  Put(ecb, w, v);
  return 1;
}

int StringLocalAccess(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre>Returns the whether local administrator access is 'true' or 'false'.<pre>",
               [](RequestBlock* b) { return std::string(LocalAdministrator(b) ? "true" : "false"); });
}

int StringCheckSecurity(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  if (mode == -1) {
    Put(ecb, w, "</pre>&lt;!.StringCheckSecurity=[property]&gt;where [property] is one of the valid security properties defined when the ISAPI extension was registered.<pre>");
    return 1;
  }
  if (!b->HasFormValue) return 1;
  // The whole value is compared, not single bits. The top bit says that the property is known:
  // 0x80000000 alone means known but without access, while 0 means that no such property was
  // found. Any other combination writes nothing.
  uint32_t rights = AccessRights(b, b->FormValue.c_str());
  const char* text = rights == 0x80000003u   ? "ReadWrite"
                     : rights == 0x80000001u ? "ReadOnly"
                     : rights == 0x80000002u ? "WriteOnly"
                     : rights == 0x80000000u ? "NoAccess"
                     : rights == 0          ? "NoPropertyFound"
                                            : "";
  Put(ecb, w, text);
  return 1;
}

int StringReleaseFreeMemoryMinutes(IsapiECB* e, VEZOTagWriter w, int m) {
  return Value(e, w, m, "</pre>Returns the interval for releasing free memory pools back to the operating system.<pre>",
               [](RequestBlock* b) { return std::to_string(b->Ws->ReleaseFreeMemoryMinutes); });
}

int FunctionAddHeader(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  if (mode == -1) {
    Put(ecb, w, "</pre>&lt;!.FunctionAddHeader=[header]&gt; Insert the specified header into the HTTP response header stream.<pre>");
    return 1;
  }
  if (!b->HasFormValue || w == nullptr) return 1;
  // A copy is needed because the call below takes a writable character pointer, and the form value
  // must stay as it is.
  std::string line(b->FormValue);
  // Refused like code 2012: a line break would split the answer.
  ServerSupportFunction(ecb->ConnID, HSE_REQ_ADD_HTTP_HEADER, line.data(), nullptr, nullptr);
  return 1;
}

int FunctionContentType(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  if (mode == -1 || !b->HasFormValue) {
    Put(ecb, w, "</pre>&lt;!.FunctionContentType=[mime type]&gt; This tag will modify the mime type for the content being returned in the HTTP response.<pre>");
    return 1;
  }
  // A type with a line break is ignored and the earlier type stays, since the rest of such a value
  // would become a header line of its own.
  if (w != nullptr && b->FormValue.find_first_of("\r\n") == pstring::npos) b->ResponseType.assign(b->FormValue);
  return 1;
}

// ------------------------------------------------------------------ debug

// Debug tags work with a debug form installed; in mode -1 without one they
// describe themselves as reserved.
bool DebugAvailable(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  if (DebugFormInstalled()) return true;
  if (mode == -1) Put(ecb, w, kReserved);
  return false;
}

int DebugFormAvailable(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr || !DebugAvailable(ecb, w, mode)) return 1;
  if (mode == -1) {
    Put(ecb, w, "</pre>Provide link to debug forms.<pre>");
    return 1;
  }
  // May run each time the page is shown, because a pair that is already registered is not added
  // again.
  VEZORegisterArchive(b->Ws, "/", "debug.zip");
  Put(ecb, w, "<br><a href=/debug.htm><b>Debug</b></a>");
  return 1;
}

// Changes the debug categories only for an administrator, only when there are arguments, and only
// when CrossSiteChange does not object. The tags that call it do so before writing, so their
// output reflects the change.
void ApplyDebugSettings(RequestBlock* b) {
  if (!Admin(b)) return;
  const char* args = GetRequestArguments(b, "+");
  if (args != nullptr && *args != '\0' && !CrossSiteChange(b, args)) DebugCategoryFormInput(args);
}

int DebugFileInformation(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr || !DebugAvailable(ecb, w, mode)) return 1;
  std::string name = DebugFileName();
  if (mode == -1) {
    Put(ecb, w, "</pre>Retrieve the contents of the current debug file <b>" + Escaped(name) + "</b> for viewing.<pre>");
    return 1;
  }
  // In value mode the contents are for administrators only; others get no output at all, not even
  // an error text.
  if (!Admin(b) || w == nullptr) return 1;
  ApplyDebugSettings(b);
  Put(ecb, w, "<PRE>" + Escaped(DebugFileText(name)) + "</PRE>");
  return 1;
}

// Builds the whole listing first and escapes it once at the end, as the names and source texts in
// it are not yet escaped. Each line is cut at 255 characters by its buffer.
std::string PoolDump(uint32_t root, bool blocks) {
  std::string out;
  char line[256];
  for (const PoolInfo& p : DescribePools(root, blocks)) {
    snprintf(line, sizeof line, "pool %p group %016lX size %u largest %u %s %s#%u\r\n", p.address,
             static_cast<unsigned long>(p.group), p.size, p.largestFree, p.name.c_str(), p.source.c_str(), p.line);
    out += line;
    for (const PoolInfo::Block& k : p.blocks) {
      snprintf(line, sizeof line, "  block %p %s size %u %s#%u\r\n", k.data, k.used ? "used" : "free", k.size,
               k.source.c_str(), k.line);
      out += line;
    }
  }
  return Escaped(out);
}

int DebugPoolInformation(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr || !DebugAvailable(ecb, w, mode)) return 1;
  if (mode == -1) {
    Put(ecb, w, "</pre>Dump the internal memory pools.<pre>");
    return 1;
  }
  if (!Admin(b) || w == nullptr) return 1;
  // Single blocks are listed only when the query string asks for them; otherwise the call requests
  // the pools alone.
  bool blocks = StrFind(GetVariable(b, "QUERY_STRING"), "blocks", true) != nullptr;
  Put(ecb, w, "<PRE>" + PoolDump(b->Ws->Pool, blocks) + "</PRE>");
  return 1;
}

int DebugMemoryHexDump(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr || !DebugAvailable(ecb, w, mode)) return 1;
  if (mode == -1) {
    Put(ecb, w, "</pre>Dump a memory address.<pre>");
    return 1;
  }
  if (!Admin(b) || w == nullptr) return 1;
  const char* q = GetVariable(b, "QUERY_STRING");
  // The values begin right after the names, 8 characters for "Address=" and 5 for "Size=". If one
  // is missing, the address stays null or the size stays 0.
  const char* a = StrFind(q, "Address=", true);
  const char* s = StrFind(q, "Size=", true);
  void* address = nullptr;
  int size = 0;
  if (a != nullptr) sscanf(a + 8, "%p", &address);
  if (s != nullptr) sscanf(s + 5, "%d", &size);
  char head[128];
  snprintf(head, sizeof head, "Display <b>%d</b> bytes starting at <b>%016lX</b>\r\n", size,
           reinterpret_cast<unsigned long>(address));
  // Only the inside of a used block of the server's pools is read.
  bool inside = false;
  auto start = reinterpret_cast<uintptr_t>(address);
  if (size > 0) {
    for (uint32_t root : PoolRootsInUse()) {
      for (const PoolInfo& p : DescribePools(root, true)) {
        for (const PoolInfo::Block& k : p.blocks) {
          auto from = reinterpret_cast<uintptr_t>(k.data);
          if (k.used && start >= from && start + static_cast<uintptr_t>(size) <= from + k.size) inside = true;
        }
      }
    }
  }
  std::string out = std::string("<PRE>") + head;
  if (inside) {
    for (int at = 0; at < size; at += 16) {
      std::string hex, chars;
      auto* p = reinterpret_cast<const uint8_t*>(start);
      for (int i = at; i < at + 16 && i < size; i++) {
        char h[4];
        snprintf(h, sizeof h, "%02X ", p[i]);
        hex += h;
        chars += isprint(p[i]) ? static_cast<char>(p[i]) : '.';
      }
      char line[160];
      snprintf(line, sizeof line, "%016lX: %-48s- %-16s\r\n", static_cast<unsigned long>(start + static_cast<uintptr_t>(at)),
               hex.c_str(), chars.c_str());
      out += Escaped(line);
    }
  } else {
    out += "address outside the server's memory blocks\r\n";
  }
  Put(ecb, w, out + "</PRE>");
  return 1;
}

int DebugCategoriesForm(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr || !DebugAvailable(ecb, w, mode)) return 1;
  if (mode == -1) {
    Put(ecb, w, "</pre>Output the debug categories as a form.<pre>");
    return 1;
  }
  if (!Admin(b) || w == nullptr) return 1;
  // Must come before the form is built, so that the form shows the categories just chosen.
  ApplyDebugSettings(b);
  Put(ecb, w, DebugCategoryForm());
  return 1;
}

int DebugAppletConsole(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  if (!DebugAvailable(ecb, w, mode)) return 1;
  if (mode == -1) {
    Put(ecb, w, "</pre>Enable the login applet console when the 'applet' debug category is enabled.<pre>");
    return 1;
  }
  // Writes the applet parameter only while the applet category is switched on. Otherwise the tag
  // stays silent, so pages can carry it permanently.
  if ((Debug().mask.load() & kDbgApplet) != 0) {
    Put(ecb, w, "<PARAM NAME=DebugAppletConsole VALUE=true>");
    VEZO_TRACE(kDbgApplet, "DebugAppletConsole: true\n");
  }
  return 1;
}

int DebugActiveRequests(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr || !DebugAvailable(ecb, w, mode)) return 1;
  static const Collection c{"ObjectActiveHTTPRequest",
                            {"Socket", "MemoryGroup", "FullUri", "BytesReceived", "File", "Line", "Time"},
                            "ActiveHTTPRequest", "ActiveRequestCount", true};
  std::vector<std::vector<JsValue>> rows;
  // Without administrator rights not even the empty collection is written, because the return
  // comes before WriteCollection. The description in mode -1 is open to all.
  if (mode != -1 && !Admin(b)) return 1;
  if (mode != -1) {
    WorkingSet* ws = b->Ws;
    ws->RequestListHold.fetch_add(1);
    {
      CriticalSection cs(2, kModule, __LINE__);
      for (ActiveEntry* e = ws->ActiveRequests; e != nullptr; e = e->next) {
        RequestBlock* r = e->block;
        char group[32];
        // The group tag is sent as 16 hex digits of text. As a plain JavaScript number, a 64-bit
        // value could lose its lowest digits.
        snprintf(group, sizeof group, "%016lX", static_cast<unsigned long>(r->BlockTag));
        // A request whose path is still empty is shown by its ClientText instead. All texts are
        // copied here, while the section keeps the list from changing.
        rows.push_back({r->SocketNumber, group, r->Path.empty() ? std::string(r->ClientText) : std::string(r->Path),
                        r->BytesReceived, e->stateText ? e->stateText : "", e->stateLine,
                        TimeOf(e->stateTime, "%B %d, %Y %I:%M:%S %p", "")});
      }
    }
    ws->RequestListHold.fetch_sub(1);
  }
  return WriteCollection(ecb, w, mode, c, rows);
}

int DebugMemoryObject(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr || !DebugAvailable(ecb, w, mode)) return 1;
  if (mode != -1 && !Admin(b)) return 1;
  static const Collection roots{"ObjectMemoryRoot", {"TotalMemory", "FreeMemory"}, "MemoryRoot", "MemoryRootCount", true};
  static const Collection pools{"ObjectMemoryPool", {"Root", "Pool", "MemoryGroup", "PoolSize", "LargestSize", "Name"},
                                "MemoryPool", "MemoryPoolCount", true};
  std::vector<std::vector<JsValue>> rootRows, poolRows;
  if (mode != -1) {
    // Ties the two lists together: the first column of a pool row is the position of its root in
    // the MemoryRoot array. It therefore has to advance once for each root, in step with rootRows.
    uint32_t index = 0;
    for (uint32_t root : PoolRootsInUse()) {
      uint32_t total = 0, free = 0;
      for (const PoolInfo& p : DescribePools(root, false)) {
        // Adds up the pool sizes and, for the second figure, the largest free piece of each pool.
        // Pools of 4096 and 8192 bytes with largest pieces of 1000 and 500 give 12288 and 1500.
        total += p.size;
        free += p.largestFree;
        char group[32];
        snprintf(group, sizeof group, "%016lX", static_cast<unsigned long>(p.group));
        char address[32];
        snprintf(address, sizeof address, "%p", p.address);
        poolRows.push_back({index, std::string(address), std::string(group), p.size, p.largestFree, p.name});
      }
      rootRows.push_back({total, free});
      index++;
    }
  }
  // Two collections come from one tag. The roots are written first, then the pools that refer to
  // them by number.
  WriteCollection(ecb, w, mode, roots, rootRows);
  return WriteCollection(ecb, w, mode, pools, poolRows);
}

int DebugSearchPaths(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr || !DebugAvailable(ecb, w, mode)) return 1;
  // Adapts the tag's writer to the interface the form search expects, so the search reports
  // straight into the page. Both members must be set before the search starts.
  struct Writer : SearchWriter {
    IsapiECB* ecb;
    VEZOTagWriter w;
    void Write(const std::string& text) override { Put(ecb, w, text); }
  } writer;
  writer.ecb = ecb;
  writer.w = w;
  if (w == nullptr) return 1;
  std::string path, relative, alias;
  bool htm = false, cache = false;
  // In mode -1 the paths stay empty and no rights are needed. Otherwise the search starts from the
  // address given in Url, mapped to a file like a request's address, or from the file of the
  // current answer when none is given.
  if (mode != -1) {
    if (!Admin(b)) return 1;
    const char* url = LookupParameter(b, "Url=");
    if (url != nullptr && *url != '\0') {
      std::string u(url);
      u = u.substr(0, u.find_first_of("&\r\n"));
      // An address that climbs out of its directory is refused before it is mapped to a path.
      if (u.find("..") != std::string::npos) return 1;
      pstring mapped(&b->resource);
      VEZOIsapiReference* ext = FindExtensionForUrl(b->Ws, u.c_str());
      VqxVEZOMapUrlToPath(b, ext, u.c_str(), &mapped);
      path = mapped;
    } else {
      path = b->ResponseFile;
    }
  }
  VqxVEZOSearchHtmlForm(b, nullptr, &path, &relative, &alias, &htm, &cache, &writer, mode);
  return 1;
}

int DebugHoldRequests(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  if (mode == -1) {
    Put(ecb, w, "</pre>Display the currently defined requests placed on hold for memory examination.<pre>");
    return 1;
  }
  if (!Admin(b) || w == nullptr) return 1;
  const char* url = LookupParameter(b, "HoldUrl=");
  const char* hold = LookupParameter(b, "Hold=");
  const char* args = GetRequestArguments(b, "+");
  // Both parameters are needed and a change from another site is ignored. The change is made
  // before the list is read below, so the page already shows the result.
  if (url != nullptr && hold != nullptr && !CrossSiteChange(b, args != nullptr ? args : "")) {
    std::string u(url), h(hold);
    u = u.substr(0, u.find_first_of("&\r\n"));
    h = h.substr(0, h.find_first_of("&\r\n"));
    // The caption of the pressed button is the command: "Hold Url" adds the path, "Release Url"
    // removes it, and any other text does nothing. The links written below use the same release
    // text.
    if (!u.empty() && EqualNoCase(h, "Hold Url")) HoldUrl(b->Ws, u.c_str(), true);
    if (!u.empty() && EqualNoCase(h, "Release Url")) HoldUrl(b->Ws, u.c_str(), false);
  }
  std::string s =
      "<p>\r\n<SCRIPT LANGUAGE=\"JavaScript\">\r\n<!--\r\nif(\"<!.StringCheckSecurity=Debug>\" == \"ReadWrite\")\r\n{\r\n"
      " document.writeln(\"<table border=0 width=100%><tr> <td bgcolor=#006699><font color=#FFFFFF size=4 "
      "face=Arial><b><!=HoldRequests>Hold Requests<!/HoldRequests></b></font></td></tr>\");\r\n";
  // Copied under the section so that the text can be escaped and written without holding it.
  std::vector<std::string> held;
  {
    CriticalSection cs(2, kModule, __LINE__);
    for (const pstring& p : b->Ws->HeldPaths) held.emplace_back(p);
  }
  for (const std::string& p : held) {
    // The two escapes must stay in this order. The path ends up in HTML that a script writes, so
    // it is made HTML text first and then wrapped as a JavaScript string; the browser undoes the
    // layers from the outside in.
    std::string js = JsEscaped(Escaped(p));
    s += " document.writeln(\"<tr><td>\");\r\n document.writeln(\" <a href='?HoldUrl=" + js + "&Hold=Release+Url'>" + js +
         "</a>\");\r\n document.writeln(\"</td></tr>\");\r\n";
  }
  s += " document.writeln(\"</table>\");\r\n}\r\n// -->\r\n</SCRIPT>\r\n<form method=get><input type=text name=HoldUrl "
       "value='<!^HoldUrl>'><input type=submit name=Hold value='<!=HoldUrl>Hold Url<!/HoldUrl>'><input type=submit "
       "name=Hold value='<!=ReleaseUrl>Release Url<!/ReleaseUrl>'>\r\n</form>\r\n";
  Put(ecb, w, s);
  return 1;
}

std::string HeadingRow(const char* marker) {
  return std::string("<tr> <td colspan=2 width=100% bgcolor=#006699>  <font color=#FFFFFF size=4 face=Arial>   <b>    ") +
         marker + "\r\n   </b>  </font> </td></tr>";
}

int TableDisplayTags(IsapiECB* ecb, VEZOTagWriter w, int mode) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr) return 1;
  // The table below lists this very tag too and calls it with mode -1. Returning here with a
  // description is what keeps that call from starting the table again.
  if (mode == -1) {
    Put(ecb, w, "</pre>Display the currently defined forms processing tags as an HTML table.<pre>");
    return 1;
  }
  if (w == nullptr) return 1;
  Put(ecb, w, "<table border=0 width=100%>\r\n");
  if (!b->FormTags.empty()) {
    Put(ecb, w, HeadingRow("<!=ProcessTags>Process Tags<!/ProcessTags>"));
    for (const HeaderEntry& t : b->FormTags)
      Put(ecb, w, "<tr> <td>&lt;!." + Escaped(t.name) + "&gt; </td> <td>" + Escaped(t.value) + " </td></tr>\r\n");
  }
  // Writes one section for a tag table that ends with a null name; a null table leaves out the
  // heading as well.
  auto table = [&](const VEZOExportedTag* tags, const char* heading) {
    if (tags == nullptr) return;
    Put(ecb, w, HeadingRow(heading));
    for (const VEZOExportedTag* t = tags; t->Name != nullptr; t++) {
      // Opens a pre element around the description. That is why most descriptions begin by closing
      // it and end by opening it again: their text is shown as normal HTML while the row stays
      // balanced.
      Put(ecb, w, "<tr> <td>&lt;!." + Escaped(t->Name) + "&gt; </td> <td> <pre>");
      // Every tag in the table is called here, so a tag must not change anything when its mode is
      // -1.
      if (t->Callback != nullptr) t->Callback(ecb, w, -1);
      Put(ecb, w, " </pre> </td></tr>\r\n");
    }
  };
  table(b->FormData, "<!=UserTags>User Defined Tags<!/UserTags>");
  table(BuiltinTags(), "<!=SystemTags>System Tags<!/SystemTags>");
  // Names of tags exported by extensions are collected under section 2 and written later. Only the
  // names are shown; their callbacks are not run for a description.
  std::vector<std::pair<std::string, std::string>> exported;
  {
    CriticalSection cs(2, kModule, __LINE__);
    for (const ExportedTable& e : b->Ws->ExportedTags)
      for (const VEZOExportedTag& t : e.tags)
        if (t.Name != nullptr) exported.emplace_back(std::string(e.name), t.Name);
  }
  if (!exported.empty()) {
    Put(ecb, w, HeadingRow("<!=ExportedTags>Exported Tags<!/ExportedTags>"));
    for (const auto& [ext, tag] : exported)
      Put(ecb, w, "<tr> <td colspan=2>&lt;!." + Escaped(ext) + "/" + Escaped(tag) + "&gt; </td></tr>\r\n");
  }
  Put(ecb, w, "</table>\r\n");
  return 1;
}

// Ignores the mode, so the tag table shows the full output instead of a description. Everything is
// written inside one script element, with the settings as comment lines and the navigation files
// as script text.
int ObjectNavigationTag(IsapiECB* ecb, VEZOTagWriter w, int) {
  RequestBlock* b = Block(ecb);
  if (b == nullptr || w == nullptr) return 1;
  std::string s = "<SCRIPT LANGUAGE=JavaScript>   \r\n<!-- hide the script           \r\n// START <ObjectNavigationTag> \r\n";
  static const char* kKeys[] = {"Name", "Description", "Version", "NavigationFile", "HelpContents", "HelpIndex", "HelpMap"};
  // A line break in a value would end the // comment and turn the rest of the value into script,
  // so breaks become spaces.
  auto comment = [](const std::string& v) {
    std::string c = v;
    for (char& ch : c)
      if (ch == '\r' || ch == '\n') ch = ' ';
    return c;
  };
  for (const AgentExtension& e : AgentConfiguration(b->Ws)) {
    s += "// \r\n// VEZOName=" + comment(e.name) + "  UrlBase=" + comment(e.directory) +
         "\r\n// ------------------------------------------\r\n";
    for (const ComponentIni& f : e.files) {
      s += "//   \r\n//   IniFileName=" + comment(f.file) + "\r\n";
      std::string navigation;
      // The outer loop runs over the fixed key list, so the lines come in that order whatever the
      // order in the file. Keys that are not listed are left out.
      for (const char* k : kKeys)
        for (const auto& [key, value] : f.keys)
          if (key == k) {
            s += std::string("//   ") + k + "=" + comment(value) + "\r\n";
            if (key == std::string("NavigationFile")) navigation = value;
          }
      if (!navigation.empty()) {
        std::string path = e.directory + "/" + navigation;
        // A name with ".." in it is not read; its text simply stays empty.
        std::string text = navigation.find("..") == std::string::npos ? ReadIniText(path) : std::string();
        struct stat st {};
        // An empty text can mean an empty file or a missing one. The stat call tells them apart,
        // so an existing empty file is not reported as not found.
        if (!text.empty() || stat(path.c_str(), &st) == 0)
          s += "//   Contents of NavigationFile=" + comment(path) + "\r\n" + text + "\r\n\r\n";
        else
          s += "//   NavigationFile=" + comment(path) + " Not Found\r\n";
      }
    }
  }
  s += " \r\n// END <ObjectNavigationTag>\r\n// stop hiding script -->\r\n</SCRIPT>\r\n";
  Put(ecb, w, s);
  return 1;
}

// Connects the tag names used in pages to their functions. Readers stop at the null name, so that
// entry has to stay last. The order is also the order in the tag table.
const VEZOExportedTag kBuiltinTags[] = {
    {"ObjectIsapiECB", ObjectIsapiECB},
    {"ObjectHTTPRequest", ObjectHTTPRequest},
    {"ObjectWorkingSet", ObjectWorkingSet},
    {"ObjectIsapiExtension", ObjectIsapiExtension},
    {"ObjectDiscoveryData", ObjectDiscoveryData},
    {"ObjectManagementServers", ObjectManagementServers},
    {"ObjectConnectionData", ObjectConnectionData},
    {"ObjectIsapiProperties", ObjectIsapiProperties},
    {"ObjectVEZDProperties", ObjectVEZDProperties},
    {"ObjectIsapiStatus", ObjectIsapiStatus},
    {"ObjectIpAddresses", ObjectIpAddresses},
    {"VariablesProxyConfiguration", VariablesProxyConfiguration},
    {"StringUserCookie", StringUserCookie},
    {"StringSessionKey", StringSessionKey},
    {"StringResponseCookie", StringResponseCookie},
    {"StringSystemName", StringSystemName},
    {"StringIsapiAlias", StringIsapiAlias},
    {"StringQueryString", StringQueryString},
    {"StringUserAccountName", StringUserAccountName},
    {"StringUserAccountGroup", StringUserAccountGroup},
    {"StringRedirectUrl", StringRedirectUrl},
    {"StringRedirectQueryString", StringRedirectQueryString},
    {"StringChecked", StringChecked},
    {"StringUserExpirationDays", StringUserExpirationDays},
    {"StringDiscoveryInterval", StringDiscoveryInterval},
    {"StringWorkingSet", StringWorkingSet},
    {"StringIsapiECB", StringIsapiECB},
    {"StringHttpRequest", StringHttpRequest},
    {"StringLocalAccess", StringLocalAccess},
    {"StringCheckSecurity", StringCheckSecurity},
    {"StringReleaseFreeMemoryMinutes", StringReleaseFreeMemoryMinutes},
    {"FunctionAddHeader", FunctionAddHeader},
    {"FunctionContentType", FunctionContentType},
    {"DebugFormAvailable", DebugFormAvailable},
    {"DebugFileInformation", DebugFileInformation},
    {"DebugPoolInformation", DebugPoolInformation},
    {"DebugMemoryHexDump", DebugMemoryHexDump},
    {"DebugCategoriesForm", DebugCategoriesForm},
    {"DebugAppletConsole", DebugAppletConsole},
    {"DebugActiveRequests", DebugActiveRequests},
    {"DebugMemoryObject", DebugMemoryObject},
    {"DebugSearchPaths", DebugSearchPaths},
    {"DebugHoldRequests", DebugHoldRequests},
    {"TableDisplayTags", TableDisplayTags},
    {"ObjectNavigationTag", ObjectNavigationTag},
    {nullptr, nullptr},
};
// 45 tags and the closing null entry. The number has to be changed along with the table, which
// makes an entry lost or added by accident stop the build.
static_assert(sizeof kBuiltinTags / sizeof kBuiltinTags[0] == 46);
}  // namespace

const VEZOExportedTag* BuiltinTags() { return kBuiltinTags; }

// Makes text fit for a JavaScript string in either kind of quotes. Angle brackets become \x3C and
// \x3E, so a value can neither close the script element nor form a tag: "a<b" gives a\x3Cb.
// Control characters are written the same way.
std::string JsEscaped(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    // The cast lets them pass unchanged.
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"' || c == '\'') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>') {
      char e[8];
      snprintf(e, sizeof e, "\\x%02X", c);
      out += e;
    } else {
      out += ch;
    }
  }
  return out;
}

// Keeps each path at most once, compared without regard to case. Holding a path that is already
// held and releasing one that is not are both without effect.
void HoldUrl(WorkingSet* ws, const char* url, bool hold) {
  CriticalSection cs(2, kModule, __LINE__);
  for (auto it = ws->HeldPaths.begin(); it != ws->HeldPaths.end(); ++it) {
    if (EqualNoCase(*it, url)) {
      // The return that follows is needed, because erasing makes the iterator invalid and the loop
      // must not advance it.
      if (!hold) ws->HeldPaths.erase(it);
      return;
    }
  }
  if (hold) ws->HeldPaths.emplace_back(url);
}

// --------------------------------------------------- SetObjectWorkingSet

namespace {
// Cuts the text at "server=" and appends the new value, so anything behind the old value is lost.
// "a=1;server=pending" with "disabled" becomes "a=1;server=disabled"; when nothing is left in
// front, a semicolon is put there first. The result is limited to the size of the field.
void ReplaceServerValue(char* registration, size_t size, const char* value) {
  std::string text(registration);
  size_t at = text.find("server=");
  if (at != std::string::npos) text.resize(at);
  if (text.empty()) text = ";";
  text += std::string("server=") + value;
  CopyText(registration, size, text.c_str());
}
// Returns the part between "server=" and the next semicolon, or an empty string when there is no
// such entry. "x;server=pending;y" gives "pending".
std::string ServerValue(const char* registration) {
  const char* at = strstr(registration, "server=");
  if (at == nullptr) return "";
  std::string v(at + 7);
  return v.substr(0, v.find(';'));
}
}  // namespace

// Adds a server or refreshes the known one, and returns 1 only for a new entry. Known means the
// same segment, port and "/ActiveDiscovery" address, together with either the same IP address or
// the same host name. Each call renews the time, clears the status and sets flag bit 1.
uint32_t VqxVEZOAddManagementServer(WorkingSet* ws, uint32_t segment, const char* host, uint32_t address,
                                    uint32_t port, bool reset) {
  CriticalSection cs(2, kModule, __LINE__);
  ManagementServer* entry = nullptr;
  for (ManagementServer& m : ws->ManagementServers)
    if (m.segment == segment && (m.address == address || EqualNoCase(m.name, host)) && m.port == port &&
        strcmp(m.url, "/ActiveDiscovery") == 0)
      entry = &m;
  uint32_t added = 0;
  if (entry == nullptr) {
    ManagementServer m{};
    m.segment = segment;
    CopyText(m.name, sizeof m.name, host);
    m.address = address;
    m.port = static_cast<uint16_t>(port);
    CopyText(m.url, sizeof m.url, "/ActiveDiscovery");
    CopyText(m.registration, sizeof m.registration, "server=pending");
    ws->ManagementServers.push_back(m);
    // The pointer is taken after the insertion, because growing the list may move its elements.
    entry = &ws->ManagementServers.back();
    added = 1;
  }
  // The match may rest on the name or the address alone, so both are brought up to date. A server
  // that had signed off becomes pending again.
  if (reset) {
    CopyText(entry->name, sizeof entry->name, host);
    entry->address = address;
    if (ServerValue(entry->registration) == "unregistered") ReplaceServerValue(entry->registration, sizeof entry->registration, "pending");
  }
  entry->time = NowSeconds();
  entry->status = 0;
  // Independent of reset: a disabled server that is added again always goes back to pending.
  if (ServerValue(entry->registration) == "disabled") ReplaceServerValue(entry->registration, sizeof entry->registration, "pending");
  entry->flags |= 1;
  return added;
}

// Changes the registration value of the first entry whose segment, address and port all match. If
// there is none, nothing happens and the caller is not told.
void ModifyManagementServer(WorkingSet* ws, uint32_t segment, uint32_t address, uint32_t port, const char* text) {
  CriticalSection cs(2, kModule, __LINE__);
  for (ManagementServer& m : ws->ManagementServers) {
    if (m.segment != segment || m.address != address || m.port != port) continue;
    ReplaceServerValue(m.registration, sizeof m.registration, text);
    return;
  }
}

// Applies the arguments one by one, in the order they came. Redirect and login requests take
// effect at once, pieces describing a management server are only collected, and everything else
// needs administrator rights. Returns 1 unless a login piece turns it into VEZO_RESULT_LOGIN; out
// receives the login page only when LoginRequired is changed.
uint32_t SetObjectWorkingSet(RequestBlock* block, const char* arguments, std::string* out) {
  WorkingSet* ws = block->Ws;
  uint32_t result = 1;
  // Whatever page or spelling brought them: settings from another origin
  // are not applied.
  if (arguments != nullptr && CrossSiteChange(block, arguments)) return result;
  bool admin = SessionAdministrator(block);
  bool saved = false;
  int segment = -1;
  uint32_t port = 0;
  std::string host, deviceId;
  bool deviceChanged = false;
  std::string loginPage = (block->Extension ? std::string(block->Extension->UrlBase) : std::string()) + "/vqxlogin.htm";
  // Compares the start of the piece without regard to case, so the order of the tests matters
  // wherever one word could begin another.
  auto begins = [](std::string_view piece, const char* word) {
    return piece.size() >= strlen(word) && strncasecmp(piece.data(), word, strlen(word)) == 0;
  };
  std::string_view all(arguments ? arguments : "");
  while (!all.empty()) {
    // Ampersands and line breaks both separate, so a query string and a posted body can be given
    // in the same way. "a=1&b=2\r\n" yields "a=1" and "b=2"; the empty pieces are skipped.
    size_t end = all.find_first_of("&\r\n");
    std::string_view piece = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    if (piece.empty()) continue;
    if (begins(piece, "LoginRequired=yes")) {
      // The continue drops the piece altogether for anyone but an administrator, while the rest of
      // the arguments is still handled.
      if (!admin) continue;
      ws->Flags.fetch_or(WS_NO_ANONYMOUS);
      SessionBeginLogin(block);
      if (out) *out = loginPage;
      result = VEZO_RESULT_LOGIN;
    } else if (begins(piece, "LoginRequired=no")) {
      if (!admin) continue;
      ws->Flags.fetch_and(~WS_NO_ANONYMOUS);
      if (out) *out = loginPage;
    } else if (begins(piece, "Login=yes")) {
      result = VEZO_RESULT_LOGIN;
    } else if (begins(piece, "RedirectUrl=")) {
      block->RedirectUrl.assign(piece.substr(12));
    } else if (begins(piece, "RedirectQueryString=")) {
      block->RedirectQueryGiven = true;
      // Several such pieces are joined by ampersands. Each is form-escaped on its own, so the
      // joining character stays a separator.
      if (!block->RedirectQueryString.empty()) block->RedirectQueryString += "&";
      block->RedirectQueryString += FormEscaped(piece.substr(20));
    } else if (begins(piece, "DeviceId=")) {
      if (!admin) continue;
      CriticalSection cs(2, kModule, __LINE__);
      // Only an id that still has its start-up value, the system name, can be replaced. Once
      // another one is set, later arguments are ignored. The new id is cut to 63 characters.
      if (strcmp(ws->DeviceId, ws->SystemName) == 0) {
        std::string v(piece.substr(9, 63));
        deviceChanged = v != ws->DeviceId;
        VEZO_TRACE(kDbgDiscovery, "SetObjectWorkingSet[%08X]: DeviceId '%s'%s\n", ws->ConfigurationId, v.c_str(),
                   deviceChanged ? " new" : "");
        CopyText(ws->DeviceId, sizeof ws->DeviceId, v.c_str());
        deviceId = v;
      }
    } else if (begins(piece, "IPAddress=")) {
      unsigned a, b, c, d;
      std::string v(piece.substr(10));
      if (sscanf(v.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4 && a < 256 && b < 256 && c < 256 && d < 256) {
        uint32_t word = htonl(a << 24 | b << 16 | c << 8 | d);
        for (uint32_t i = 0; i < ws->AdapterCount; i++)
          if (SegmentAddress(ws, i) == word) segment = static_cast<int>(i);
      }
    } else if (begins(piece, "Port=")) {
      port = static_cast<uint32_t>(strtoul(std::string(piece.substr(5)).c_str(), nullptr, 10));
    } else if (begins(piece, "Certificate=")) {
      VEZO_TRACE(kDbgDiscovery, "SetObjectWorkingSet: certificate\n");
    } else if (begins(piece, "HostName=")) {
      host = std::string(piece.substr(9, 63));
    } else if (admin) {
      std::string p(piece);
      if (begins(piece, "Server:")) {
        int seg = 0;
        unsigned address = 0, serverPort = 0;
        char text[256] = {};
        if (sscanf(p.c_str(), "Server:%d:%u:%u=%255[^&]", &seg, &address, &serverPort, text) == 4)
          ModifyManagementServer(ws, static_cast<uint32_t>(seg), address, serverPort, text);
      } else {
        size_t eq = p.find('=');
        // A piece without "=" becomes a key with an empty value.
        std::string key = p.substr(0, eq), value = eq == std::string::npos ? "" : p.substr(eq + 1);
        // Longer keys or values are not passed on. Only an accepted option, or ResetToDefault,
        // causes the file to be saved.
        if (key.size() < 80 && value.size() < 260 && VqxVEZOConfigureUserOptions(ws, key.c_str(), value.c_str()))
          saved = true;
        else if (EqualNoCase(key, "ResetToDefault"))
          saved = true;
      }
    }
  }
  // Done once after all pieces, so a form with many settings writes the file a single time.
  if (saved) VqxVEZOSaveVqxvezdIniFile(ws);
  // A registration needs all three: an address of one of the adapters, a port and a host name.
  // Ordinary settings requests end here.
  if (segment >= 0 && port != 0 && !host.empty()) {
    if (deviceChanged) StampConfiguration(ws);
    if (EqualNoCase(block->Path, "/Proxy/UnRegisterVEZA")) {
      CriticalSection cs(2, kModule, __LINE__);
      for (ManagementServer& m : ws->ManagementServers) {
        // Signing off goes by the address the request came from or by the host name. Only a
        // pending entry turns into "unregistered"; other values are kept, though time and status
        // are renewed.
        if (m.segment != static_cast<uint32_t>(segment) || m.port != port || strcmp(m.url, "/ActiveDiscovery") != 0) continue;
        if (m.address != block->ClientAddress && !EqualNoCase(m.name, host)) continue;
        m.time = NowSeconds();
        m.status = 0;
        if (ServerValue(m.registration) == "pending") ReplaceServerValue(m.registration, sizeof m.registration, "unregistered");
      }
    } else if (VqxVEZOAddManagementServer(ws, static_cast<uint32_t>(segment), host.c_str(), block->ClientAddress, port,
                                          true) ||
               deviceChanged) {
      // Reached for a new server or a changed device id. The call that adds the server stands
      // first in the condition, so it runs in both cases, and a mere refresh announces nothing.
      DiscoverySettingsChanged(ws, static_cast<uint32_t>(segment), deviceChanged);
    }
  }
  return result;
}

}  // namespace vezo
