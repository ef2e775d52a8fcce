// The automation server's end on Windows: a COM local server. The class factory is registered
// for the class id with CoRegisterClassObject (local server, multiple use) on an apartment-
// threaded thread, and every call COM delivers there (IClassFactory on the factory, IUnknown
// and IDispatch on the object) is handed to the method of the same name in the bus object, on
// the thread that runs the bus, one at a time. COM itself is the one client: it counts the
// references of every process that holds the object and releases what a dead client held.
//
// The class id is the 32 hexadecimal digits that end the bus name (the name derived from it).
#include <windows.h>
// COM needs the types of windows.h.
#include <objbase.h>
#include <oleauto.h>
// objbase.h makes "interface" a keyword; the bus method's field of that name needs it back.
#undef interface

#include <atomic>
#include <cctype>
#include <map>

#include "platform/automation_bus.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {
namespace {

constexpr char kClient[] = "com";

// A bus result code is an HRESULT already: 0 and 1 succeed, the rest are failures.
HRESULT to_hresult(unsigned code) { return static_cast<HRESULT>(code); }

std::string iid_text(REFIID riid) {
  if (riid == IID_IUnknown) return "IUnknown";
  if (riid == IID_IDispatch) return "IDispatch";
  if (riid == IID_IClassFactory) return "IClassFactory";
  wchar_t text[40] = {};
  ::StringFromGUID2(riid, text, 40);
  return win32_detail::narrow(text);
}

// The class id from the bus name's last 32 hexadecimal digits; false when it has none.
bool class_id_of(const std::string& bus_name, CLSID& clsid) {
  if (bus_name.size() < 32) return false;
  std::string d = bus_name.substr(bus_name.size() - 32);
  for (char c : d)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  std::string text = "{" + d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" +
                     d.substr(16, 4) + "-" + d.substr(20) + "}";
  return SUCCEEDED(::CLSIDFromString(win32_detail::widen(text).c_str(), &clsid));
}

BusValue from_variant(const VARIANT& v) {
  BusValue out;
  VARTYPE t = V_VT(&v);
  const bool byref = (t & VT_BYREF) != 0;
  switch (t & ~VT_BYREF) {
    case VT_BSTR: {
      BSTR s = byref ? *V_BSTRREF(&v) : V_BSTR(&v);
      out.type = BusType::text;
      out.text = s ? win32_detail::narrow(std::wstring_view(s, ::SysStringLen(s))) : std::string();
      break;
    }
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT: {
      VARIANT copy;
      ::VariantInit(&copy);
      out.type = BusType::integer;
      if (SUCCEEDED(::VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_I4)))
        out.integer = V_I4(&copy);
      ::VariantClear(&copy);
      break;
    }
    case VT_BOOL:
      out.type = BusType::flag;
      out.integer = (byref ? *V_BOOLREF(&v) : V_BOOL(&v)) ? 1 : 0;
      break;
    default:
      out.type = BusType::other;
  }
  return out;
}

class ComBus;

// The object: IDispatch whose every operation is a bus method.
class Dispatch final : public IDispatch {
 public:
  explicit Dispatch(ComBus& bus) : bus_(bus) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT* bad_arg) override;

 private:
  ComBus& bus_;
};

// The class factory: its own references are COM's business; creating and locking are bus methods.
class Factory final : public IClassFactory {
 public:
  explicit Factory(ComBus& bus) : bus_(bus) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  ComBus& bus_;
  std::atomic<ULONG> refs_{1};  // ours, held until the bus goes
};

class ComBus final : public AutomationBus {
 public:
  explicit ComBus(BusObject object) : dispatch_(*this), factory_(*this), object_(std::move(object)) {
    for (const BusMethod& m : object_.methods) {
      bool factory_side = false;
      for (const BusMethod& other : object_.methods)
        if (other.interface == m.interface && other.name == "CreateInstance") factory_side = true;
      methods_[{factory_side, m.name}] = &m;
    }
  }
  ~ComBus() override {
    if (cookie_) ::CoRevokeClassObject(cookie_);
    if (com_) ::CoUninitialize();
  }

  std::error_code open() {
    CLSID clsid;
    if (!class_id_of(object_.bus_name, clsid)) return std::make_error_code(std::errc::invalid_argument);
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return {static_cast<int>(hr), std::system_category()};
    com_ = true;
    hr = ::CoRegisterClassObject(clsid, &factory_, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                 REGCLS_MULTIPLEUSE, &cookie_);
    if (FAILED(hr)) return {static_cast<int>(hr), std::system_category()};
    opened_ = ::GetTickCount64();
    return {};
  }

