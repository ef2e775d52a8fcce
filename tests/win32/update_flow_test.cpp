// The update flow on Windows against a loopback update server: the check, both download
// methods and the fall-back over WinInet, the signed release installed in place of the old file,
// and every refusal (unsigned, tampered, untrusted, wrong hash, wrong or hostile archive, cancel)
// leaving the old file as it was and nothing beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/support/temp_dir.h"
#include "tests/win32/update_fixture.h"
#include "update/block_signature.h"
#include "update/progress.h"
#include "update/startup.h"

namespace cvpn::update::test {
namespace {

using Kinds = std::vector<std::string>;
using Names = std::set<std::string>;

// Each test starts with a trusted test root, a temporary folder whose bin/cvpn64.exe holds the
// unsigned payload, and a loopback server that publishes the signed release and its block
// signature.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.added());
    std::filesystem::create_directories(dir_.path() / "bin");
    old_ = ReadBytes(PayloadPath());
    fresh_ = ReadBytes(SignedPath());
    // If both reads were empty, the old and fresh hashes would match and no test could ever see an
    // update.
    ASSERT_FALSE(old_.empty());
    ASSERT_FALSE(fresh_.empty());
    // The installed file starts as the old payload, so the check finds hashes that differ from the
    // published release.
    WriteBytes(installed(), old_);
    Publish(fresh_);
  }

  std::string installed() const { return dir_.file("bin") + "\\cvpn64.exe"; }
  void Publish(const std::string& release) {
    server_.Publish(kRemoteName, release);
    // The block signature is rebuilt from each release, with a block size chosen from its length,
    // so a new release is never paired with the signature of an earlier one.
    server_.Publish(kSignatureName, MakeBlockSignature(release, ChooseBlockSize(release.size())));
  }
  // The two-second connect and stall limits make a dead or silent server fail within seconds
  // rather than hang the test.
  UpdateContext Context() const {
    UpdateContext c;
    c.endpoint = server_.endpoint();
    c.executable = installed();
    c.limits.connect_timeout_seconds = 2;
    c.limits.stall_timeout_seconds = 2;
    return c;
  }
  // Fills a session for tests that drive the check and download steps one by one instead of
  // RunUpdate. The installed program is its only entry, and it takes the same endpoint and limits
  // as Context.
  void Prepare(UpdateSession& session) const {
    session.endpoint = server_.endpoint();
    session.files.push_back(ProgramEntry(installed()));
    session.limits = Context().limits;
  }
  Names BinFiles() const {
    Names names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "bin"))
      names.insert(e.path().filename().string());
    return names;
  }
  // After a replacement the folder holds exactly two files: the new file, and the old one moved
  // aside under kMovedAsideSuffix.
  Names Replaced() const { return {"cvpn64.exe", std::string("cvpn64.exe") + kMovedAsideSuffix}; }

  // Members are built in declaration order, so the root is built before dir_ and server_ and
  // destroyed after them.
  TrustedTestRoot root_;  // before any chain is checked in this process
  cvpn::test::TempDir dir_;
  LoopbackUpdateServer server_;
  std::string old_, fresh_;
};

