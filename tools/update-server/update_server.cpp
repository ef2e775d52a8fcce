/*
 * Answers update requests over httplib. A POST to /update/u.php carries a form naming files
 * f1..fN, optionally with fromN/sizeN byte ranges, and the query parameter f asks either for SHA-1
 * hashes as XML or for a ZIP of whole files or ranges. Files are read only by plain names from the
 * release folder, and a "busy" marker there makes hash replies report state 1 with no hashes.
 * Every request is recorded under mu_, and a Tamper hook set with SetTamper may cut or stall a
 * successful reply. Bind must come before Start, which runs the listen loop on a thread that Stop
 * ends.
 */
#include "tools/update-server/update_server.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "update/sha1.h"
#include "update/update_session.h"
#include "update/zip_archive.h"

namespace cvpn::tools {
namespace fs = std::filesystem;
namespace {

using Fields = std::map<std::string, std::string>;

// "a=b&c=d" as the client writes it: values as they are. Nothing for a repeated name.
std::optional<Fields> ParseForm(const std::string& body) {
  // Values are not URL-decoded and may be empty ("a="). A pair without "=", with an empty name, or
  // left empty by "&&" rejects the whole form; a trailing "&" simply ends the loop.
  Fields fields;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(pos, end - pos);
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    if (!fields.emplace(pair.substr(0, eq), pair.substr(eq + 1)).second) return std::nullopt;
    pos = end + 1;
  }
  return fields;
}

std::optional<uint64_t> ParseDecimal(const std::string& text) {
  uint64_t value = 0;
  // Twenty digits is the most a uint64_t holds; from_chars still rejects larger 20-digit values,
  // and any sign or other character fails the end check.
  if (text.empty() || text.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A separator, a leading dot (which covers "." and ".." too) or an embedded NUL is refused, so a
// name cannot reach outside the folder.
bool PlainName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// A published file: a plain name of a regular file (not a link) in the folder, at most max bytes.
std::optional<std::string> ReadRelease(const std::string& dir, const std::string& name, size_t max) {
  if (!PlainName(name)) return std::nullopt;
  fs::path path = fs::path(dir) / name;
  std::error_code ec;
  // symlink_status does not follow links, so even a link to a regular file is refused.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // Opening at the end lets tellg give the size, which is checked against max before the buffer is
  // allocated; a failed open fails the stream check.
  auto size = static_cast<std::streamoff>(in.tellg());
  if (!in || size < 0 || static_cast<uint64_t>(size) > max) return std::nullopt;
  std::string data(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(data.data(), size);
  // A file that shrank between tellg and read comes back short and is refused.
  if (in.gcount() != size) return std::nullopt;
  return data;
}

// The names f1..fN, numbered without gaps.
std::vector<std::string> FileNames(const Fields& fields) {
  std::vector<std::string> names;
  // Stops at the first missing number: with f1, f2 and f4 only two names come back, and
  // UpdateAnswer's field count then rejects the stray f4.
  for (size_t i = 1;; ++i) {
    auto it = fields.find("f" + std::to_string(i));
    if (it == fields.end()) break;
    names.push_back(it->second);
  }
  return names;
}

// kind labels the reply for the request log and the Tamper hook; every failure keeps "bad".
struct Answer {
  int status = 200;
  std::string kind = "bad", body;
  const char* type = "text/plain";
};

Answer Fail(int status, const std::string& why) { return {status, "bad", why + "\n", "text/plain"}; }

Answer HashAnswer(const ServerOptions& o, const std::vector<std::string>& names) {
  // While busy exists no file is read and the reply is just state="1". Otherwise an unreadable
  // name is skipped, so the reply keeps the request's numbering with gaps.
  bool busy = fs::exists(fs::path(o.release_dir) / "busy");
  std::string xml =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<u state=\"") + (busy ? "1" : "0") + "\"";
  for (size_t i = 0; i < names.size() && !busy; ++i)
    if (auto data = ReadRelease(o.release_dir, names[i], o.max_file_bytes))
      xml += " f" + std::to_string(i + 1) + "=\"" + update::Sha1Hex(*data) + "\"";
  xml += " />\n";
  return {200, "hash", xml, "text/xml"};
}

Answer FilesAnswer(const ServerOptions& o, const std::vector<std::string>& names) {
  // The running total stops reading as soon as the reply would exceed max_reply_bytes.
  if (names.size() > o.max_files) return Fail(400, "too many files");
  std::vector<std::string> data;
  size_t total = 0;
  for (const std::string& name : names) {
    auto file = ReadRelease(o.release_dir, name, o.max_file_bytes);
    if (!file) return Fail(404, "not published: " + name);
    total += file->size();
    if (total > o.max_reply_bytes) return Fail(400, "reply too large");
    data.push_back(std::move(*file));
  }
  std::vector<std::pair<std::string, std::string_view>> members;
  for (size_t i = 0; i < names.size(); ++i)
    members.emplace_back(std::to_string(i + 1) + "/" + names[i], data[i]);
  auto zip = update::WriteZip(members);
  if (!zip) return Fail(500, "archive failed");
  return {200, "files", std::move(*zip), "application/zip"};
}

Answer RangesAnswer(const ServerOptions& o, const std::vector<std::string>& names, const Fields& fields) {
  if (names.size() > o.max_ranges) return Fail(400, "too many ranges");
  // Caches each file read once; members hold string_views into these strings, which stay in place
  // as the map grows and must outlive WriteZip.
  std::map<std::string, std::string> files;
  std::vector<std::pair<std::string, std::string_view>> members;
  size_t total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = std::to_string(i + 1);
    auto from_it = fields.find("from" + n), size_it = fields.find("size" + n);
    if (from_it == fields.end() || size_it == fields.end()) return Fail(400, "range " + n + " incomplete");
    auto from = ParseDecimal(from_it->second), size = ParseDecimal(size_it->second);
    // A zero size is refused like a malformed number.
    if (!from || !size || *size == 0) return Fail(400, "range " + n + " malformed");
    auto it = files.find(names[i]);
    if (it == files.end()) {
      auto file = ReadRelease(o.release_dir, names[i], o.max_file_bytes);
      if (!file) return Fail(404, "not published: " + names[i]);
      it = files.emplace(names[i], std::move(*file)).first;
    }
    const std::string& file = it->second;
    // The subtraction avoids overflowing from + size: for a 100-byte file, from 90 with size 20
    // gives 20 > 10 and is refused.
    if (*from > file.size() || *size > file.size() - *from)
      return Fail(400, "range " + n + " outside the file");
    total += *size;
    if (total > o.max_reply_bytes) return Fail(400, "reply too large");
    members.emplace_back(n + "/" + names[i], std::string_view(file).substr(*from, *size));
  }
  auto zip = update::WriteZip(members);
  if (!zip) return Fail(500, "archive failed");
  return {200, "ranges", std::move(*zip), "application/zip"};
}

Answer UpdateAnswer(const ServerOptions& o, const httplib::Request& req) {
  const std::string product = o.product_id.empty() ? update::kProductId : o.product_id;
  // The product is chosen by the query parameter e, not by the form.
  if (req.get_param_value("e") != product) return Fail(404, "unknown product");
  auto fields = ParseForm(req.body);
  if (!fields) return Fail(400, "malformed form");
  std::vector<std::string> names = FileNames(*fields);
  if (names.empty()) return Fail(400, "no files named");
  const std::string kind = req.get_param_value("f");
  bool ranges = fields->count("from1") != 0;
  // Every field must belong to a numbered file: no stray ones.
  if (fields->size() != names.size() * (ranges ? 3 : 1)) return Fail(400, "unexpected fields");
  // A hash request with ranges falls through to "unknown request".
  if (kind == "hash" && !ranges) return HashAnswer(o, names);
  if (kind == "zip") return ranges ? RangesAnswer(o, names, *fields) : FilesAnswer(o, names);
  return Fail(400, "unknown request");
}

}  // namespace

namespace {

std::unique_ptr<httplib::Server> MakeServer(const ServerOptions& o) {
  // HTTPS is used only when both PEM paths are set; a certificate that fails to load leaves
  // is_valid false, which Bind turns into -1.
  if (o.cert_file.empty() || o.key_file.empty()) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(o.cert_file.c_str(), o.key_file.c_str());
}

}  // namespace

UpdateServer::UpdateServer(ServerOptions options)
    : options_(std::move(options)), http_(MakeServer(options_)) {
  // The body limit grows with the ranges allowed, about 80 bytes of fields per range: 100 ranges
  // give 12096 bytes.
  http_->set_payload_max_length(options_.max_ranges * 80 + 4096);
  http_->set_read_timeout(10, 0);
  http_->set_keep_alive_max_count(1);  // every client request comes on a connection of its own
  http_->set_write_timeout(10, 0);
  http_->Post("/update/u.php",
              [this](const httplib::Request& req, httplib::Response& res) { HandleUpdate(req, res); });
  http_->Get("/php/ip.php", [this](const httplib::Request& req, httplib::Response& res) {
    // Address requests are logged with kind "ip" and only the User-Agent, and are answered with
    // the caller's address.
    Record({"ip", "", "", "", "", req.get_header_value("User-Agent")});
    res.set_content(req.remote_addr + "\n", "text/plain");
  });
}

UpdateServer::~UpdateServer() { Stop(); }

int UpdateServer::Bind(const std::string& host, int port) {
  if (!http_->is_valid()) return -1;
  // Port 0 lets the system choose; the chosen port is returned so the caller can print or connect
  // to it.
  if (port == 0) return http_->bind_to_any_port(host.c_str());
  return http_->bind_to_port(host.c_str(), port) ? port : -1;
}

void UpdateServer::Serve() { http_->listen_after_bind(); }

void UpdateServer::Start() {
  // Waits up to about five seconds (5000 × 1 ms) for the loop to run, and returns earlier if Stop
  // was called.
  thread_ = std::thread([this] { Serve(); });
  // The socket already listens (Bind): early clients wait in its queue until the loop runs.
  for (int i = 0; i < 5000 && !http_->is_running() && !stopping_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void UpdateServer::Stop() {
  // stopping_ is set first so that a stalled reply and Start's wait both end; a second Stop, as
  // from the destructor, finds the thread already joined.
  stopping_ = true;
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<RequestRecord> UpdateServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void UpdateServer::SetTamper(Tamper tamper) {
  std::lock_guard lock(mu_);
  tamper_ = std::move(tamper);
}

void UpdateServer::Record(RequestRecord record) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(record));
}

void UpdateServer::HandleUpdate(const httplib::Request& req, httplib::Response& res) {
  Answer answer = UpdateAnswer(options_, req);
  // The log holds the raw body and headers, recorded after the answer is built so that kind is
  // known.
  Record({answer.kind, req.body, req.get_header_value("Content-Type"), req.get_header_value("Content-Length"),
          req.get_header_value("Accept-Encoding"), req.get_header_value("User-Agent")});
  res.status = answer.status;
  // Failures bypass the Tamper hook and are sent as they are.
  if (answer.status != 200) {
    res.set_content(answer.body, answer.type);
    return;
  }
  Send(answer.kind, std::move(answer.body), answer.type, res);
}

void UpdateServer::Send(const std::string& kind, std::string body, const char* type, httplib::Response& res) {
  Delivery delivery;
  {
    std::lock_guard lock(mu_);
    // The hook runs under the lock, so SetTamper cannot replace it mid-call; it may rewrite the
    // body and fill delivery.
    if (tamper_) tamper_(kind, body, delivery);
  }
  // A cut_at at or beyond the body's size sends the body whole.
  if (delivery.cut_at >= body.size()) {
    res.set_content(body, type);
    return;
  }
  // The provider is called after Send returns, so the body is moved into shared ownership that the
  // lambda keeps.
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size(), type,
                           [this, shared, delivery](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Bytes before cut_at go out in chunks: for 1000 bytes cut at 300,
                             // offsets 0 to 299 are sent, and the call at offset 300 stalls or
                             // returns false, leaving the client short of the announced length.
                             if (offset < delivery.cut_at) {
                               size_t n = std::min(length, delivery.cut_at - offset);
                               return sink.write(shared->data() + offset, n);
                             }
                             // A stall ends with the server, or after a minute at most.
                             auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                             while (delivery.stall && !stopping_ && std::chrono::steady_clock::now() < until)
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                             return false;  // the connection closes short of the length
                           });
}

}  // namespace cvpn::tools
