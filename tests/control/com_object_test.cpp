// The automation object and its factory with a recording dialog and command runner: call
// shapes, reference counting against the server lock count, and the references each bus client
// holds, through the same method table the bus serves.
#include "control/com_object.h"

#include <gtest/gtest.h>

#include "control/com_server.h"

namespace cvpn::control {
namespace {

using platform::BusResult;
using platform::BusType;
using platform::BusValue;

// Counts Close calls, which the server makes when the last reference or lock goes away.
struct RecordingDialog : MainDialog {
  void Close() override { ++closes; }
  int closes = 0;
};

class ComObjectTest : public ::testing::Test {
 protected:
  // The runner records every line, always sets why, and returns access denied only while refuse_
  // is set. That lets tests check both what ran and how refusals propagate.
  ComObjectTest()
      : server_(dialog_, [this](const std::string& line, std::string& why) {
          lines_.push_back(line);
          why = "runner said no";
          return refuse_ ? kHrAccessDenied : kHrOk;
        }) {
    // The registration keeps its own factory reference, so a QueryInterface on the factory brings
    // RefCount to 2.
    factory_ = server_.RegisterClassFactory();
  }

  MyCVPN* Create() {
    void* out = nullptr;
    // Each successful CreateInstance adds one object reference, which also counts toward the
    // server's LockCount.
    EXPECT_EQ(factory_->CreateInstance(Iid::dispatch, &out), kHrOk);
    return static_cast<MyCVPN*>(out);
  }

