// The update client against the real update server on loopback: the check, the request forms,
// both download methods, the fall-back, and every refusal leaving the executable as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/update/update_fixture.h"
#include "update/progress.h"
#include "update/sha1.h"
#include "update/startup.h"
#include "update/zip_archive.h"

namespace cvpn::update::test {
namespace {

using namespace std::chrono_literals;
using Kinds = std::vector<std::string>;

// Each test starts from a 300000-byte installed executable and a new version differing in three
// 100-byte spots, both from fixed seeds so runs repeat.
class UpdateClient : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    old_ = RandomBytes(300000, 11);
    fresh_ = Edited(old_, {5000, 150000, 290000}, 100);
    Install(old_);
  }
  // Short connect and stall timeouts keep the failing cases quick; the 10 s bounds below rely on
  // them.
  UpdateContext Context() {
    UpdateContext c;
    c.endpoint = endpoint();
    c.executable = installed();
    c.limits.connect_timeout_seconds = 2;
    c.limits.stall_timeout_seconds = 1;
    return c;
  }
  std::string old_, fresh_;
};

TEST_F(UpdateClient, CheckComparesHashesAndNeverDownloads) {
  UpdateSession session;
  // An empty session has nothing to ask about, so the check refuses without sending a request. The
  // three hash requests at the end come from the three later checks.
  EXPECT_EQ(CheckForUpdate(session), kBadArgument) << "no entries";
  Prepare(session);
  // PublishRaw places the installed bytes themselves in the release folder, so the hashes match
  // and kOk is returned.
  PublishRaw(old_);
  EXPECT_EQ(CheckForUpdate(session), kOk);
  EXPECT_EQ(session.files[0].local_hash, Sha1Hex(old_));
  Publish(fresh_);
  EXPECT_EQ(CheckForUpdate(session), kUpdateNeeded);
  EXPECT_NE(session.files[0].server_hash, session.files[0].local_hash);

  // A name the server never published gets no hash in the reply, and that fails the check rather
  // than counting as current.
  session.files[0].remote_name = "not-published";
  EXPECT_EQ(CheckForUpdate(session), kFail) << "the reply lacks the file's hash";
  EXPECT_EQ(RequestKinds(), (Kinds{"hash", "hash", "hash"}));
}

TEST_F(UpdateClient, NothingIsFetchedWhenCurrentBusyUnconfiguredOrTheServiceRuns) {
  PublishRaw(old_);
  // Identical published bytes end the run after a single hash request.
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kCurrent);

  Publish(fresh_);
  // A file named busy in the release folder makes the check report kBusy, which RunUpdate turns
  // into kCheckFailed.
  WriteFile(release_dir() + "/busy", "");
  UpdateSession session;
  Prepare(session);
  EXPECT_EQ(CheckForUpdate(session), kBusy);
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kCheckFailed);
  std::filesystem::remove(release_dir() + "/busy");

  UpdateContext service = Context();
  // While the service reports running, the update is only marked pending, and UpdatePending
  // changes from false to true.
  service.service_running = [] { return true; };
  EXPECT_FALSE(UpdatePending());
  EXPECT_EQ(RunUpdate(service), UpdateOutcome::kPending);
  EXPECT_TRUE(UpdatePending());

  UpdateContext unwritable = Context();
  // A path in a folder that does not exist cannot be replaced, so the run fails after the hash
  // request and before any download.
  unwritable.executable = dir_.file("no-such-folder/cvpn");
  EXPECT_EQ(RunUpdate(unwritable), UpdateOutcome::kFailed)
      << "nothing is fetched that could not be installed";

  UpdateContext none = Context();
  none.endpoint.clear();
  // No endpoint ends the run before any request. The five hash requests below come from the five
  // earlier runs and checks.
  EXPECT_EQ(RunUpdate(none), UpdateOutcome::kNoEndpoint);
  EXPECT_EQ(CheckUpdateExitCode(none), kCheckUpdateFailed);

  EXPECT_EQ(RequestKinds(), (Kinds{"hash", "hash", "hash", "hash", "hash"}));
  // None of the runs changed the executable or left a file beside it.
  EXPECT_EQ(read_file(installed()), old_);
  EXPECT_EQ(BinFiles(), (std::set<std::string>{"cvpn"}));
}

TEST_F(UpdateClient, CheckUpdateExitCodes) {
  PublishRaw(old_);
  EXPECT_EQ(CheckUpdateExitCode(Context()), kCheckUpdateNone);
  Publish(fresh_);
  EXPECT_EQ(CheckUpdateExitCode(Context()), kCheckUpdateAvailable);
  UpdateContext dead = Context();
  dead.endpoint = "http://127.0.0.1:1/update/u.php";
  EXPECT_EQ(CheckUpdateExitCode(dead), kCheckUpdateFailed);
}