TEST_F(UpdateFlow, CheckComparesHashesAndABusyServerStopsIt) {
  UpdateSession session;
  Prepare(session);
  EXPECT_EQ(CheckForUpdate(session), kUpdateNeeded);
  EXPECT_EQ(session.files[0].local_hash, Sha1Hex(old_));
  EXPECT_EQ(session.files[0].server_hash, Sha1Hex(fresh_));
  EXPECT_EQ(CheckUpdateExitCode(Context()), kCheckUpdateAvailable);
  // While the server is busy, CheckForUpdate reports kBusy and RunUpdate turns that into
  // kCheckFailed.
  server_.SetBusy(true);
  EXPECT_EQ(CheckForUpdate(session), kBusy);
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kCheckFailed);
  server_.SetBusy(false);
  server_.Unpublish(kRemoteName);
  EXPECT_EQ(CheckForUpdate(session), kFail) << "no hash of the file in the reply";
  // With the old bytes published, the server hash equals the local one, so RunUpdate finds nothing
  // to do.
  Publish(old_);
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kCurrent);
  UpdateContext dead = Context();
  // This endpoint is not the fixture's server, so the check cannot get a reply.
  dead.endpoint = "http://127.0.0.1:1/update/u.php";
  EXPECT_EQ(CheckUpdateExitCode(dead), kCheckUpdateFailed);
  // Six checks reach the server: two before it turns busy, two while it is busy, one after the
  // release is unpublished and one with the old bytes published. The dead endpoint adds none.
  EXPECT_EQ(server_.Kinds(), (Kinds{"hash", "hash", "hash", "hash", "hash", "hash"})) << "never a download";
  EXPECT_EQ(ReadBytes(installed()), old_);
}

TEST_F(UpdateFlow, AServerThatNeverAnswersFailsTheCheck) {
  server_.SetSilent(true);
  UpdateSession session;
  Prepare(session);
  // A one-second stall limit bounds how long the check waits on a server that never replies.
  session.limits.stall_timeout_seconds = 1;
  EXPECT_EQ(CheckForUpdate(session), kFail);
  EXPECT_EQ(ReadBytes(installed()), old_);
}

TEST_F(UpdateFlow, DifferentialUpdateFetchesTheMissingRangesAndInstallsTheSignedRelease) {
  UpdateSession session;
  Prepare(session);
  ASSERT_EQ(CheckForUpdate(session), kUpdateNeeded);
  // bytes_received already counts the check's reply, so the download's share is the difference
  // from this value.
  const uint64_t check_bytes = session.bytes_received;
  EXPECT_EQ(DownloadDifferential(session), kOk);
  // For example, with a 400 KB release the ranges must come to less than 100 KB.
  EXPECT_LT(session.bytes_received - check_bytes, fresh_.size() / 4) << "the shared blocks are not fetched";
  EXPECT_EQ(ReadBytes(installed()), fresh_);
  EXPECT_EQ(ReadBytes(installed() + kMovedAsideSuffix), old_);
  EXPECT_EQ(BinFiles(), Replaced());
  // The second request, kind "zip", fetches the block signature, as its body cvpn64.exe.sig shows.
  // The third fetches only the missing ranges.
  EXPECT_EQ(server_.Kinds(), (Kinds{"hash", "zip", "ranges"}));

  // What WinInet sent: the numbered form fields, and the headers the server relies on.
  auto requests = server_.Requests();
  EXPECT_EQ(requests[0].body, "f1=cvpn64.exe");
  EXPECT_EQ(requests[1].body, "f1=cvpn64.exe.sig");
  // The range request names the file first and then its first range as from1.
  EXPECT_EQ(requests[2].body.rfind("f1=cvpn64.exe&from1=", 0), 0u) << requests[2].body;
  for (const auto& r : requests) {
    EXPECT_EQ(r.head.rfind("POST /update/u.php?f=", 0), 0u) << r.head;
    EXPECT_NE(r.head.find(std::string("&e=") + kProductId), std::string::npos) << r.head;
    for (const std::string& header : std::vector<std::string>{
             "Content-Type: application/x-www-form-urlencoded",
             "Content-Length: " + std::to_string(r.body.size()), std::string("User-Agent: ") + kUserAgent,
             std::string("Accept-Encoding: */*")})
      EXPECT_NE(r.head.find(header), std::string::npos) << header << "\n" << r.head;
  }
  // Once installed, the new file's hash matches the server's, so a further run finds the program
  // current.
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kCurrent);
}