  RecordingDialog dialog_;
  std::vector<std::string> lines_;
  bool refuse_ = false;
  ComServer server_;
  MyCF* factory_ = nullptr;
};

DispArg Text(const std::string& t) { return {DispArg::Type::text, t, 0}; }
DispArg Int(int64_t i) { return {DispArg::Type::integer, {}, i}; }

// Only dispatch id 1 with exactly one text argument reaches the runner. Two arguments, an integer,
// no argument, other ids and a default DispArg (not text) are all invalid arguments.
TEST_F(ComObjectTest, OnlyDispatchIdOneWithOneStringRuns) {
  MyCVPN* obj = Create();
  struct Case {
    int dispid;
    std::vector<DispArg> args;
    unsigned hr;
  } cases[] = {
      {1, {Text("server start 0.0.0.0 7654")}, kHrOk},
      {1, {Text("a"), Text("b")}, kHrInvalidArg},
      {1, {Int(7654)}, kHrInvalidArg},
      {1, {}, kHrInvalidArg},
      {2, {Text("server stop")}, kHrInvalidArg},
      {0, {Text("server stop")}, kHrInvalidArg},
      {1, {DispArg{}}, kHrInvalidArg},
  };
  for (const Case& c : cases)
    EXPECT_EQ(obj->Invoke(c.dispid, c.args), c.hr) << c.dispid << "/" << c.args.size();
  // Only the first case ran a line; every bad call shape was rejected before the runner.
  EXPECT_EQ(lines_, std::vector<std::string>{"server start 0.0.0.0 7654"}) << "a bad call shape runs nothing";
  EXPECT_EQ(obj->RunCommand(nullptr), kHrInvalidArg);
  refuse_ = true;
  std::string why;
  // The runner's result code and its reason pass through RunCommand unchanged.
  EXPECT_EQ(obj->RunCommand("status", &why), kHrAccessDenied);
  EXPECT_EQ(why, "runner said no");
  obj->Release();
}

TEST_F(ComObjectTest, TypeInformationAndNames) {
  MyCVPN* obj = Create();
  unsigned n = 0;
  EXPECT_EQ(obj->GetTypeInfoCount(&n), kHrOk);
  // One type info is counted, yet GetTypeInfo(0) fails and index 1 is out of range.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(obj->GetTypeInfoCount(nullptr), kHrPointer);
  EXPECT_EQ(obj->GetTypeInfo(1), kHrBadIndex);
  EXPECT_EQ(obj->GetTypeInfo(0), kHrFail);
  std::vector<int> ids;
  // Name lookup ignores case. With an unknown name, the known names are still filled in and the
  // unknown one gets -1.
  EXPECT_EQ(obj->GetIDsOfNames({"runcommand"}, &ids), kHrOk);
  EXPECT_EQ(ids, std::vector<int>{1});
  EXPECT_EQ(obj->GetIDsOfNames({"RunCommand", "Stop"}, &ids), kHrUnknownName);
  EXPECT_EQ(ids, (std::vector<int>{1, -1}));
  EXPECT_EQ(obj->GetIDsOfNames({"RunCommand"}, nullptr), kHrPointer);
  obj->Release();
}

TEST_F(ComObjectTest, InterfacesOfObjectAndFactory) {
  // Interface names and GUID hex are matched without case; anything unrecognised is Iid::other.
  EXPECT_EQ(ParseIid("idispatch"), Iid::dispatch);
  EXPECT_EQ(ParseIid("{00000000-0000-0000-c000-000000000046}"), Iid::unknown);
  EXPECT_EQ(ParseIid("{00000001-0000-0000-C000-000000000046}"), Iid::class_factory);
  EXPECT_EQ(ParseIid("IStream"), Iid::other);

  // out starts non-null so the test can show that a failed QueryInterface clears it.
  void* out = &out;
  EXPECT_EQ(factory_->QueryInterface(Iid::other, &out), kHrNoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory_->QueryInterface(Iid::dispatch, nullptr), kHrPointer);
  EXPECT_EQ(factory_->QueryInterface(Iid::class_factory, &out), kHrOk);
  EXPECT_EQ(out, factory_);
  EXPECT_EQ(factory_->RefCount(), 2u);
  // Factory references are counted apart from LockCount, so holding the factory does not keep the
  // server alive.
  EXPECT_EQ(server_.LockCount(), 0) << "factory references do not keep the server";
  factory_->Release();

  MyCVPN* obj = Create();
  EXPECT_EQ(obj->QueryInterface(Iid::class_factory, &out), kHrNoInterface);
  EXPECT_EQ(obj->QueryInterface(Iid::unknown, nullptr), kHrPointer);
  EXPECT_EQ(obj->QueryInterface(Iid::unknown, &out), kHrOk);
  EXPECT_EQ(out, obj);
  // Two references: one from Create and one from QueryInterface. The two Releases below bring it
  // to zero.
  EXPECT_EQ(obj->RefCount(), 2u);
  obj->Release();
  obj->Release();
}

TEST_F(ComObjectTest, TheObjectIsOneSingletonAndEveryReferenceHoldsTheServer) {
  MyCVPN* a = Create();
  EXPECT_EQ(a->RefCount(), 1u);
  EXPECT_EQ(server_.LockCount(), 1);
  // A second Create returns the same object and adds a reference: 2, then AddRef makes 3.
  // LockCount follows each step.
  MyCVPN* b = Create();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->AddRef(), 3u);
  EXPECT_EQ(server_.LockCount(), 3);
  EXPECT_EQ(a->Release(), 2u);
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(dialog_.closes, 0);
  // At zero the object is destroyed, the server forgets it, and the dialog closes exactly once.
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(server_.Object(), nullptr) << "destroyed at zero and forgotten";
  EXPECT_EQ(server_.LockCount(), 0);
  EXPECT_EQ(dialog_.closes, 1);
  MyCVPN* fresh = Create();
  EXPECT_EQ(fresh->RefCount(), 1u);
  fresh->Release();
}

TEST_F(ComObjectTest, TheLastReleaseWhileLockedKeepsTheDialogAndTheFinalUnlockClosesIt) {
  // A server lock counts like an object reference. The object's last Release leaves LockCount at 1
  // and the dialog open until the matching unlock.
  EXPECT_EQ(factory_->LockServer(true), kHrOk);
  MyCVPN* obj = Create();
  obj->Release();
  EXPECT_EQ(dialog_.closes, 0);
  EXPECT_EQ(server_.LockCount(), 1);
  EXPECT_EQ(factory_->LockServer(false), kHrOk);
  EXPECT_EQ(dialog_.closes, 1);
  // Unlocking at zero answers kHrFalse and neither goes negative nor closes the dialog again.
  EXPECT_EQ(factory_->LockServer(false), kHrFalse) << "unlocking at zero";
  EXPECT_EQ(server_.LockCount(), 0);
  EXPECT_EQ(dialog_.closes, 1);
}

// The bus side: the method table the bus serves, called as clients would.
class ComClientsTest : public ComObjectTest {
 protected:
  // ComClients wraps the same server and tracks, per bus client name, the references and locks
  // each caller holds.
  ComClientsTest() : clients_(server_), object_(clients_.BusObject("test.Name")) {}