TEST_F(UpdateClient, DifferentialUpdateFetchesOnlyMissingRangesAndMovesTheOldFileAside) {
  Publish(fresh_);
  const std::string release = read_file(release_dir() + "/" + kRemoteName);
  // The differential path asks for hashes, then for the signature file, then for only the missing
  // ranges, and keeps the old file under kMovedAsideSuffix.
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kReplaced);
  EXPECT_EQ(read_file(installed()), release);
  EXPECT_EQ(read_file(installed() + kMovedAsideSuffix), old_);
  EXPECT_EQ(BinFiles(), (std::set<std::string>{"cvpn", std::string("cvpn") + kMovedAsideSuffix}));
  EXPECT_EQ(RequestKinds(), (Kinds{"hash", "files", "ranges"}));

  // The request forms: numbered fields, values as they are, the length of the body.
  auto requests = server_->Requests();
  EXPECT_EQ(requests[0].body, "f1=cvpn-linux-x86_64");
  EXPECT_EQ(requests[1].body, "f1=cvpn-linux-x86_64.sig");
  const std::string& ranges = requests[2].body;
  // rfind at position 0 checks that the body begins with the first range's fields.
  EXPECT_EQ(ranges.rfind("f1=cvpn-linux-x86_64&from1=", 0), 0u) << ranges;
  // A fourth range exists because the signed release ends with a trailer that the old file lacks.
  EXPECT_NE(ranges.find("&f4=cvpn-linux-x86_64&from4="), std::string::npos)
      << "the signature trailer is new too";
  // Every request, whatever its kind, must carry the same form headers and a Content-Length equal
  // to its body's size.
  for (const auto& r : requests) {
    EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.content_length, std::to_string(r.body.size()));
    EXPECT_EQ(r.accept_encoding, "*/*");
    EXPECT_EQ(r.user_agent, kUserAgent);
  }

  // A second update replaces the earlier moved-aside file; then nothing is left to do.
  const std::string third = Edited(fresh_, {1000}, 10);
  Publish(third);
  // The moved-aside file is overwritten with the previous release, and a further run with nothing
  // changed reports kCurrent.
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kReplaced);
  EXPECT_EQ(read_file(installed() + kMovedAsideSuffix), release);
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kCurrent);
}

TEST_F(UpdateClient, AFailedDifferentialUpdateFallsBackToTheWholeFile) {
  Publish(fresh_);
  // Only the ranges reply is spoiled; the hash and signature replies arrive intact.
  server_->SetTamper([](const std::string& kind, std::string& body, Delivery&) {
    if (kind == "ranges") body = "not an archive";
  });
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kReplaced);
  EXPECT_EQ(read_file(installed()), read_file(release_dir() + "/" + kRemoteName));
  // After the broken ranges reply, the client asks for the whole file with a second files request.
  EXPECT_EQ(RequestKinds(), (Kinds{"hash", "files", "ranges", "files"}));
}

// Rewrites a ZIP reply's members.
void RewriteMembers(std::string& zip, const std::function<void(std::vector<std::string>&)>& change) {
  // value() throws if the reply cannot be read as a ZIP, failing the test. The 1 << 30 limit is
  // above any reply here.
  std::vector<std::string> members = ReadZipMembers(zip, 1 << 30).value();
  change(members);
  std::vector<std::pair<std::string, std::string_view>> named;
  // Members are renamed to their indexes, so only their count and bytes carry through.
  for (size_t i = 0; i < members.size(); ++i) named.emplace_back(std::to_string(i), members[i]);
  zip = WriteZip(named).value();
}