  // COM delivers the calls of an apartment-threaded object as window messages of this thread.
  std::error_code run(Event& stop) override {
    HANDLE stop_handle = reinterpret_cast<HANDLE>(stop.native_handle());
    bool idle_due = object_.idle_ms > 0 && object_.idle;
    for (;;) {
      DWORD timeout = INFINITE;
      if (idle_due) {
        ULONGLONG at = opened_ + static_cast<ULONGLONG>(object_.idle_ms), now = ::GetTickCount64();
        timeout = now >= at ? 0 : static_cast<DWORD>(at - now);
      }
      DWORD w = ::MsgWaitForMultipleObjectsEx(1, &stop_handle, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_TIMEOUT) {
        idle_due = false;
        object_.idle();
        continue;
      }
      if (w == WAIT_FAILED) return {static_cast<int>(::GetLastError()), std::system_category()};
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    // New activations go elsewhere from now on.
    if (cookie_) ::CoRevokeClassObject(cookie_);
    cookie_ = 0;
    return {};
  }

  // Calls the method of the object (or, factory_side, of the factory) with args.
  BusResult call(bool factory_side, const char* name, std::vector<BusValue> args = {}) {
    auto it = methods_.find({factory_side, name});
    if (it == methods_.end()) return BusResult{static_cast<unsigned>(E_NOTIMPL), "no such method", {}};
    return it->second->handler(kClient, args);
  }

  // The interface pointer a successful query result stands for.
  HRESULT give(const BusResult& r, bool factory, void** out) {
    if (r.code > 1) return to_hresult(r.code);
    *out = factory ? static_cast<void*>(static_cast<IClassFactory*>(&factory_))
                   : static_cast<void*>(static_cast<IDispatch*>(&dispatch_));
    if (factory) factory_.AddRef();
    return S_OK;
  }

  // Whether a query result is the factory or the object: the object path carries no kind, so
  // the interface asked for decides.
  static bool is_factory_iid(REFIID riid) { return riid == IID_IClassFactory; }

  Dispatch dispatch_;
  Factory factory_;

 private:
  BusObject object_;
  std::map<std::pair<bool, std::string>, const BusMethod*> methods_;
  DWORD cookie_ = 0;
  bool com_ = false;
  ULONGLONG opened_ = 0;
};

BusValue text_value(const std::string& s) { return BusValue{BusType::text, s, 0, {}}; }

ULONG count_of(const BusResult& r) {
  return r.code <= 1 && !r.values.empty() ? static_cast<ULONG>(r.values[0].integer) : 0;
}

HRESULT Dispatch::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
  return bus_.give(bus_.call(false, "QueryInterface", {text_value(iid_text(riid))}), false, out);
}

ULONG Dispatch::AddRef() { return count_of(bus_.call(false, "AddRef")); }
ULONG Dispatch::Release() { return count_of(bus_.call(false, "Release")); }

HRESULT Dispatch::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  BusResult r = bus_.call(false, "GetTypeInfoCount");
  if (r.code > 1) return to_hresult(r.code);
  *count = count_of(r);
  return S_OK;
}

HRESULT Dispatch::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  BusResult r = bus_.call(false, "GetTypeInfo", {BusValue{BusType::count, {}, index, {}}});
  // No type library is served, so there is nothing to hand out even on success.
  return r.code > 1 ? to_hresult(r.code) : E_FAIL;
}

HRESULT Dispatch::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  BusValue list{BusType::text_list, {}, 0, {}};
  for (UINT i = 0; i < count; ++i) list.items.push_back(text_value(win32_detail::narrow(names[i])));
  BusResult r = bus_.call(false, "GetIDsOfNames", {list});
  if (r.code > 1) return to_hresult(r.code);
  for (UINT i = 0; i < count; ++i)
    ids[i] = !r.values.empty() && i < r.values[0].items.size()
                 ? static_cast<DISPID>(r.values[0].items[i].integer)
                 : DISPID_UNKNOWN;
  return S_OK;
}

HRESULT Dispatch::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                         UINT* bad_arg) {
  if (result) ::VariantInit(result);
  BusValue args{BusType::any_list, {}, 0, {}};
  if (params) {
    // COM lists the arguments last first.
    for (UINT i = params->cArgs; i > 0; --i) args.items.push_back(from_variant(params->rgvarg[i - 1]));
    if (params->cNamedArgs > 0 && bad_arg) *bad_arg = 0;
  }
  BusResult r = bus_.call(false, "Invoke", {BusValue{BusType::integer, {}, id, {}}, args});
  return r.code > 1 ? to_hresult(r.code) : S_OK;
}

HRESULT Factory::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  if (riid != IID_IDispatch) return E_NOINTERFACE;
  return bus_.give(bus_.call(true, "QueryInterface", {text_value("IDispatch")}), false, out);
}

HRESULT Factory::CreateInstance(IUnknown*, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Activation asks for the new object's IUnknown: the object's, not the factory's.
  const bool factory = ComBus::is_factory_iid(riid);
  std::string iid = riid == IID_IUnknown ? "IDispatch" : iid_text(riid);
  return bus_.give(bus_.call(true, "CreateInstance", {text_value(iid)}), factory, out);
}

HRESULT Factory::LockServer(BOOL lock) {
  BusResult r = bus_.call(true, "LockServer", {BusValue{BusType::flag, {}, lock ? 1 : 0, {}}});
  return r.code > 1 ? to_hresult(r.code) : S_OK;
}

}  // namespace

std::error_code open_automation_bus(BusObject object, std::unique_ptr<AutomationBus>& out) {
  auto bus = std::make_unique<ComBus>(std::move(object));
  if (std::error_code ec = bus->open()) return ec;
  out = std::move(bus);
  return {};
}

}  // namespace cvpn::platform
