// COM activation of the automation server from another process: CoCreateInstance starts the
// registered local server, IDispatch calls reach its object, and the server ends when the last
// reference or lock goes.
#include <gtest/gtest.h>
#include <windows.h>
// COM needs the types of windows.h.
#include <objbase.h>
#include <oleauto.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/automation_registration.h"
#include "platform/paths.h"
#include "platform/win32/wide.h"

namespace cvpn {
namespace {

using namespace std::chrono_literals;

// The class id com_server_peer serves.
constexpr char kClassId[] = "{6A0C1E55-93B2-4D7A-8E10-3F2B9C4D5E61}";

std::string log_path() { return platform::executable_dir() + "\\cvpn_win32_com_peer.log"; }

std::string read_log() {
  std::ifstream in(log_path(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) until the peer wrote that it ended; the log then.
std::string log_after_end() {
  for (int i = 0; i < 200; ++i) {
    std::string log = read_log();
    if (log.find("ended") != std::string::npos) return log;
    std::this_thread::sleep_for(50ms);
  }
  return read_log();
}

class ComActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::DeleteFileW(platform::win32_detail::widen(log_path()).c_str());
    ASSERT_FALSE(platform::register_automation_class(cls_, true));
    ASSERT_TRUE(SUCCEEDED(::CLSIDFromString(platform::win32_detail::widen(kClassId).c_str(), &clsid_)));
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override {
    ::CoUninitialize();
    platform::unregister_automation_class(cls_, true);
  }

  // Invoke with the arguments given first to last.
  HRESULT Invoke(IDispatch* d, DISPID id, std::vector<VARIANT> args) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    ::VariantInit(&result);
    HRESULT hr =
        d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    ::VariantClear(&result);
    return hr;
  }
  static VARIANT Text(const wchar_t* s) {
    VARIANT v;
    ::VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = ::SysAllocString(s);
    return v;
  }
  static VARIANT Number(int n) {
    VARIANT v;
    ::VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = n;
    return v;
  }

  platform::AutomationClass cls_{kClassId, "CorvaneVPN.TestPeer", "",
                                 platform::executable_dir() + "\\cvpn_win32_com_peer.exe", "Corvane VPN"};
  CLSID clsid_{};
};

// One test, so that no other test's server of the same class answers its activations.
TEST_F(ComActivationTest, RunCommandReachesTheServerOnlyInItsOneShapeAndTheLastReferenceEndsIt) {
  IDispatch* d = nullptr;
  ASSERT_EQ(
      ::CoCreateInstance(clsid_, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d)),
      S_OK);
  ASSERT_TRUE(d);

  LPOLESTR name = const_cast<LPOLESTR>(L"RunCommand");
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 1);

  EXPECT_EQ(Invoke(d, 1, {Text(L"client start e1 10.0.0.1 7654 10.20.30.1 demo s3cret")}), S_OK);
  // Any other shape runs nothing.
  EXPECT_EQ(Invoke(d, 1, {Text(L"status"), Text(L"status")}), E_INVALIDARG);
  EXPECT_EQ(Invoke(d, 1, {Number(7)}), E_INVALIDARG);
  EXPECT_EQ(Invoke(d, 2, {Text(L"status")}), E_INVALIDARG);
  EXPECT_EQ(Invoke(d, 1, {}), E_INVALIDARG);

  d->Release();
  EXPECT_EQ(log_after_end(), "serving\nrun client start e1 10.0.0.1 7654 10.20.30.1 demo s3cret\nended\n");

  // A second start: two client references keep the server until the last of them goes. (A
  // lock taken through the class factory from another process stays in the client's COM proxy
  // and never reaches the server, so it is not what keeps the server here.)
  ::DeleteFileW(platform::win32_detail::widen(log_path()).c_str());
  IDispatch* first = nullptr;
  IDispatch* second = nullptr;
  ASSERT_EQ(::CoCreateInstance(clsid_, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&first)),
            S_OK);
  ASSERT_EQ(::CoCreateInstance(clsid_, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&second)),
            S_OK);
  first->Release();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Invoke(second, 1, {Text(L"status")}), S_OK);
  EXPECT_EQ(read_log(), "serving\nrun status\n");
  second->Release();
  EXPECT_EQ(log_after_end(), "serving\nrun status\nended\n");
}

}  // namespace
}  // namespace cvpn
