// The automation process: the class factory and the object served on the session bus under
// the name derived from the class id, the references each client holds, and the headless
// stand-in for the hidden main dialog whose closing ends the process.
//
// Bus surface (one object, two interfaces, every method named as in the component model):
//   com.corvane.vpn.ClassFactory: QueryInterface(s iid) -> o, AddRef() -> u, Release() -> u,
//     CreateInstance(s iid) -> o, LockServer(b lock) -> u
//   com.corvane.vpn.Application: QueryInterface(s iid) -> o, AddRef() -> u, Release() -> u,
//     GetTypeInfoCount() -> u, GetTypeInfo(u index), GetIDsOfNames(as names) -> ai,
//     Invoke(i dispid, av args), RunCommand(s line)
// Interface ids are "IUnknown", "IDispatch", "IClassFactory" or their registry forms.
#pragma once

#include <map>
#include <string>

#include "control/com_object.h"
#include "platform/automation_bus.h"
#include "platform/event.h"

namespace cvpn::control {

inline constexpr const char* kComObjectPath = "/com/corvane/vpn/Application";
inline constexpr const char* kComObjectInterface = "com.corvane.vpn.Application";
inline constexpr const char* kComFactoryInterface = "com.corvane.vpn.ClassFactory";

// What every client holds, so that a client which leaves the bus (or dies) lets go of it.
// A client may release only what it holds. A call to the object's methods from a client that
// holds no object reference holds one for the length of the call, as creating the object,
// calling it and releasing it would. Bounded: kMaxClients clients with references, each
// holding at most kMaxHeld; beyond that a call that takes one more is refused.
class ComClients {
 public:
  static constexpr size_t kMaxClients = 1024;
  static constexpr unsigned long kMaxHeld = 65536;
  // A process that nobody holds this long after its start (it was started by an introspection,
  // say) ends.
  static constexpr int kUnclaimedMs = 30000;

  struct Held {
    unsigned long object = 0;   // references to the object
    unsigned long factory = 0;  // references to the factory
    unsigned long locks = 0;    // factory locks
  };

  explicit ComClients(ComServer& server) : server_(server) {}

  // The object the bus serves: every method above with its handler, and client departures.
  platform::BusObject BusObject(const std::string& bus_name);
  // Releases what the client holds: its object references, factory references and locks.
  void ClientGone(const std::string& client);
  // Closes the main dialog when nothing holds the server.
  void CloseWhenUnclaimed();

  Held HeldBy(const std::string& client) const;
  size_t ClientCount() const { return held_.size(); }

 private:
  platform::BusResult FactoryQuery(const std::string& client, const std::string& iid);
  platform::BusResult FactoryAddRef(const std::string& client);
  platform::BusResult FactoryRelease(const std::string& client);
  platform::BusResult LockServer(const std::string& client, bool lock);
  platform::BusResult ObjectQuery(const std::string& client, const std::string& iid);
  platform::BusResult ObjectAddRef(const std::string& client);
  platform::BusResult ObjectRelease(const std::string& client);
  // Runs call on the object, holding a reference for the call when the client holds none.
  platform::BusResult WithObject(const std::string& client,
                                 const std::function<platform::BusResult(MyCVPN&)>& call);
  // The client's entry for one more reference; null (with the refusal in result) past the bounds.
  Held* Take(const std::string& client, platform::BusResult& result);
  void Forget(const std::string& client);

  ComServer& server_;
  std::map<std::string, Held> held_;
};

// The hidden main dialog without a display: serves the bus until closed.
class HeadlessMainDialog : public MainDialog {
 public:
  // Runs the bus until Close; the bus's error when the connection ended first.
  std::error_code Run(platform::AutomationBus& bus) { return bus.run(closed_); }
  void Close() override { closed_.set(); }
  bool Closed() { return closed_.wait(0); }

 private:
  platform::Event closed_{platform::Event::Reset::Manual};
};

// An automation start: serves the class factory on the session bus until the server lock count
// falls to zero. Exit code 0; 1 when no session bus is reachable or another process already
// serves the name (said on standard error and in the trace log).
int RunAutomationServer();

}  // namespace cvpn::control
