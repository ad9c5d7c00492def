// Test support: an instance record (WorkingSet) built without network, under
// the test's system root, for the registration and shared-file tests.
#pragma once

#include <cstring>
#include <new>
#include <string>

#include "httpserver/vezd.h"
#include "platform/root.h"

namespace vezo::testing {

// Builds the instance record in pool memory and ties it to a configuration held in this object,
// then lets extensions be registered on it. A TestRequest built on that record borrows its pool
// and looks up the "/" extension once, at construction. So register first, then make requests, and
// destroy them before the instance, whose destructor frees the pool.
class TestInstance {
 public:
  TestInstance(const char* name, uint32_t port, const char* host = "testhost") {
    uint32_t root = 0;
    uint64_t group = kNoGroup;
    void* memory = VqxVEZOCallocMemory(&root, &group, 1, sizeof(WorkingSet), "test", __LINE__);
    ws = new (memory) WorkingSet();
    // The record's resource was constructed with the addresses of these two members, so they are
    // filled before a pooled string can allocate.
    ws->Pool = root;
    ws->PoolTag = group;
    cfg.Size = kVEZOConfigurationSize;
    CopyText(cfg.VEZOName, sizeof cfg.VEZOName, name);
    CopyText(cfg.WBEMDirectory, sizeof cfg.WBEMDirectory, kDefaultWBEM);
    CopyText(cfg.ExtensionBase, sizeof cfg.ExtensionBase, "/opt/ext");
    ws->Configuration = &cfg;
    CopyText(ws->SystemName, sizeof ws->SystemName, host);
    CopyText(ws->HostName, sizeof ws->HostName, host);
    CopyText(ws->DeviceId, sizeof ws->DeviceId, host);
    ws->Port.store(port);
    std::string wbem = ws->Wbem();
    // Makes each parent in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 skips the empty
    // prefix before the leading slash, and a directory that already exists just makes mkdir fail,
    // which is ignored.
    for (size_t i = 1; i <= wbem.size(); i++)
      if (i == wbem.size() || wbem[i] == '/') mkdir(wbem.substr(0, i).c_str(), 0700);
    // Shared by the instances of the process, so the first gets id 1001, the next 1002.
    static uint32_t next = 1000;
    ws->ConfigurationId = ++next;
    int fd = OSCreateExclusive(ExtensionFileName(ws, ws->ConfigurationId).c_str());
    if (fd >= 0) close(fd);
  }
  ~TestInstance() {
    // Deleted first, because the pointer to it lies in the pool memory freed next.
    delete ws->SharedConfiguration;
    VqxVEZOFreePools(ws->Pool, "test", __LINE__);
  }
  TestInstance(const TestInstance&) = delete;
  // Forgets every registered extension.
  void ClearExtensions() {
    CriticalSection cs(2, "test", __LINE__);
    while (ws->Extensions != nullptr) {
      // Next is read before the reference that holds it is freed.
      VEZOIsapiReference* next = ws->Extensions->Next;
      FreeReference(ws->Extensions);
      ws->Extensions = next;
    }
  }
  TestInstance& operator=(const TestInstance&) = delete;

  // Registers an in-process extension with one description and the given
  // properties (name, read, write).
  uint32_t Register(const char* name, uint32_t flags = 0,
                    std::initializer_list<std::tuple<const char*, uint32_t, uint32_t>> props = {}) {
    VEZOMessage descriptions[2] = {{kVEZOMessageSize, const_cast<char*>("ENG"), const_cast<char*>("an extension")},
                                   {}};
    std::vector<VEZOIsapiProperty> p;
    for (const auto& [n, r, w] : props)
      p.push_back(VEZOIsapiProperty{kVEZOIsapiPropertySize, const_cast<char*>(n), 0, nullptr, r, w});
    // The empty entry ends the list and is counted: two properties give a PropertiesCount of 3,
    // none gives 1. It is added before data() is taken, since a later push_back could move the
    // array.
    p.push_back(VEZOIsapiProperty{});
    VEZOIsapiExtension e{};
    e.Size = kVEZOIsapiExtensionSize;
    CopyText(e.Name, sizeof e.Name, name);
    CopyText(e.UrlBase, sizeof e.UrlBase, "/opt/ext");
    e.Flags = flags;
    e.DescriptionCount = 2;
    e.Description = descriptions;
    e.PropertiesCount = static_cast<uint32_t>(p.size());
    e.Properties = p.data();
    e.HttpExtensionProc = [](IsapiECB*) -> uint32_t { return 1; };
    return VEZORegisterIsapiExtension(ws, &e);
  }

  VEZOConfiguration cfg{};
  WorkingSet* ws;
};

// A parsed request of an instance, with its control block, for the form and
// tag tests: GET of a path with an optional query.
class TestRequest {
 public:
  TestRequest(WorkingSet* ws, const std::string& path, const std::string& query = "") : ws_(ws) {
    void* m = VqxVEZOCallocMemory(&ws->Pool, &group_, 1, sizeof(RequestBlock), "test", __LINE__);
    b = new (m) RequestBlock(&ws->Pool);
    // The arena refers to BlockTag, so setting it to this group before anything is assigned lets
    // the destructor release everything by clearing one group.
    b->BlockTag = group_;
    b->Ws = ws;
    ResetServerVariables(b);
    b->Method = M_GET;
    b->HttpMajor = 1;
    b->Path.assign(path);
    b->Language.assign("ENG");
    VqxVEZOPutServerVariable(b, "REQUEST_METHOD", "", "GET", true);
    VqxVEZOPutServerVariable(b, "QUERY_STRING", "", query, true);
    if (!query.empty()) {
      auto* content = static_cast<uint8_t*>(VqxVEZOCallocMemory(&ws->Pool, &group_, 1, query.size() + 1, "test", __LINE__));
      memcpy(content, query.data(), query.size());
      b->Content = content;
      // The length includes the terminating zero left by the zeroed allocation: "a=1" gives 4.
      b->ContentLength = static_cast<uint32_t>(query.size() + 1);
    }
    CriticalSection cs(2, "test", __LINE__);
    // Without a "/" reference Extension stays null; with several the last one wins.
    for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next)
      if (strcmp(r->Name, "/") == 0) b->Extension = r;
  }
  ~TestRequest() {
    // The names are stored in the request's own group, so the files are removed before it is
    // cleared.
    for (const pstring& f : b->FileStack) unlink(f.c_str());
    EndRequestFiles(b);
    VqxVEZOClearPool(ws_->Pool, group_, "test", __LINE__);
  }
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;
  RequestBlock* b;

 private:
  WorkingSet* ws_;
  uint64_t group_ = kNoGroup;
};

}  // namespace vezo::testing
