// The update server: answers the update client's requests from a release folder that holds
// each published file and its block signature (as cvpn-publish writes them), and tells callers
// their address.
//
//   POST /update/u.php?f=hash&e=PRODUCT  f1=NAME...  ->  <u state="0" f1="SHA1" .../>
//        state is 1 (busy) while the folder holds a file named "busy" (a publish under way);
//        a name that is not published gets no attribute.
//   POST /update/u.php?f=zip&e=PRODUCT   f1=NAME...  ->  ZIP, one member per file, in order
//   POST /update/u.php?f=zip&e=PRODUCT   f1=NAME&from1=N&size1=N...  ->  ZIP, one member per range
//   GET  /php/ip.php  ->  the caller's address as text
//
// Names are plain file names in the folder (no path, no leading dot, no links); every range
// must lie inside its file and every reply is bounded. Anything else is answered 400 or 404.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace cvpn::tools {

struct ServerOptions {
  std::string release_dir;
  std::string cert_file, key_file;  // both set: HTTPS with this certificate chain and key (PEM)
  std::string product_id;           // empty: the program's product id
  size_t max_files = 64;            // file fields in one full request
  size_t max_ranges = 65536;        // ranges in one range request
  size_t max_reply_bytes = size_t{512} << 20;
  size_t max_file_bytes = size_t{256} << 20;
};

// How a reply goes out; the default sends it whole. For tests of a client's failure paths.
struct Delivery {
  size_t cut_at = static_cast<size_t>(-1);  // send only this many bytes of the body...
  bool stall = false;                       // ...then stall until the server stops, or close
};

// What a request carried, for tests of the client's request forms.
struct RequestRecord {
  std::string kind;  // "hash", "files", "ranges", "ip", or "bad"
  std::string body, content_type, content_length, accept_encoding, user_agent;
};

class UpdateServer {
 public:
  explicit UpdateServer(ServerOptions options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Binds host:port (port 0: a free one) and returns the port, or -1 (also when the
  // certificate or key could not be loaded).
  int Bind(const std::string& host, int port);
  // Serves on the calling thread until Stop().
  void Serve();
  // Serves on a thread of its own until Stop() or destruction.
  void Start();
  void Stop();

  std::vector<RequestRecord> Requests() const;
  // Sees every reply body of kind ("hash", "files", "ranges") before it goes out and may change
  // it or how it is delivered.
  using Tamper = std::function<void(const std::string& kind, std::string& body, Delivery& delivery)>;
  void SetTamper(Tamper tamper);

 private:
  void HandleUpdate(const httplib::Request& req, httplib::Response& res);
  void Send(const std::string& kind, std::string body, const char* type, httplib::Response& res);
  void Record(RequestRecord record);

  ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<RequestRecord> requests_;
  Tamper tamper_;
};

}  // namespace cvpn::tools
