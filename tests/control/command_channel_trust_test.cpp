// The command channel's trust boundary, tried with real users: two members of a test group that
// stands for the service's group and one user outside it. A member may send commands but must
// neither crash nor stall the root service nor keep it from stopping; an outsider must not be
// able to lock members out; a member's dead sender must not block the next member.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/command_channel.h"
#include "control/command_exchange.h"
#include "control/run_mode.h"
#include "tests/support/forked.h"
#include "tests/support/test_users.h"

namespace cvpn::control {
namespace {

using platform::NamedEvent;
using test::Forked;
using test::TestUser;
using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The service's commands: a status answers with the number of commands so far; "<slow/>" takes
// 300 ms; everything else has no reply.
std::string service_executor(const std::string& text) {
  static int count = 0;
  ++count;
  if (text.find("<status") != std::string::npos) return "<e commands=\"" + std::to_string(count) + "\"/>";
  if (text == "<slow/>") sleep_ms(300);
  return {};
}

// Every file under /dev/shm whose name holds tag, as far as the caller may look.
std::vector<std::string> shared_files(const std::string& tag) {
  std::vector<std::string> out;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it("/dev/shm", fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(tag) != std::string::npos && it->is_regular_file(ec))
      out.push_back(it->path().string());
  }
  return out;
}

// Scribbles over a whole shared file: random bytes, words that look like pointers into a
// process's memory, or the file cut to nothing and grown back (its pages then read zero).
void vandalise(const std::string& path, int round, std::mt19937_64& rng) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    size_t size = static_cast<size_t>(st.st_size);
    if (round % 3 == 2) {
      if (::ftruncate(fd, 0) == 0) {
        sleep_ms(5);
        (void)!::ftruncate(fd, st.st_size);
      }
    } else if (void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); p != MAP_FAILED) {
      auto* words = static_cast<uint64_t*>(p);
      for (size_t i = 0; i < size / 8; ++i)
        words[i] = round % 3 == 0 ? rng() : (0x00007f0000000000ull | (rng() & 0xfffffffff8ull));
      ::munmap(p, size);
    }
  }
  ::close(fd);
}

class ChannelTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { users_ = new test::TestUsers(); }
  static void TearDownTestSuite() {
    delete users_;
    users_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's machine-wide objects and test users need root";
    ASSERT_TRUE(users_->ready()) << users_->error();
    SetRunMode(0);
    SetCommandExecutor(nullptr);
    SetObjectNameGuid(NewObjectNameGuid());
    platform::set_global_group(users_->group());
    ASSERT_FALSE(stop_.create_anonymous(NamedEvent::Mode::manual_reset));
  }
  void TearDown() override {
    StopService();
    std::error_code ignored;  // the test group's own folder, with what killed processes left in it
    std::filesystem::remove_all(platform::global_object_dir(), ignored);
    SetObjectNameGuid(kServiceObjectNameGuid);
    platform::set_global_group("cvpn");
  }

  void StopService() {
    if (service_) {
      EXPECT_EQ(service_->wait_for(0), Forked::kStillRunning) << "the service is still there";
      auto start = Clock::now();
      stop_.set();
      int rc = service_->wait_for(10000);
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(2))
          << "the service stops within 2 s of its stop event";
      EXPECT_EQ(rc, 0);
      service_.reset();
    }
  }

  void StartService() {
    service_ = std::make_unique<Forked>([this](Forked& self) {
      SetCommandExecutor(service_executor);
      CommandServer server;
      if (server.Open()) return 10;
      self.notify();
      return server.Serve(stop_) ? 11 : 0;
    });
    ASSERT_TRUE(service_->wait_notified());
  }

  // Runs body in a process of user's; its result is the exit code.
  static std::unique_ptr<Forked> As(const TestUser& user, std::function<int(Forked&)> body) {
    return std::make_unique<Forked>(
        [&user, body](Forked& self) { return test::BecomeUser(user) ? body(self) : 99; });
  }

  // 0 when user gets a status reply from the service within ms, trying again after failures.
  // A sender whose own waits never end fails too.
  static int StatusAs(const TestUser& user, int ms) {
    auto sender = As(user, [ms](Forked&) {
      auto deadline = Clock::now() + std::chrono::milliseconds(ms);
      do {
        std::string reply;
        if (!SendCommand("<status/>", true, reply) && reply.rfind("<e commands=", 0) == 0) return 0;
        sleep_ms(100);
      } while (Clock::now() < deadline);
      return 1;
    });
    return sender->wait_for(ms + 2 * kCommandTimeoutMs + 5000);
  }

  std::string Guid() const { return ObjectNameGuid(); }

  static test::TestUsers* users_;
  NamedEvent stop_;
  std::unique_ptr<Forked> service_;
};

test::TestUsers* ChannelTrustTest::users_ = nullptr;

TEST_F(ChannelTrustTest, GarbageAndForgedPointersInEverySharedPageNeitherCrashNorStopTheService) {
  StartService();
  ASSERT_EQ(StatusAs(users_->member_a(), 5000), 0);
  std::string guid = Guid();
  auto vandal = As(users_->member_a(), [guid](Forked&) {
    std::mt19937_64 rng(42);
    auto end = Clock::now() + std::chrono::milliseconds(1500);
    for (int round = 0; Clock::now() < end; ++round) {
      for (const std::string& path : shared_files(guid)) vandalise(path, round, rng);
      sleep_ms(10);
    }
    return 0;
  });
  auto busy = As(users_->member_b(), [](Forked&) {
    auto end = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < end) {
      std::string reply;
      SendCommand("<status/>", true, reply);  // may be refused while the pages are garbage
    }
    return 0;
  });
  EXPECT_EQ(vandal->wait(), 0);
  EXPECT_NE(busy->wait_for(60000), Forked::kStillRunning) << "a sender's waits are bounded";
  EXPECT_EQ(service_->wait_for(0), Forked::kStillRunning) << "the service did not crash";
  EXPECT_EQ(StatusAs(users_->member_b(), 25000), 0) << "and serves again";
}

