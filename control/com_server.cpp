/*
 * Serves one automation object on the session bus and keeps, for each bus client, a count of the
 * object references, factory references and locks it holds. The bus method table built by
 * BusObject sends each call to a ComClients handler. The handler first admits the client through
 * Take, which checks the bounds, then updates the client's counts in held_. It then makes the
 * matching AddRef, Release, LockServer or CreateInstance call on the factory or object from
 * server_. Forget drops an entry once all three counts are zero, and ClientGone releases whatever
 * a departed client still held. RunAutomationServer registers the factory, opens the bus and runs
 * the headless dialog until it closes, then revokes the class object.
 */
#include "control/com_server.h"

#include <cstdio>

#include "engine/trace.h"

namespace cvpn::control {
namespace {

using platform::BusArg;
using platform::BusMethod;
using platform::BusResult;
using platform::BusType;
using platform::BusValue;

// Builds a reply that has a status and an optional message but no values.
BusResult Code(unsigned code, std::string message = {}) { return {code, std::move(message), {}}; }

// Replies with n as a single count value, widened to int64_t.
BusResult Count(unsigned long n) {
  BusValue v;
  v.type = BusType::count;
  v.integer = static_cast<int64_t>(n);
  return {kHrOk, {}, {v}};
}

// On success every query replies with the same object path, whatever interface was asked for; a
// failing code is returned bare, with no message.
BusResult Path(unsigned hr) {
  if (hr != kHrOk) return Code(hr);
  BusValue v;
  v.type = BusType::object;
  v.text = kComObjectPath;
  return {kHrOk, {}, {v}};
}

// Text stays text, and integer, count and flag all become integer; any other bus type, such as a
// list or an object, leaves a as default-constructed.
DispArg ToDispArg(const BusValue& v) {
  DispArg a;
  if (v.type == BusType::text) {
    a.type = DispArg::Type::text;
    a.text = v.text;
  } else if (v.type == BusType::integer || v.type == BusType::count || v.type == BusType::flag) {
    a.type = DispArg::Type::integer;
    a.integer = v.integer;
  }
  return a;
}

// The explanation goes with the reply only when hr is above kHrFalse, so kHrOk and kHrFalse come
// back with no text.
BusResult Invoked(unsigned hr, const std::string& why) {
  return Code(hr, hr > kHrFalse ? why : std::string());
}

}  // namespace

// Unknown clients read as all zero; being const, this never adds an entry.
ComClients::Held ComClients::HeldBy(const std::string& client) const {
  auto it = held_.find(client);
  return it == held_.end() ? Held{} : it->second;
}

// A new client gets an entry only while fewer than kMaxClients are tracked. The per-client bound
// applies to the sum of all three counts, so a client holding 65536 object references cannot take
// a lock either.
ComClients::Held* ComClients::Take(const std::string& client, BusResult& result) {
  auto it = held_.find(client);
  if (it == held_.end()) {
    if (held_.size() >= kMaxClients) {
      result = Code(kHrOutOfMemory, "too many clients hold references");
      return nullptr;
    }
    it = held_.emplace(client, Held{}).first;
  }
  Held& h = it->second;
  if (h.object + h.factory + h.locks >= kMaxHeld) {
    result = Code(kHrOutOfMemory, "this client holds too many references");
    return nullptr;
  }
  return &h;
}

// Erases the entry only when every count is zero, so entries a failed call created through Take do
// not stay behind.
void ComClients::Forget(const std::string& client) {
  auto it = held_.find(client);
  if (it != held_.end() && it->second.object == 0 && it->second.factory == 0 && it->second.locks == 0)
    held_.erase(it);
}

// Serves both QueryInterface and CreateInstance on the factory. A success with the dispatch iid
// counts as an object reference; any other iid counts as a factory reference. Forget then drops
// the entry that Take created if CreateInstance failed.
BusResult ComClients::FactoryQuery(const std::string& client, const std::string& iid) {
  MyCF* factory = server_.Factory();
  if (!factory) return Code(kHrFail, "the class object is revoked");
  BusResult refused;
  Held* h = Take(client, refused);
  if (!h) return refused;
  const Iid which = ParseIid(iid);
  void* out = nullptr;
  unsigned hr = factory->CreateInstance(which, &out);
  if (hr == kHrOk) ++(which == Iid::dispatch ? h->object : h->factory);
  Forget(client);
  return Path(hr);
}

// The client's count is raised before AddRef, and the reply is whatever AddRef returns.
BusResult ComClients::FactoryAddRef(const std::string& client) {
  MyCF* factory = server_.Factory();
  if (!factory) return Code(kHrFail, "the class object is revoked");
  BusResult refused;
  Held* h = Take(client, refused);
  if (!h) return refused;
  ++h->factory;
  return Count(factory->AddRef());
}

// Refused unless this client holds a factory reference, so one client cannot release references
// another client took.
BusResult ComClients::FactoryRelease(const std::string& client) {
  auto it = held_.find(client);
  MyCF* factory = server_.Factory();
  if (!factory || it == held_.end() || it->second.factory == 0)
    return Code(kHrUnexpected, "the caller holds no reference to the factory");
  --it->second.factory;
  Forget(client);
  return Count(factory->Release());
}

BusResult ComClients::LockServer(const std::string& client, bool lock) {
  MyCF* factory = server_.Factory();
  if (!factory) return Code(kHrFail, "the class object is revoked");
  if (lock) {
    BusResult refused;
    Held* h = Take(client, refused);
    if (!h) return refused;
    ++h->locks;
    return Count(factory->LockServer(true));
  }
  auto it = held_.find(client);
  // A client unlocks only its own locks; with none the count is left alone, as at zero.
  if (it == held_.end() || it->second.locks == 0) return Count(kHrFalse);
  --it->second.locks;
  Forget(client);
  // The reply is the value LockServer(false) returns.
  return Count(factory->LockServer(false));
}

// The client must already hold an object reference, so Take here can only refuse at kMaxHeld and
// never creates an entry. The count rises only when QueryInterface succeeds.
BusResult ComClients::ObjectQuery(const std::string& client, const std::string& iid) {
  auto it = held_.find(client);
  if (it == held_.end() || it->second.object == 0 || !server_.Object())
    return Code(kHrUnexpected, "the caller holds no reference to the object; call CreateInstance first");
  BusResult refused;
  Held* h = Take(client, refused);
  if (!h) return refused;
  void* out = nullptr;
  unsigned hr = server_.Object()->QueryInterface(ParseIid(iid), &out);
  if (hr == kHrOk) ++h->object;
  return Path(hr);
}

// Same precondition as ObjectQuery; AddRef's return value is the reply.
BusResult ComClients::ObjectAddRef(const std::string& client) {
  auto it = held_.find(client);
  if (it == held_.end() || it->second.object == 0 || !server_.Object())
    return Code(kHrUnexpected, "the caller holds no reference to the object; call CreateInstance first");
  BusResult refused;
  Held* h = Take(client, refused);
  if (!h) return refused;
  ++h->object;
  return Count(server_.Object()->AddRef());
}

// Lowers the client's count before Release, so a client holding one reference ends with its entry
// gone if it holds nothing else.
BusResult ComClients::ObjectRelease(const std::string& client) {
  auto it = held_.find(client);
  if (it == held_.end() || it->second.object == 0 || !server_.Object())
    return Code(kHrUnexpected, "the caller holds no reference to the object");
  --it->second.object;
  Forget(client);
  return Count(server_.Object()->Release());
}

// A client that holds an object reference calls the served object directly. Otherwise a temporary
// dispatch instance is created, called and released once call returns. Any CreateInstance failure
// is reported with the revoked message.
BusResult ComClients::WithObject(const std::string& client, const std::function<BusResult(MyCVPN&)>& call) {
  if (HeldBy(client).object > 0 && server_.Object()) return call(*server_.Object());
  MyCF* factory = server_.Factory();
  void* out = nullptr;
  if (!factory || factory->CreateInstance(Iid::dispatch, &out) != kHrOk)
    return Code(kHrFail, "the class object is revoked");
  auto* object = static_cast<MyCVPN*>(out);
  BusResult result = call(*object);
  object->Release();
  return result;
}

// The entry is erased first, and the loops stop once the object or factory is gone. For example, a
// client left with 2 object references and 1 lock gets two Release calls on the object and one
// LockServer(false).
void ComClients::ClientGone(const std::string& client) {
  auto it = held_.find(client);
  if (it == held_.end()) return;
  Held h = it->second;
  held_.erase(it);
  traceEvent(TRACE_NORMAL, "automation: client %s left holding %lu object, %lu factory references, %lu locks",
             client.c_str(), h.object, h.factory, h.locks);
  for (; h.object > 0 && server_.Object(); --h.object) server_.Object()->Release();
  for (; h.factory > 0 && server_.Factory(); --h.factory) server_.Factory()->Release();
  for (; h.locks > 0 && server_.Factory(); --h.locks) server_.Factory()->LockServer(false);
}

// Runs as the bus idle callback after kUnclaimedMs. While the server's lock count is nonzero it
// does nothing; otherwise closing the dialog makes dialog.Run return.
void ComClients::CloseWhenUnclaimed() {
  if (server_.LockCount() != 0) return;
  traceEvent(TRACE_NORMAL, "automation: nobody took the object within %d s; ending", kUnclaimedMs / 1000);
  server_.CloseMainDialog();
}

// Each handler captures this, so the ComClients must outlive the bus that uses the returned
// object. The factory's QueryInterface and CreateInstance share FactoryQuery.
platform::BusObject ComClients::BusObject(const std::string& bus_name) {
  using Args = std::vector<BusValue>;
  const std::string cf = kComFactoryInterface;
  const std::string app = kComObjectInterface;
  const BusArg iid{"iid", BusType::text};
  const BusArg object{"object", BusType::object};
  const BusArg count{"count", BusType::count};
  platform::BusObject o;
  o.bus_name = bus_name;
  o.path = kComObjectPath;
  o.client_gone = [this](const std::string& client) { ClientGone(client); };
  o.idle_ms = kUnclaimedMs;
  o.idle = [this] { CloseWhenUnclaimed(); };
  o.methods = {
      {cf,
       "QueryInterface",
       {iid},
       {object},
       false,
       [this](const std::string& c, const Args& a) { return FactoryQuery(c, a[0].text); }},
      {cf,
       "AddRef",
       {},
       {count},
       false,
       [this](const std::string& c, const Args&) { return FactoryAddRef(c); }},
      {cf,
       "Release",
       {},
       {count},
       false,
       [this](const std::string& c, const Args&) { return FactoryRelease(c); }},
      {cf,
       "CreateInstance",
       {iid},
       {object},
       false,
       [this](const std::string& c, const Args& a) { return FactoryQuery(c, a[0].text); }},
      {cf,
       "LockServer",
       {{"lock", BusType::flag}},
       {{"result", BusType::count}},
       false,
       [this](const std::string& c, const Args& a) { return LockServer(c, a[0].integer != 0); }},
      {app,
       "QueryInterface",
       {iid},
       {object},
       false,
       [this](const std::string& c, const Args& a) { return ObjectQuery(c, a[0].text); }},
      {app,
       "AddRef",
       {},
       {count},
       false,
       [this](const std::string& c, const Args&) { return ObjectAddRef(c); }},
      {app,
       "Release",
       {},
       {count},
       false,
       [this](const std::string& c, const Args&) { return ObjectRelease(c); }},
      {app,
       "GetTypeInfoCount",
       {},
       {count},
       false,
       [this](const std::string& c, const Args&) {
         // A count is returned only on success; any other code is returned with no message.
         return WithObject(c, [](MyCVPN& obj) {
           unsigned n = 0;
           unsigned hr = obj.GetTypeInfoCount(&n);
           return hr == kHrOk ? Count(n) : Code(hr);
         });
       }},
      {app,
       "GetTypeInfo",
       {{"index", BusType::count}},
       {},
       false,
       [this](const std::string& c, const Args& a) {
         // The reply carries only the status, and the same text goes with whatever code
         // GetTypeInfo returns.
         return WithObject(c, [&](MyCVPN& obj) {
           return Code(obj.GetTypeInfo(static_cast<unsigned>(a[0].integer)), "no type library");
         });
       }},
      {app,
       "GetIDsOfNames",
       {{"names", BusType::text_list}},
       {{"ids", BusType::integer_list}},
       false,
       [this](const std::string& c, const Args& a) {
         // Names are taken from the text of each list item, and the ids are returned in the order
         // GetIDsOfNames fills them.
         return WithObject(c, [&](MyCVPN& obj) {
           std::vector<std::string> names;
           for (const BusValue& v : a[0].items) names.push_back(v.text);
           std::vector<int> ids;
           unsigned hr = obj.GetIDsOfNames(names, &ids);
           if (hr != kHrOk) return Code(hr, "unknown name");
           BusValue list;
           list.type = BusType::integer_list;
           for (int id : ids) list.items.push_back(BusValue{BusType::integer, {}, id, {}});
           return BusResult{kHrOk, {}, {list}};
         });
       }},
      {app,
       "Invoke",
       {{"dispid", BusType::integer}, {"args", BusType::any_list}},
       {},
       false,
       [this](const std::string& c, const Args& a) {
         // For kHrInvalidArg the object's explanation is replaced by a fixed usage text; Invoked
         // then drops any text for codes up to kHrFalse.
         return WithObject(c, [&](MyCVPN& obj) {
           std::vector<DispArg> args;
           for (const BusValue& v : a[1].items) args.push_back(ToDispArg(v));
           std::string why;
           unsigned hr = obj.Invoke(static_cast<int>(a[0].integer), args, &why);
           return Invoked(hr, hr == kHrInvalidArg ? "Invoke takes dispatch id 1 with one string" : why);
         });
       }},
      // Any arguments reach it: the call is Invoke of dispatch id 1, which checks them.
      {app,
       "RunCommand",
       {{"line", BusType::text}},
       {},
       true,
       [this](const std::string& c, const Args& a) {
         // Every argument received is converted and passed on, not just the declared line, so
         // Invoke is left to check the count and types.
         return WithObject(c, [&](MyCVPN& obj) {
           std::vector<DispArg> args;
           for (const BusValue& v : a) args.push_back(ToDispArg(v));
           std::string why;
           unsigned hr = obj.Invoke(kDispIdRunCommand, args, &why);
           return Invoked(hr, hr == kHrInvalidArg ? "RunCommand takes one string" : why);
         });
       }},
  };
  return o;
}

// The factory is registered before the bus opens, so the first call can find it, and it is revoked
// only after Run returns. The exit code is 1 when the bus cannot be opened or the connection ended
// with an error, and 0 when the dialog was closed.
int RunAutomationServer() {
  HeadlessMainDialog dialog;
  ComServer server(dialog, RunAutomationCommandLine);
  server.RegisterClassFactory();
  ComClients clients(server);
  const std::string name = ComBusName();
  std::unique_ptr<platform::AutomationBus> bus;
  // std::errc::file_exists means another process already holds the name; any other error is
  // reported as a missing or unreachable session bus.
  if (std::error_code ec = platform::open_automation_bus(clients.BusObject(name), bus)) {
    std::string why = ec == std::errc::file_exists ? "another process already serves " + name
                                                   : "no session bus to serve " + name +
                                                         " on (DBUS_SESSION_BUS_ADDRESS): " + ec.message();
    std::fprintf(stderr, "cvpn: automation start: %s\n", why.c_str());
    traceEvent(TRACE_ERROR, "automation start: %s", why.c_str());
    return 1;
  }
  traceEvent(TRACE_NORMAL, "automation: serving %s", name.c_str());
  // Blocks until the dialog is closed, as CloseWhenUnclaimed does, or until the bus connection
  // ends with an error.
  std::error_code ec = dialog.Run(*bus);
  server.RevokeClassObject();
  if (ec) {
    traceEvent(TRACE_ERROR, "automation: the session bus connection ended: %s", ec.message().c_str());
    return 1;
  }
  traceEvent(TRACE_NORMAL, "automation: the last client let go; ending");
  return 0;
}

}  // namespace cvpn::control
