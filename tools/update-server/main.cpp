// cvpn-update-server RELEASE_DIR [--listen HOST] [--port PORT]: serves the update endpoint
// (/update/u.php) and the address endpoint (/php/ip.php) from a release folder, over HTTPS with
// --cert and --key (PEM files), else plain HTTP; releases are signed either way.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/update-server/update_server.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 8080;
  cvpn::tools::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc)
      host = argv[++i];
    else if (arg == "--cert" && i + 1 < argc)
      options.cert_file = argv[++i];
    else if (arg == "--key" && i + 1 < argc)
      options.key_file = argv[++i];
    else if (arg == "--port" && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (arg[0] != '-' && options.release_dir.empty())
      options.release_dir = arg;
    else
      options.release_dir.clear(), i = argc;
  }
  if (options.release_dir.empty()) {
    std::fprintf(
        stderr,
        "usage: cvpn-update-server RELEASE_DIR [--listen HOST] [--port PORT] [--cert PEM --key PEM]\n");
    return 2;
  }
  // The serving threads inherit the blocked signals; this thread takes them with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  cvpn::tools::UpdateServer server(options);
  int bound = server.Bind(host, port);
  if (bound < 0) {
    std::fprintf(stderr, "cvpn-update-server: cannot listen on %s:%d (or load the certificate)\n",
                 host.c_str(), port);
    return 1;
  }
  std::printf("serving %s on %s://%s:%d/update/u.php\n", options.release_dir.c_str(),
              options.cert_file.empty() ? "http" : "https", host.c_str(), bound);
  std::fflush(stdout);
  server.Start();
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  return 0;
}