TEST_F(ChannelTrustTest, AForgedSlotWithItsReaderHeldMidReadForEverNeitherStallsServingNorStopping) {
  for (bool stop_while_held : {true, false}) {
    SCOPED_TRACE(stop_while_held ? "stopped while held" : "serving while held");
    SetObjectNameGuid(NewObjectNameGuid());
    stop_.reset();
    StartService();
    ExchangeNames names = BuildExchangeNames();
    std::string prefix = "Global\\SM_" + Guid();
    // Slot 2 claimed for a thread that is no reader, its reader event held "reading", and a
    // status request left for the service: its reply waits for that reader.
    auto forger = As(users_->member_a(), [&](Forked& self) {
      platform::NamedMapping map;
      NamedEvent reader, request;
      if (map.open(prefix + "_fmn") || request.open(names.request_event)) return 10;
      if (reader.create(prefix + "_evrn2", NamedEvent::Mode::manual_reset)) return 11;
      reader.reset();
      auto* view = static_cast<uint8_t*>(map.data());
      uint32_t forged[2] = {0x7fffffff, 2};
      std::memcpy(view + 1 + 8, forged, sizeof forged);
      std::strcpy(reinterpret_cast<char*>(view + 1 + 8 * kChannelSlots), "<status/>");
      request.set();
      self.notify();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(forger->wait_notified());
    sleep_ms(300);  // the service is at its reply by now
    if (!stop_while_held)
      EXPECT_EQ(StatusAs(users_->member_b(), 25000), 0) << "another member is served within the time-outs";
    StopService();
    forger.reset();
  }
}

TEST_F(ChannelTrustTest, NamesPlantedByAnOutsiderLockNoMemberOut) {
  std::vector<std::string> names;
  for (std::string suffix : {"_cwmn", "_fmn", "_evwn", "_evrn1", "_evrn2", "_evrn21", "_evrn22"})
    names.push_back("SM_" + Guid() + suffix);
  for (std::string prefix : {"MU_", "TR_", "CO_"}) names.push_back(prefix + Guid());
  std::string dir = platform::global_object_dir();
  auto plant = [&] {
    return As(users_->outsider(),
              [&](Forked&) {
                ::mkdir(dir.c_str(), 0777);  // the machine-wide folder itself, before the service makes it
                ::chmod(dir.c_str(), 0777);
                for (const std::string& name : names)
                  for (std::string path : {"/dev/shm/cvpn.g." + name, dir + "/" + name}) {
                    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                    if (fd >= 0) ::close(fd);
                  }
                return 0;
              })
        ->wait();
  };
  ASSERT_EQ(plant(), 0);
  StartService();
  ASSERT_EQ(plant(), 0);
  EXPECT_EQ(StatusAs(users_->member_a(), 5000), 0);
  EXPECT_EQ(StatusAs(users_->member_b(), 5000), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u) << "the machine-wide folder is root's";
  EXPECT_EQ(st.st_gid, users_->group_id());
  EXPECT_EQ(st.st_mode & 07777, 02770u) << "open to the group, closed to others, not sticky";
  for (const std::string& name : names) {
    ::unlink(("/dev/shm/cvpn.g." + name).c_str());
    struct stat planted {};
    if (::lstat((dir + "/" + name).c_str(), &planted) == 0)
      EXPECT_NE(planted.st_uid, users_->outsider().uid) << name;
  }
}

TEST_F(ChannelTrustTest, BeforeRootHasMadeTheFolderAMemberFindsNoServiceAndIsToldWhyItCannotMakeOne) {
  auto member = As(users_->member_a(), [](Forked&) {
    std::string reply;
    if (SendCommand("<status/>", true, reply) != std::errc::function_not_supported) return 10;
    NamedEvent e;
    std::error_code ec = e.create("Global\\probe", NamedEvent::Mode::auto_reset);
    if (ec != platform::NamedObjectError::no_shared_dir) return 11;
    return ec.message().find(platform::global_object_dir()) != std::string::npos ? 0 : 12;
  });
  EXPECT_EQ(member->wait(), 0);
}

TEST_F(ChannelTrustTest, AMembersSenderKilledMidExchangeDoesNotBlockAnotherMember) {
  StartService();
  auto victim = As(users_->member_a(), [](Forked& self) {
    std::thread([&] {
      sleep_ms(100);
      self.notify();
    }).detach();
    std::string reply;
    SendCommand("<slow/>", true, reply);
    ::pause();
    return 0;
  });
  ASSERT_TRUE(victim->wait_notified());
  victim->kill();
  victim->wait();
  EXPECT_EQ(StatusAs(users_->member_b(), 5000), 0) << "the dead sender's leftovers are no obstacle";
  EXPECT_EQ(StatusAs(users_->member_a(), 5000), 0);
}

}  // namespace
}  // namespace cvpn::control
