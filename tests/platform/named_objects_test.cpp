// Named events, mutexes and mappings between real processes: reset modes, waits on several
// objects, robust mutexes, lifetime of the objects, and who may open the machine-wide ones.
#include "platform/named_objects.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "tests/support/forked.h"

namespace cvpn::platform {
namespace {

using test::Forked;
using Mode = NamedEvent::Mode;

// The process id and a per-process counter keep names apart between test runs and between tests
// within one run.
std::string unique(const std::string& tag) {
  static int counter = 0;
  return tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

std::string local_file(const std::string& name) {
  return "/dev/shm/cvpn.u" + std::to_string(::geteuid()) + "/" + name;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Drops to the unprivileged user "nobody", with the given supplementary groups.
bool become_nobody(std::vector<gid_t> groups = {}) {
  // setgroups and setgid come before setuid, because once the uid is 65534 the process may no
  // longer change its groups. Any failure gives false.
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

TEST(NamedEventTest, ResetModes) {
  struct Case {
    Mode mode;
    bool named;
    bool stays_set;
  } cases[] = {{Mode::auto_reset, true, false},
               {Mode::manual_reset, true, true},
               {Mode::auto_reset, false, false},
               {Mode::manual_reset, false, true}};
  // Each mode is tried with a named and an anonymous event, both created set.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << (c.mode == Mode::manual_reset) << " named " << c.named);
    NamedEvent e;
    ASSERT_FALSE(c.named ? e.create(unique("reset"), c.mode, true) : e.create_anonymous(c.mode, true));
    EXPECT_EQ(e.wait(0).status, WaitStatus::signalled) << "created set";
    // The first wait(0) consumes an auto-reset event, so the second one times out; a manual-reset
    // event stays set.
    EXPECT_EQ(e.wait(0).status, c.stays_set ? WaitStatus::signalled : WaitStatus::timed_out);
    e.set();
    e.reset();
    EXPECT_EQ(e.wait(20).status, WaitStatus::timed_out) << "reset clears";
    e.set();
    // Two sets are not counted: after them, one wait leaves an auto-reset event clear, while a
    // manual-reset one stays set.
    e.set();
    EXPECT_EQ(e.wait(0).status, WaitStatus::signalled);
    EXPECT_EQ(e.is_set(), c.stays_set) << "two sets are one";
  }
}

TEST(NamedEventTest, WaitAnyNamesTheSetEventWaitAllTakesAllOrNone) {
  NamedEvent a, b, c;
  ASSERT_FALSE(a.create(unique("a"), Mode::auto_reset));
  ASSERT_FALSE(b.create(unique("b"), Mode::manual_reset));
  ASSERT_FALSE(c.create_anonymous(Mode::auto_reset));
  NamedEvent* abc[] = {&a, &b, &c};
  NamedEvent* ab[] = {&a, &b};

  // Nothing is set yet, so the 30 ms wait times out.
  EXPECT_EQ(wait_any(abc, 30).status, WaitStatus::timed_out);
  c.set();
  WaitResult r = wait_any(abc, 0);
  EXPECT_EQ(r.status, WaitStatus::signalled);
  // index is the position in the array passed, 2 for c.
  EXPECT_EQ(r.index, 2u);
  EXPECT_FALSE(c.is_set()) << "an auto-reset event is consumed by the wait that reports it";

  a.set();
  EXPECT_EQ(wait_all(ab, 30).status, WaitStatus::timed_out);
  EXPECT_TRUE(a.is_set()) << "a wait for all that fails consumes nothing";
  b.set();
  // With both set, the wait succeeds and consumes only the auto-reset a; the manual-reset b stays
  // set.
  EXPECT_EQ(wait_all(ab, 0).status, WaitStatus::signalled);
  EXPECT_FALSE(a.is_set());
  EXPECT_TRUE(b.is_set());

  // A default-constructed event was never created, so a list containing it fails, as an empty list
  // does.
  NamedEvent closed;
  NamedEvent* with_closed[] = {&a, &closed};
  EXPECT_EQ(wait_any(with_closed, 0).status, WaitStatus::failed);
  EXPECT_EQ(wait_any({}, 0).status, WaitStatus::failed);
}

TEST(NamedEventTest, AnotherProcessWakesABlockedWaitThatUsesNoProcessor) {
  std::string name = unique("wake");
  NamedEvent named, stop;
  ASSERT_FALSE(named.create(name, Mode::auto_reset));
  ASSERT_FALSE(stop.create_anonymous(Mode::manual_reset));  // shared with the child by fork
  // The child opens the event by name, while stop is the anonymous one inherited across fork.
  // Return codes 10 to 12 tell which step failed.
  Forked child([&](Forked& self) {
    NamedEvent opened;
    if (opened.open(name)) return 10;
    NamedEvent* both[] = {&opened, &stop};
    // notify tells the parent that the child is about to block.
    self.notify();
    WaitResult first = wait_any(both);
    if (first.status != WaitStatus::signalled || first.index != 1) return 11;
    // stop is manual-reset and would stay set, so it is cleared before the second wait, which must
    // then report index 0.
    stop.reset();
    self.notify();
    WaitResult second = wait_any(both);
    if (second.status != WaitStatus::signalled || second.index != 0) return 12;
    return 0;
  });
  ASSERT_TRUE(child.wait_notified());
  // The 400 ms pauses let the child block in wait_any before each set. About 800 ms of waiting
  // within 100 ms of processor time shows that the child slept.
  sleep_ms(400);
  stop.set();
  ASSERT_TRUE(child.wait_notified());
  sleep_ms(400);
  named.set();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_LT(child.cpu_ms(), 100) << "the waits must sleep, not poll";
}

TEST(NamedMutexTest, ExcludesOtherProcessesAndReportsAHolderThatDied) {
  std::string name = unique("mutex");
  NamedMutex m;
  ASSERT_FALSE(m.create(name));
  EXPECT_TRUE(m.created());
  Forked holder([&](Forked& self) {
    NamedMutex mine;
    // The holder opens the existing mutex, so created() is false there. It takes the mutex, tells
    // the parent and stays in pause() still holding it.
    if (mine.open(name) || mine.created() || mine.wait().status != WaitStatus::signalled) return 10;
    self.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(holder.wait_notified());
  // While the holder has the mutex, both a 50 ms wait and a zero-time wait time out.
  EXPECT_EQ(m.wait(50).status, WaitStatus::timed_out);
  EXPECT_EQ(m.wait(0).status, WaitStatus::timed_out);
  holder.kill();
  holder.wait();
  // Killing the holder leaves the mutex abandoned: the next wait takes it and reports abandoned,
  // and the recursive wait then makes two holds.
  EXPECT_EQ(m.wait(5000).status, WaitStatus::abandoned);
  EXPECT_EQ(m.wait(0).status, WaitStatus::signalled) << "recursive";

  std::error_code from_other_thread;
  // Another thread of the same process is not the owner either.
  std::thread([&] { from_other_thread = m.release(); }).join();
  EXPECT_EQ(from_other_thread, NamedObjectError::not_owner);
  // The two holds take two releases, and the third finds nothing held.
  EXPECT_FALSE(m.release());
  EXPECT_FALSE(m.release());
  EXPECT_EQ(m.release(), NamedObjectError::not_owner);

  // Held again and closed: closing releases it, so another process gets it plainly.
  ASSERT_EQ(m.wait(0).status, WaitStatus::signalled);
  NamedMutex other;
  ASSERT_FALSE(other.open(name));
  // other keeps the object alive after m.close, so the child can still open it by name. Closing m
  // while holding it releases it, so the child's wait gives signalled, not abandoned.
  m.close();
  Forked next([&](Forked&) {
    NamedMutex again;
    if (again.open(name)) return 10;
    return again.wait(2000).status == WaitStatus::signalled ? 0 : 11;
  });
  EXPECT_EQ(next.wait(), 0);
}

TEST(NamedObjectLifetimeTest, LastCloseRemovesTheObjectAndADeadHolderLeavesNothingUsable) {
  std::string name = unique("life");
  {
    NamedEvent first, second;
    ASSERT_FALSE(first.create(name, Mode::manual_reset));
    ASSERT_FALSE(second.create(name, Mode::auto_reset));
    EXPECT_TRUE(first.created());
    EXPECT_FALSE(second.created());
    first.set();
    EXPECT_TRUE(second.is_set()) << "the same object, manual-reset as first created";
    // Closing one handle keeps the file while second is open, and third can still open it.
    first.close();
    EXPECT_TRUE(exists(local_file(name)));
    NamedEvent third;
    EXPECT_FALSE(third.open(name));
  }
  // Leaving the scope closed the last handles, and that removed the file.
  EXPECT_FALSE(exists(local_file(name)));
  NamedEvent gone;
  EXPECT_EQ(gone.open(name), std::errc::no_such_file_or_directory);

  // A process that dies holding a mapping leaves its file behind, but nobody can open it.
  std::string map_name = unique("map");
  // The child fills a 100000-byte mapping with 0x5a and stays alive holding it.
  Forked dies([&](Forked& self) {
    NamedMapping m;
    if (m.create(map_name, 100000)) return 10;
    std::memset(m.data(), 0x5a, m.size());
    self.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(dies.wait_notified());
  NamedMapping shared;
  ASSERT_FALSE(shared.open(map_name));
  EXPECT_EQ(shared.size(), 100000u);
  EXPECT_EQ(static_cast<unsigned char*>(shared.data())[99999], 0x5a);
  shared.close();
  dies.kill();
  dies.wait();
  // After the holder dies the file is still there, but the next open reports
  // no_such_file_or_directory and removes it.
  EXPECT_TRUE(exists(local_file(map_name)));
  EXPECT_EQ(shared.open(map_name), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(exists(local_file(map_name)));
  // A new 1 MiB mapping under the same name starts fresh, so byte 99999, which held 0x5a in the
  // old mapping, reads 0.
  ASSERT_FALSE(shared.create(map_name, 1 << 20));
  EXPECT_TRUE(shared.created());
  EXPECT_EQ(static_cast<unsigned char*>(shared.data())[99999], 0) << "a new mapping is zero-filled";
}

TEST(NamedObjectLifetimeTest, NamesAndKinds) {
  std::string name = unique("kind");
  NamedEvent e;
  ASSERT_FALSE(e.create(name, Mode::auto_reset));
  NamedMutex m;
  NamedMapping map;
  // A name held by an event can neither be opened as a mutex nor created as a mapping.
  EXPECT_EQ(m.open(name), NamedObjectError::wrong_kind);
  EXPECT_EQ(map.create(name, 10), NamedObjectError::wrong_kind);
  NamedEvent same;
  EXPECT_FALSE(same.open("Local\\" + name)) << "Local\\ is the caller's own name space";
  for (std::string bad : {std::string(), std::string("Global\\"), std::string("a/b"), std::string("a\\b"),
                          std::string(201, 'x'), std::string("a\0b", 3)}) {
    NamedEvent x;
    EXPECT_EQ(x.create(bad, Mode::auto_reset), NamedObjectError::bad_name) << bad;
  }
}

class NamedObjectAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped unless running as root, since the tests switch to uid 65534 in child processes.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }
  // Tests point the machine-wide group elsewhere, and TearDown sets it back to cvpn.
  void TearDown() override { set_global_group("cvpn"); }
};

TEST_F(NamedObjectAccessTest, MachineWideObjectsRefuseUsersOutsideTheGroupWithAClearMessage) {
  std::string name = unique("global");
  NamedEvent e;
  ASSERT_FALSE(e.create("Global\\" + name, Mode::auto_reset));
  struct stat st {};
  // The file's mode depends on whether the group cvpn exists: 0660 with that group, otherwise 0600
  // owned by root.
  ASSERT_EQ(::stat((global_object_dir() + "/" + name).c_str(), &st), 0);
  group* cvpn = ::getgrnam("cvpn");
  if (cvpn) {
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, cvpn->gr_gid);
  } else {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
  }
  Forked nobody([&](Forked&) {
    if (!become_nobody()) return 10;
    NamedEvent opened, made;
    std::error_code open_error = opened.open("Global\\" + name);
    std::error_code create_error = made.create("Global\\" + unique("new"), Mode::auto_reset);
    // Opening an existing object and creating a new one must fail with the same error:
    // access_refused when the group exists, root_only when it does not.
    if (open_error != create_error) return 11;
    if (open_error != (cvpn ? NamedObjectError::access_refused : NamedObjectError::root_only)) return 12;
    // The message is checked for its opening sentence and for the usermod command that would add
    // nobody to the group.
    std::string text = open_error.message();
    if (text.find("Access to the Corvane VPN service is limited to root") == 0 &&
        text.find("usermod -aG cvpn nobody") != std::string::npos)
      return 0;
    return 13;
  });
  EXPECT_EQ(nobody.wait(), 0);
}

TEST_F(NamedObjectAccessTest, GroupMembersShareMachineWideObjectsAndLocalNamesArePerUser) {
  group* users = ::getgrnam("users");
  if (!users) GTEST_SKIP() << "no group 'users' to stand for the service group";
  gid_t gid = users->gr_gid;
  // users stands in for the service group, so uid 65534 can be made a member through its
  // supplementary groups.
  set_global_group("users");
  std::string name = unique("member");
  NamedEvent e;
  ASSERT_FALSE(e.create("Global\\" + name, Mode::manual_reset));
  NamedEvent mine;
  ASSERT_FALSE(mine.create(name, Mode::manual_reset));
  Forked member([&](Forked&) {
    if (!become_nobody({gid})) return 10;
    NamedEvent opened, local;
    if (opened.open("Global\\" + name)) return 11;
    // Setting it from the child must show in the parent's handle e.
    opened.set();
    // The member's own name space: the same plain name is a different object.
    if (local.open(name) != std::errc::no_such_file_or_directory) return 12;
    if (local.create(name, Mode::manual_reset) || !local.created()) return 13;
    struct stat st {};
    // In the child, the plain name resolves to the folder for uid 65534, and its file has mode
    // 0600.
    if (::stat(("/dev/shm/cvpn.u65534/" + name).c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return 14;
    return 0;
  });
  EXPECT_EQ(member.wait(), 0);
  EXPECT_TRUE(e.is_set());
  // The parent's object with the same plain name is untouched.
  EXPECT_FALSE(mine.is_set());
}

TEST_F(NamedObjectAccessTest, RootTakesBackAMachineWideFolderSquattedByAnotherUser) {
  set_global_group("cvpn-squat-" + std::to_string(::getpid()));  // no such group: root alone
  std::string dir = global_object_dir(), name = unique("planted");
  // As uid 65534, the child makes the machine-wide folder world-writable and plants a file in it;
  // chmod and fchmod undo any umask.
  Forked planter([&](Forked&) {
    if (!become_nobody()) return 10;
    if (::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0) return 11;
    int fd = ::open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    return fd >= 0 && ::fchmod(fd, 0666) == 0 ? 0 : 12;
  });
  ASSERT_EQ(planter.wait(), 0);
  NamedEvent e;
  // Root's create still makes a fresh object despite the planted file. lstat, which does not
  // follow a symbolic link, then finds a real directory owned by root with mode 0700, and the file
  // is owned by root with no group or other bits.
  ASSERT_FALSE(e.create("Global\\" + name, Mode::auto_reset));
  EXPECT_TRUE(e.created());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "root's alone while the group does not exist";
  ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // The folder is removed so that the next check starts without it.
  e.close();
  ::rmdir(dir.c_str());

  // Before root has made the folder, an open finds nothing, as when no service runs.
  std::string missing = global_object_dir();
  Forked member([&](Forked&) {
    if (!become_nobody()) return 10;
    NamedEvent x;
    // When no folder exists, an open reports no_such_file_or_directory.
    return x.open("Global\\" + name) == std::errc::no_such_file_or_directory ? 0 : 11;
  });
  EXPECT_EQ(member.wait(), 0);
}

TEST(NamedObjectSafetyTest, AFileCutShortUnderAMappingGivesZeroPagesNotACrash) {
  std::string name = unique("cut");
  NamedMapping m;
  ASSERT_FALSE(m.create(name, 1 << 16));
  EXPECT_TRUE(m.intact());
  // volatile makes each access go to the mapped memory, so the reads see the page as it is after
  // the truncation.
  auto* data = static_cast<volatile uint8_t*>(m.data());
  data[100] = 7;
  // The file is cut to zero bytes while the 64 KiB mapping is still in place.
  ASSERT_EQ(::truncate(local_file(name).c_str(), 0), 0);
  EXPECT_EQ(data[100], 0) << "read past the end of the file: zero pages instead of SIGBUS";
  // Writes after the cut still succeed and read back.
  data[200] = 9;
  EXPECT_EQ(data[200], 9);
  EXPECT_FALSE(m.intact());

  // intact() goes by the file under the object's name, so unlinking that file turns it false.
  NamedEvent e;
  ASSERT_FALSE(e.create(unique("gone"), Mode::manual_reset));
  EXPECT_TRUE(e.intact());
  ASSERT_EQ(::unlink(local_file(e.name()).c_str()), 0);
  EXPECT_FALSE(e.intact()) << "removed from its name";
}

TEST(NamedObjectSafetyTest, AMutexWaitEndsWhenItsStopEventIsSet) {
  std::string name = unique("stopmutex");
  NamedMutex m;
  ASSERT_FALSE(m.create(name));
  NamedEvent stop;
  ASSERT_FALSE(stop.create_anonymous(Mode::manual_reset));
  Forked holder([&](Forked& self) {
    NamedMutex mine;
    // The holder takes the mutex and keeps it in pause(), so the parent's wait can only end
    // through stop.
    if (mine.open(name) || !mine.wait(1000).acquired()) return 10;
    self.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(holder.wait_notified());
  std::thread setter([&] {
    sleep_ms(200);
    stop.set();
  });
  // With no timeout, setting stop 200 ms later ends the wait with stopped.
  EXPECT_EQ(m.wait(kInfinite, &stop).status, WaitStatus::stopped);
  setter.join();
  // With stop already set, even a zero-time wait on the held mutex reports stopped rather than
  // timed_out.
  EXPECT_EQ(m.wait(0, &stop).status, WaitStatus::stopped);
}

}  // namespace
}  // namespace cvpn::platform