TEST_F(UpdateClient, RefusalsLeaveTheExecutableAndNoTemporaryFile) {
  const std::string signed_fresh = *SignRelease(fresh_, TestKey().private_pem);
  struct Case {
    const char* name;
    int mode;  // 1 full, 2 differential
    std::function<void(UpdateFixture&)> publish;
    tools::UpdateServer::Tamper tamper;
    // Every case expects kFail unless it sets another value.
    HResult expected = kFail;
  } cases[] = {
      {"member whose SHA-1 differs", 1, nullptr,
       [](const std::string& kind, std::string& body, Delivery&) {
         // The replacement member carries a valid signature but different bytes, so only the hash
         // comparison can refuse it.
         RewriteMembers(body, [](auto& m) { m[0] = *SignRelease("other", TestKey().private_pem); });
       }},
      {"too many members", 1, nullptr,
       [](const std::string&, std::string& body, Delivery&) {
         RewriteMembers(body, [](auto& m) { m.push_back(m[0]); });
       }},
      {"too few members", 1, nullptr,
       [](const std::string&, std::string& body, Delivery&) {
         RewriteMembers(body, [](auto& m) { m.clear(); });
       }},
      {"unsigned binary", 1, [this](UpdateFixture&) { PublishRaw(fresh_); }, nullptr},
      {"tampered binary", 2, [&](UpdateFixture&) { PublishRaw(Edited(signed_fresh, {7}, 1)); }, nullptr},
      {"foreign-key binary", 1, [this](UpdateFixture&) { Publish(fresh_, ForeignKey()); }, nullptr},
      {"truncated transfer", 1, nullptr,
       [](const std::string&, std::string& body, Delivery& d) { d.cut_at = body.size() / 2; }},
      {"server stalls mid-transfer", 1, nullptr,
       [](const std::string&, std::string& body, Delivery& d) {
         d.cut_at = body.size() / 2;
         // Half the body followed by silence must be ended by the 1-second stall timeout, well
         // within the 10 s bound.
         d.stall = true;
       }},
      {"range reply shorter than asked", 2, nullptr,
       [](const std::string& kind, std::string& body, Delivery&) {
         // A range one byte shorter than asked for is refused.
         if (kind == "ranges") RewriteMembers(body, [](auto& m) { m[0].pop_back(); });
       }},
      {"ranges of another file", 2, nullptr,
       [](const std::string& kind, std::string& body, Delivery&) {
         // Ranges of the right sizes but the wrong bytes leave the rebuilt file unmatched, so it
         // must be refused.
         if (kind == "ranges") RewriteMembers(body, [](auto& m) { m[0] = RandomBytes(m[0].size(), 99); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reinstalling each time makes every case start from the old executable.
    Install(old_);
    if (c.publish)
      c.publish(*this);
    else
      Publish(fresh_);
    UpdateSession session;
    Prepare(session);
    ASSERT_EQ(CheckForUpdate(session), kUpdateNeeded);
    server_->SetTamper(c.tamper);  // the downloads only
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.mode == 1 ? DownloadFull(session) : DownloadDifferential(session), c.expected);
    // The time bound shows that no case waits beyond the short timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(read_file(installed()), old_);
    // No temporary or moved-aside file remains after a refusal.
    EXPECT_EQ(BinFiles(), (std::set<std::string>{"cvpn"}));
    // Clearing the tamper keeps the next case's check request unchanged.
    server_->SetTamper(nullptr);
  }
}

// A view that cancels as soon as the download shows progress.
class CancellingView : public ProgressView {
 public:
  // Records the title and whether a bar was requested, for the assertions made after the run.
  void Open(const std::string& title, const std::string&, const std::string&, bool bar) override {
    title_ = title;
    bar_ = bar;
  }
  void SetProgress(int) override { progressed_ = true; }
  // text_ is written and read only under mu_, the same lock text() takes.
  void SetText(const std::string& text) override {
    std::lock_guard lock(mu_);
    text_ = text;
  }
  // Cancel is reported from the first progress call onward, so the download is stopped after it
  // has started.
  bool Cancelled() override { return progressed_; }
  void Close() override { closed_ = true; }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::string title_;
  bool bar_ = false, closed_ = false;
  std::atomic<bool> progressed_{false};
  std::mutex mu_;
  std::string text_;
};

TEST_F(UpdateClient, CancellingMidDownloadEndsTheTransferAndKeepsTheExecutable) {
  Publish(fresh_);
  server_->SetTamper([](const std::string& kind, std::string& body, Delivery& d) {
    if (kind == "hash") return;
    d.cut_at = body.size() / 2;  // then silence: only the cancel can end it this soon
    d.stall = true;
  });
  UpdateSession session;
  Prepare(session);
  // With a 60-second stall timeout, only the cancel can end the stalled transfer within the 10 s
  // bound.
  session.limits.stall_timeout_seconds = 60;
  ASSERT_EQ(CheckForUpdate(session), kUpdateNeeded);
  CancellingView view;
  auto start = std::chrono::steady_clock::now();
  // The result must be kCancelled, and session.status must hold kCancelled too.
  EXPECT_EQ(RunWithProgress(session, view, kUpdateInstruction, 1), kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(session.status, kCancelled);
  EXPECT_EQ(view.title_, "Update Process");
  EXPECT_TRUE(view.bar_);
  EXPECT_TRUE(view.closed_);
  // The last text shown must start with the downloading line.
  EXPECT_EQ(view.text().rfind("Downloading updates ... ", 0), 0u) << view.text();
  EXPECT_EQ(read_file(installed()), old_);
  EXPECT_EQ(BinFiles(), (std::set<std::string>{"cvpn"}));
}

}  // namespace
}  // namespace cvpn::update::test