TEST_F(UpdateFlow, WithoutABlockSignatureTheWholeFileIsFetched) {
  // Without a signature the differential path cannot be used. The server then sees two zip
  // requests: the failed signature fetch and the whole file.
  server_.Unpublish(kSignatureName);
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kReplaced);
  EXPECT_EQ(ReadBytes(installed()), fresh_);
  EXPECT_EQ(BinFiles(), Replaced());
  EXPECT_EQ(server_.Kinds(), (Kinds{"hash", "zip", "zip"}));
}

TEST_F(UpdateFlow, RefusedReleasesLeaveTheOldFileAndNothingBesideIt) {
  // These are the unsigned payload's bytes with a suffix, so the hash differs from the installed
  // file's while no signature is present.
  std::string unsigned_release = old_ + "new";
  struct Case {
    const char* what;
    std::string published;  // the release and its block signature
    std::string zip_reply;  // every ZIP request answered with this instead, when not empty
  };
  // A well-formed one-member archive whose content does not hash to what the server reports.
  const std::string wrong_content = *WriteZip({{"1", old_ + "other"}});
  const Case cases[] = {
      {"unsigned", unsigned_release, ""},
      {"tampered after signing", Tampered(fresh_), ""},
      {"signed under a root nobody trusts", ReadBytes(ForeignPath()), ""},
      {"content unlike the server's hash", fresh_, wrong_content},
      {"two members for one file", fresh_, *WriteZip({{"1", fresh_}, {"2", fresh_}})},
      {"no archive", fresh_, "PK\x05\x06 not an archive"},
      {"no members", fresh_, *WriteZip({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case republishes, so the server's hash always matches the published bytes. An empty
    // zip_reply brings back the normal replies.
    Publish(c.published);
    server_.SetZipReply(c.zip_reply);
    EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kFailed);
    EXPECT_EQ(ReadBytes(installed()), old_);
    // Nothing else is left behind: no moved-aside copy and no partial download.
    EXPECT_EQ(BinFiles(), Names{"cvpn64.exe"});
  }
}

TEST_F(UpdateFlow, TheRunningProgramIsReplacedAndKeepsRunningFromTheMovedAsideFile) {
  // The "wait" argument makes the payload sleep for 60 seconds, so it is still running while it is
  // replaced.
  std::wstring command = L"\"" + std::filesystem::path(installed()).wstring() + L"\" wait";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(RunUpdate(Context()), UpdateOutcome::kReplaced);
  // A zero-timeout wait returns WAIT_TIMEOUT only while the process is still alive.
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "still running";
  EXPECT_EQ(ReadBytes(installed()), fresh_);
  EXPECT_EQ(ReadBytes(installed() + kMovedAsideSuffix), old_);
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

// Cancels once the download shows progress.
class CancellingView : public ProgressView {
 public:
  void Open(const std::string&, const std::string&, const std::string&, bool) override {}
  // The first progress report sets the flag. From then on Cancelled returns true, so the cancel
  // comes after the transfer has started.
  void SetProgress(int) override { progressed_ = true; }
  void SetText(const std::string&) override {}
  bool Cancelled() override { return progressed_; }
  void Close() override {}

 private:
  std::atomic<bool> progressed_{false};
};

TEST_F(UpdateFlow, ACancelDuringTheDownloadEndsItAndKeepsTheOldFile) {
  // Trickling slows the transfer, so progress is reported well before the whole file has arrived.
  server_.SetTrickle(true);
  UpdateSession session;
  Prepare(session);
  ASSERT_EQ(CheckForUpdate(session), kUpdateNeeded);
  CancellingView view;
  // The cancel must end the run with kCancelled rather than finishing or failing.
  EXPECT_EQ(RunWithProgress(session, view, kUpdateInstruction, 1), kCancelled);
  EXPECT_LT(session.bytes_received, fresh_.size()) << "the transfer ended before its end";
  EXPECT_EQ(ReadBytes(installed()), old_);
  EXPECT_EQ(BinFiles(), Names{"cvpn64.exe"});
}

}  // namespace
}  // namespace cvpn::update::test