  // Finds the handler by interface and member and calls it as the named client. An unknown method
  // records a test failure and returns an empty result.
  BusResult Call(const std::string& client, const std::string& interface, const std::string& member,
                 std::vector<BusValue> args = {}) {
    for (const auto& m : object_.methods)
      if (m.interface == interface && m.name == member) return m.handler(client, args);
    ADD_FAILURE() << "no method " << interface << "." << member;
    return {};
  }
  BusResult Factory(const std::string& client, const std::string& member, std::vector<BusValue> args = {}) {
    return Call(client, kComFactoryInterface, member, std::move(args));
  }
  BusResult App(const std::string& client, const std::string& member, std::vector<BusValue> args = {}) {
    return Call(client, kComObjectInterface, member, std::move(args));
  }
  static BusValue S(const std::string& t) { return {BusType::text, t, 0, {}}; }
  static BusValue B(bool b) { return {BusType::flag, {}, b, {}}; }
  static BusValue I(int64_t i) { return {BusType::integer, {}, i, {}}; }

  ComClients clients_;
  platform::BusObject object_;
};

TEST_F(ComClientsTest, AClientThatLeavesLetsGoOfWhatItHeld) {
  EXPECT_EQ(Factory(":1.1", "CreateInstance", {S("IDispatch")}).values.at(0).text, kComObjectPath);
  EXPECT_EQ(App(":1.1", "AddRef").values.at(0).integer, 2);
  EXPECT_EQ(Factory(":1.2", "LockServer", {B(true)}).code, kHrOk);
  // Factory AddRef answers 2: the registration's reference plus the one :1.2 now holds.
  EXPECT_EQ(Factory(":1.2", "AddRef").values.at(0).integer, 2);  // the registration's and its own
  // 3 = the two object references held by :1.1 plus the one lock held by :1.2.
  EXPECT_EQ(server_.LockCount(), 3);
  // ClientGone drops every object reference :1.1 held, destroying the object, while :1.2's lock
  // keeps the dialog open.
  clients_.ClientGone(":1.1");
  EXPECT_EQ(server_.Object(), nullptr);
  EXPECT_EQ(dialog_.closes, 0) << "the other client's lock holds the server";
  // The departure of :1.2 undoes its lock and factory reference: the dialog closes, the factory is
  // back to the registration's one reference, and no clients are tracked.
  clients_.ClientGone(":1.2");
  EXPECT_EQ(dialog_.closes, 1);
  EXPECT_EQ(factory_->RefCount(), 1u);
  EXPECT_EQ(clients_.ClientCount(), 0u);
}

TEST_F(ComClientsTest, AClientReleasesOnlyWhatItHolds) {
  Factory(":1.1", "CreateInstance", {S("IDispatch")});
  Factory(":1.1", "LockServer", {B(true)});
  for (const char* member : {"Release", "AddRef", "QueryInterface"}) {
    std::vector<BusValue> args;
    if (std::string(member) == "QueryInterface") args.push_back(S("IUnknown"));
    // :1.2 holds no object reference, so Release, AddRef and QueryInterface from it answer
    // kHrUnexpected and change no counts.
    EXPECT_EQ(App(":1.2", member, args).code, kHrUnexpected) << member;
  }
  EXPECT_EQ(Factory(":1.2", "Release").code, kHrUnexpected);
  // Unlocking by a client that holds no lock answers 1 and leaves the server's LockCount at 2.
  EXPECT_EQ(Factory(":1.2", "LockServer", {B(false)}).values.at(0).integer, 1)
      << "no lock of its own to undo";
  EXPECT_EQ(server_.LockCount(), 2);
  EXPECT_EQ(clients_.HeldBy(":1.2").object + clients_.HeldBy(":1.2").locks, 0u);
  EXPECT_EQ(Factory(":1.1", "QueryInterface", {S("IStream")}).code, kHrNoInterface);
  // Once :1.1 releases its reference and lock, both counts reach 0 and the dialog closes exactly
  // once.
  EXPECT_EQ(App(":1.1", "Release").values.at(0).integer, 0);
  EXPECT_EQ(Factory(":1.1", "LockServer", {B(false)}).values.at(0).integer, 0);
  EXPECT_EQ(dialog_.closes, 1);
}

TEST_F(ComClientsTest, ACallWithoutAReferenceHoldsOneForItsLength) {
  Factory(":1.1", "LockServer", {B(true)});
  // A client holding nothing may still call. A reference is held only for the call, so the object
  // is gone afterwards while :1.1's lock keeps the dialog open.
  EXPECT_EQ(App(":1.2", "RunCommand", {S("server start 0.0.0.0 7654")}).code, kHrOk);
  EXPECT_EQ(dialog_.closes, 0);
  EXPECT_EQ(server_.Object(), nullptr) << "the call's reference is gone with it";
  EXPECT_EQ(App(":1.2", "RunCommand", {S("a"), S("b")}).code, kHrInvalidArg);
  EXPECT_EQ(App(":1.2", "RunCommand", {I(5)}).code, kHrInvalidArg);
  BusValue list{BusType::any_list, {}, 0, {S("server stop")}};
  // Over the bus, Invoke takes the dispatch id and an any_list of arguments. Only id 1 runs, which
  // adds "server stop" to the recorded lines.
  EXPECT_EQ(App(":1.2", "Invoke", {I(1), list}).code, kHrOk);
  EXPECT_EQ(App(":1.2", "Invoke", {I(2), list}).code, kHrInvalidArg);
  EXPECT_EQ(lines_, (std::vector<std::string>{"server start 0.0.0.0 7654", "server stop"}));
  BusValue names{BusType::text_list, {}, 0, {S("RunCommand")}};
  EXPECT_EQ(App(":1.2", "GetIDsOfNames", {names}).values.at(0).items.at(0).integer, 1);
  refuse_ = true;
  BusResult refused = App(":1.2", "RunCommand", {S("status")});
  EXPECT_EQ(refused.code, kHrAccessDenied);
  // The runner's reason comes back as the bus error message.
  EXPECT_EQ(refused.message, "runner said no");
  Factory(":1.1", "LockServer", {B(false)});
  EXPECT_EQ(dialog_.closes, 1);
  // With nobody else holding anything, a bare call is the whole life of the object.
  refuse_ = false;
  // With nobody holding anything, this bare call's temporary reference is the object's whole life,
  // so its end closes the dialog a second time.
  App(":1.3", "RunCommand", {S("status")});
  EXPECT_EQ(dialog_.closes, 2);
}

TEST_F(ComClientsTest, AProcessNobodyHoldsEndsWhenItsTimeIsUp) {
  EXPECT_EQ(object_.idle_ms, ComClients::kUnclaimedMs);
  Factory(":1.1", "LockServer", {B(true)});
  // Idling while a client holds a lock leaves the dialog open; the client's departure then closes
  // it.
  object_.idle();
  EXPECT_EQ(dialog_.closes, 0) << "held: it stays";
  clients_.ClientGone(":1.1");
  EXPECT_EQ(dialog_.closes, 1);
  RecordingDialog fresh;
  // A server that no client ever claimed closes on its first idle, even with a null runner.
  ComServer unclaimed(fresh, nullptr);
  unclaimed.RegisterClassFactory();
  ComClients none(unclaimed);
  none.BusObject("test.Name").idle();
  EXPECT_EQ(fresh.closes, 1);
}

TEST_F(ComClientsTest, ReferencesPerClientAreBounded) {
  Factory(":1.1", "CreateInstance", {S("IDispatch")});
  // CreateInstance gives one reference, and the loop adds kMaxHeld - 1 more. The next AddRef and
  // the next LockServer are both refused, so the bound covers references and locks together.
  for (unsigned long i = 1; i < ComClients::kMaxHeld; ++i) ASSERT_EQ(App(":1.1", "AddRef").code, kHrOk);
  EXPECT_EQ(App(":1.1", "AddRef").code, kHrOutOfMemory);
  EXPECT_EQ(Factory(":1.1", "LockServer", {B(true)}).code, kHrOutOfMemory);
  // :1.1 plus :2.2 through :2.kMaxClients fill kMaxClients places, so a new client :3.1 is
  // refused.
  for (size_t i = 2; i <= ComClients::kMaxClients; ++i)
    ASSERT_EQ(Factory(":2." + std::to_string(i), "LockServer", {B(true)}).code, kHrOk);
  EXPECT_EQ(Factory(":3.1", "LockServer", {B(true)}).code, kHrOutOfMemory);
  clients_.ClientGone(":1.1");
  EXPECT_EQ(server_.Object(), nullptr);
  // ClientGone releases :1.1's place as well as its references, which lets :3.1 in.
  EXPECT_EQ(Factory(":3.1", "LockServer", {B(true)}).code, kHrOk) << "a departure frees its place";
}

}  // namespace
}  // namespace cvpn::control
