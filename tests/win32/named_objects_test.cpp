// The named objects on the system's own kernel objects: one name space for every kind, a
// mapping's size as its creator gave it, an event's state read without consuming it, whether
// another handle holds an event, and a mutex's owner, recursion and abandonment.
#include "platform/named_objects.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <thread>

#include "control/run_mode.h"
#include "platform/win32/object_security.h"

namespace cvpn::platform {
namespace {

std::string unique(const std::string& what) {
  return "Global\\cvpn-test-" + what + control::NewObjectNameGuid();
}

TEST(WindowsNamedObjects, NamesAndKinds) {
  const std::string name = unique("kind");
  NamedEvent e;
  ASSERT_FALSE(e.create(name, NamedEvent::Mode::manual_reset));
  EXPECT_TRUE(e.created());
  NamedMutex m;
  EXPECT_EQ(m.create(name), make_error_code(NamedObjectError::wrong_kind));
  NamedMapping map;
  EXPECT_EQ(map.create(name, 16), make_error_code(NamedObjectError::wrong_kind));

  for (const std::string& bad : {std::string(), std::string("Global\\"), std::string("a/b"),
                                 std::string("Local\\a\\b"), std::string(201, 'n')})
    EXPECT_EQ(NamedEvent().create(bad, NamedEvent::Mode::auto_reset),
              make_error_code(NamedObjectError::bad_name))
        << bad;
  EXPECT_EQ(NamedEvent().open(unique("absent")), std::errc::no_such_file_or_directory);
}

TEST(WindowsNamedObjects, AMappingOpensWithItsCreatorsSizeAndData) {
  const std::string name = unique("map");
  NamedMapping a, b;
  ASSERT_FALSE(a.create(name, 1000));
  static_cast<char*>(a.data())[999] = 'z';
  ASSERT_FALSE(b.create(name, 5));  // exists: opened as it is
  EXPECT_FALSE(b.created());
  EXPECT_EQ(b.size(), 1000u);
  EXPECT_EQ(static_cast<char*>(b.data())[999], 'z');
}

TEST(WindowsNamedObjects, EventStateAndHolders) {
  const std::string name = unique("ev");
  NamedEvent a;
  ASSERT_FALSE(a.create(name, NamedEvent::Mode::auto_reset));
  EXPECT_FALSE(a.open_elsewhere());
  {
    NamedEvent b;
    ASSERT_FALSE(b.open(name));
    EXPECT_TRUE(a.open_elsewhere());
    b.set();
    EXPECT_TRUE(a.is_set());
    EXPECT_TRUE(a.is_set()) << "reading the state must not consume an auto-reset event";
    EXPECT_EQ(a.wait(0).status, WaitStatus::signalled);
    EXPECT_FALSE(b.is_set());
  }
  EXPECT_FALSE(a.open_elsewhere());

  NamedEvent other;
  ASSERT_FALSE(other.create_anonymous(NamedEvent::Mode::manual_reset, true));
  NamedEvent* both[] = {&a, &other};
  WaitResult r = wait_any(both, 0);
  EXPECT_EQ(r.status, WaitStatus::signalled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(wait_all(both, 50).status, WaitStatus::timed_out);
}

TEST(WindowsNamedObjects, MutexOwnershipRecursionAndAbandonment) {
  const std::string name = unique("mu");
  NamedMutex m;
  ASSERT_FALSE(m.create(name));
  EXPECT_EQ(m.release(), make_error_code(NamedObjectError::not_owner));
  ASSERT_TRUE(m.wait(0).acquired());
  ASSERT_TRUE(m.wait(0).acquired());  // recursive
  std::thread([&] {
    NamedMutex same;
    ASSERT_FALSE(same.open(name));
    EXPECT_EQ(same.wait(50).status, WaitStatus::timed_out);
    EXPECT_EQ(same.release(), make_error_code(NamedObjectError::not_owner));
  }).join();
  EXPECT_FALSE(m.release());
  EXPECT_FALSE(m.release());
  EXPECT_EQ(m.release(), make_error_code(NamedObjectError::not_owner));

  // A thread that ends holding it (its handle stays open here): the next waiter gets it, told
  // that it was abandoned.
  NamedMutex holder;
  ASSERT_FALSE(holder.open(name));
  std::thread([&] { ASSERT_TRUE(holder.wait(0).acquired()); }).join();
  EXPECT_EQ(m.wait(1000).status, WaitStatus::abandoned);

  // While it is held, a wait with its stop event set gives up.
  NamedEvent stop;
  ASSERT_FALSE(stop.create_anonymous(NamedEvent::Mode::manual_reset, true));
  std::thread([&] {
    NamedMutex other;
    ASSERT_FALSE(other.open(name));
    EXPECT_EQ(other.wait(kInfinite, &stop).status, WaitStatus::stopped);
  }).join();
  EXPECT_FALSE(m.release());
}

// The objects' access list: the system, the Administrators and the creator in full; the group
// (when it exists) may use them but not change their owner or permissions; nobody else.
TEST(WindowsNamedObjects, OnlyTheGroupBesidesAdministratorsMayUseThemAndNobodyMayChangeThem) {
  EXPECT_EQ(named_object_sddl(L"S-1-5-21-7", L"S-1-5-32-545"),
            L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-21-7)(A;;GRGWGX;;;S-1-5-32-545)");
  EXPECT_EQ(named_object_sddl(L"", L""), L"D:P(A;;GA;;;SY)(A;;GA;;;BA)");

  struct Case {
    const char* group;
    bool group_entry;
  };
  for (Case c : {Case{"Users", true}, Case{"cvpn-test-no-such-group", false}}) {
    set_global_group(c.group);
    const std::string name = unique("acl");
    NamedEvent e;
    ASSERT_FALSE(e.create(name, NamedEvent::Mode::auto_reset));
    HANDLE h = OpenEventA(READ_CONTROL, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "an absent access list opens the object to everyone";
    bool group_seen = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      wchar_t* sid = nullptr;
      ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &sid));
      std::wstring who(sid);
      LocalFree(sid);
      EXPECT_NE(who, L"S-1-1-0") << "no entry for everyone";
      if (who == L"S-1-5-32-545") {
        group_seen = true;
        EXPECT_EQ(ace->Mask & (WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL), 0u);
      }
    }
    EXPECT_EQ(group_seen, c.group_entry) << c.group;
    LocalFree(sd);
    CloseHandle(h);
  }
  set_global_group("cvpn");
}

}  // namespace
}  // namespace cvpn::platform
