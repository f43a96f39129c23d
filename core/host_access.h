// How a worker thread reaches the host: QueryValue and ExecuteScript through
// the plug-in object's host members, each query with a freshly zeroed result.
//
// The integration plug-in hands in its HostLock so that its two workers never
// call the host at the same time; the other plug-ins hand in null and call the
// host without any lock. One HostAccess belongs to one worker thread.
#pragma once

#include "core/host_contract.h"
#include "core/owned.h"

namespace lumivane {

class HostAccess {
 public:
  HostAccess(const vdj::IVdjPlugin& plugin, os::LockHandle hostLock) : plugin_(plugin), hostLock_(hostLock) {}

  // One hold of the host lock (or none), for calls that must not be separated
  // by another worker's host calls.
  class Hold {
   public:
    explicit Hold(HostAccess& host) : host_(host), lock_(host.hostLock_) {}
    const vdj::QueryResult& query(const char* text) {
      host_.result_.clear();
      if (host_.plugin_.QueryValue) host_.plugin_.QueryValue(text, &host_.result_);
      return host_.result_;
    }
    void execute(const char* script) {
      if (host_.plugin_.ExecuteScript) host_.plugin_.ExecuteScript(script, 0);
    }

   private:
    HostAccess& host_;
    LockHold lock_;
  };

  // A query in a hold of its own. The result stays readable (a text answer
  // included) until this worker's next query.
  const vdj::QueryResult& query(const char* text) { return Hold(*this).query(text); }
  int32_t queryInt(const char* text) { return query(text).asInt(); }

 private:
  const vdj::IVdjPlugin& plugin_;
  os::LockHandle hostLock_;
  vdj::QueryResult result_;
};

}  // namespace lumivane
