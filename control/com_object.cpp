/*
 * Implements the automation object, its class factory and the server state they share. A client
 * reaches MyCF through the registration and asks it for IDispatch to get the single MyCVPN. Invoke
 * or RunCommand then hands the line to the server's runner. Each object reference and each
 * LockServer(true) raises the server lock count, and when releases bring it to zero the main
 * dialog is closed.
 */
#include "control/com_object.h"

#include <algorithm>
#include <cctype>

#include "control/run_mode.h"
#include "control/verbs.h"
#include "control/wide_text.h"
#include "engine/trace.h"
#include "platform/named_objects.h"

namespace cvpn::control {
namespace {

// Lengths must match first; the bytes are then compared pairwise after tolower.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Iid ParseIid(std::string_view text) {
  static const struct {
    const char* name;
    const char* id;
    Iid iid;
  } kKnown[] = {
      {"IUnknown", "{00000000-0000-0000-C000-000000000046}", Iid::unknown},
      {"IDispatch", "{00020400-0000-0000-C000-000000000046}", Iid::dispatch},
      {"IClassFactory", "{00000001-0000-0000-C000-000000000046}", Iid::class_factory},
  };
  // Either the interface name or its braced id matches in any letter case, so "idispatch" gives
  // Iid::dispatch.
  for (const auto& k : kKnown)
    if (SameText(text, k.name) || SameText(text, k.id)) return k.iid;
  return Iid::other;
}

unsigned RunAutomationCommandLine(const std::string& line, std::string& why) {
  // The caller reaches the service only as the command-line verbs would: a caller the service's
  // objects refuse gets that refusal, and the line does not run here instead.
  platform::NamedEvent request;
  std::error_code ec = request.open(BuildExchangeNames().request_event);
  // Only an error other than a missing event refuses the line: an event that does not exist lets
  // it run, and any other failure returns kHrAccessDenied with the reason.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    why = "the command was not sent: " + ec.message();
    traceEvent(TRACE_WARNING, "automation: %s", why.c_str());
    return kHrAccessDenied;
  }
  // The event is opened only as a check and is closed before the line runs.
  request.close();
  RunCommandLine(Utf8ToWide(line));
  return kHrOk;
}

// MyCVPN

unsigned MyCVPN::QueryInterface(Iid iid, void** out) {
  if (!out) return kHrPointer;
  *out = nullptr;
  // out is cleared first, so a refused interface leaves the caller a null pointer.
  if (iid != Iid::unknown && iid != Iid::dispatch) return kHrNoInterface;
  AddRef();
  *out = this;
  return kHrOk;
}

unsigned long MyCVPN::AddRef() {
  // Each object reference also holds one server lock, which is why Release lowers both counts.
  server_.Lock();
  return ++refs_;
}

unsigned long MyCVPN::Release() {
  // Kept in a local because delete this ends the object, and the lock check below still needs the
  // server.
  ComServer& server = server_;
  if (server.locks_ > 0) --server.locks_;
  unsigned long left = refs_ > 0 ? --refs_ : 0;
  if (left == 0) {
    server.ObjectDestroyed();
    delete this;
  }
  // Checked whether or not this call destroyed the object; the dialog closes once no locks remain.
  if (server.LockCount() == 0) server.dialog_.Close();
  return left;
}

unsigned MyCVPN::GetTypeInfoCount(unsigned* out) {
  if (!out) return kHrPointer;
  *out = 1;
  return kHrOk;
}

unsigned MyCVPN::GetTypeInfo(unsigned index) { return index != 0 ? kHrBadIndex : kHrFail; }

unsigned MyCVPN::GetIDsOfNames(const std::vector<std::string>& names, std::vector<int>* ids) {
  if (!ids) return kHrPointer;
  ids->clear();
  unsigned hr = kHrOk;
  for (const std::string& name : names) {
    bool known = SameText(name, "RunCommand");
    ids->push_back(known ? kDispIdRunCommand : -1);
    // Every name gets an entry in its own position. One unknown name makes the whole call
    // kHrUnknownName, while the known names still get 1.
    if (!known) hr = kHrUnknownName;
  }
  return hr;
}

unsigned MyCVPN::Invoke(int dispid, const std::vector<DispArg>& args, std::string* why) {
  if (dispid != kDispIdRunCommand || args.size() != 1 || args[0].type != DispArg::Type::text)
    return kHrInvalidArg;
  return RunCommand(args[0].text.c_str(), why);
}

unsigned MyCVPN::RunCommand(const char* line, std::string* why) {
  if (!line) return kHrInvalidArg;
  traceEvent(TRACE_NORMAL, "automation: running \"%s\"", line);
  std::string reason;
  // Without a runner the call fails with kHrFail and an empty reason.
  unsigned hr = server_.runner_ ? server_.runner_(line, reason) : kHrFail;
  if (why) *why = reason;
  return hr;
}

// MyCF

unsigned MyCF::QueryInterface(Iid iid, void** out) {
  if (!out) return kHrPointer;
  *out = nullptr;
  if (iid == Iid::dispatch) {
    MyCVPN* object = server_.Object();
    // An existing object gets one more reference; otherwise CreateObject makes it with its first
    // reference and one server lock.
    if (object)
      object->AddRef();
    else
      object = server_.CreateObject();
    *out = object;
    return kHrOk;
  }
  if (iid != Iid::unknown && iid != Iid::class_factory) return kHrNoInterface;
  AddRef();
  *out = this;
  return kHrOk;
}

unsigned long MyCF::AddRef() { return ++refs_; }

unsigned long MyCF::Release() {
  unsigned long left = refs_ > 0 ? --refs_ : 0;
  if (left == 0) {
    server_.FactoryDestroyed();
    delete this;
  }
  return left;
}

unsigned MyCF::CreateInstance(Iid iid, void** out) { return QueryInterface(iid, out); }

unsigned MyCF::LockServer(bool lock) {
  if (lock) {
    server_.Lock();
    return kHrOk;
  }
  return server_.Unlock() ? kHrOk : kHrFalse;
}

// ComServer

ComServer::ComServer(MainDialog& dialog, CommandLineRunner runner)
    : dialog_(dialog), runner_(std::move(runner)) {}

ComServer::~ComServer() {
  delete object_;
  delete factory_;
}

MyCF* ComServer::RegisterClassFactory() {
  // A second registration reuses the existing factory instead of creating another.
  if (!factory_) factory_ = new MyCF(*this);
  return factory_;
}

void ComServer::RevokeClassObject() {
  // Dropping the last reference destroys the factory, and its Release clears factory_ through
  // FactoryDestroyed.
  if (factory_) factory_->Release();
}

MyCVPN* ComServer::CreateObject() {
  object_ = new MyCVPN(*this);
  // The new object's initial count of 1 is matched here by one server lock.
  Lock();
  return object_;
}

bool ComServer::Unlock() {
  if (locks_ == 0) return false;
  if (--locks_ == 0) dialog_.Close();
  return true;
}

}  // namespace cvpn::control
