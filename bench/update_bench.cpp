// The update's two methods over loopback against the real update server: a 4 MiB release that
// differs from the installed file by 1% of its bytes in ten places, and one unrelated to it.
// Counters: reply bytes received per update (signature and ranges for the differential method)
// and their share of the release's size. The goal: the differential method moves at most 10%
// of the full size for the 1% case.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "tools/publish/publish.h"
#include "tools/update-server/update_server.h"
#include "update/release_signature.h"
#include "update/update_session.h"

namespace {

namespace fs = std::filesystem;
using namespace cvpn;

constexpr size_t kSize = 4 << 20;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A release folder served on loopback and an installed file, for one case.
struct Setup {
  fs::path dir;
  std::unique_ptr<tools::UpdateServer> server;
  int port = -1;
  std::string installed;

  Setup(const std::string& old_file, const std::string& new_file) {
    dir = fs::temp_directory_path() / ("cvpn-update-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    update::KeyPair key = *update::GenerateKeyPair();
    update::OverrideTrustedKey(key.public_key);
    WriteFile(dir / "new", new_file);
    tools::PublishRelease((dir / "new").string(), key.private_pem, (dir / "release").string(),
                          update::kRemoteName);
    installed = old_file;
    tools::ServerOptions options;
    options.release_dir = (dir / "release").string();
    server = std::make_unique<tools::UpdateServer>(options);
    port = server->Bind("127.0.0.1", 0);
    server->Start();
  }
  ~Setup() {
    server->Stop();
    fs::remove_all(dir);
  }
};

void Update(benchmark::State& state, bool similar, int mode) {
  const std::string old_file = RandomBytes(kSize, 1);
  std::string new_file = similar ? old_file : RandomBytes(kSize, 2);
  if (similar)  // 1% of the bytes, in ten places
    for (size_t place = 0; place < 10; ++place)
      for (size_t i = 0; i < kSize / 1000; ++i) new_file[place * (kSize / 10) + 777 + i] ^= 0x5a;
  Setup setup(old_file, new_file);
  const std::string path = (setup.dir / "bin" / "cvpn").string();
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteFile(path, setup.installed);
    update::UpdateSession session("http://127.0.0.1:" + std::to_string(setup.port) + "/update/u.php");
    session.files.push_back(update::ProgramEntry(path));
    if (update::CheckForUpdate(session) != update::kUpdateNeeded) state.SkipWithError("no update found");
    session.bytes_received = 0;
    state.ResumeTiming();
    update::HResult rc = mode == 2 ? update::DownloadDifferential(session) : update::DownloadFull(session);
    if (rc != update::kOk) state.SkipWithError("update failed");
    bytes = session.bytes_received;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["share_of_file"] = static_cast<double>(bytes) / static_cast<double>(kSize);
}

void BM_Differential_OnePercentChanged(benchmark::State& state) { Update(state, true, 2); }
void BM_Full_OnePercentChanged(benchmark::State& state) { Update(state, true, 1); }
void BM_Differential_Unrelated(benchmark::State& state) { Update(state, false, 2); }
void BM_Full_Unrelated(benchmark::State& state) { Update(state, false, 1); }

BENCHMARK(BM_Differential_OnePercentChanged)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Full_OnePercentChanged)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Differential_Unrelated)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Full_Unrelated)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
