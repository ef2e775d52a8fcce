// The Windows update tests' fixtures: the signed executables the build made, the test root
// trusted while a test runs, and an update server on loopback that answers as the deployment's
// does (hashes, whole files, ranges), from files held in memory.
#pragma once

#include <gtest/gtest.h>
#include <winsock2.h>
// Winsock 2 comes before windows.h.
#include <windows.h>
// CryptoAPI needs the types of windows.h.
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "update/sha1.h"
#include "update/zip_archive.h"

namespace cvpn::update::test {

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string RandomText(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The program the build signs, unsigned and signed, and the root of the signing certificate.
inline std::string PayloadPath() { return platform::executable_dir() + "\\cvpn_win32_update_payload.exe"; }
inline std::string SignedPath() { return platform::executable_dir() + "\\update_signing\\signed.exe"; }
inline std::string RootPath() { return platform::executable_dir() + "\\update_signing\\root.der"; }
inline std::string ForeignPath() { return platform::executable_dir() + "\\update_signing\\foreign.exe"; }

// The signed program with bytes of its code changed after signing (the signature untouched).
inline std::string Tampered(std::string signed_exe) {
  for (size_t i = 0x1000; i < 0x1010 && i < signed_exe.size(); ++i)
    signed_exe[i] = static_cast<char>(~signed_exe[i]);
  return signed_exe;
}

// The test root among the machine's trusted roots while this lives: written where the system
// keeps that store, as a serialized certificate under its SHA-1. (Adding it through
// CertAddEncodedCertificateToStore succeeds under Wine but is neither kept nor trusted.) Wine
// reads the trusted roots once per process, at its first chain check: add it before that.
class TrustedTestRoot {
 public:
  TrustedTestRoot() {
    // One test process at a time holds the root, so that none removes it while another uses it.
    lock_ = ::CreateMutexW(nullptr, FALSE, L"Local\\cvpn-update-test-root");
    if (!lock_) return;
    DWORD waited = ::WaitForSingleObject(lock_, 120000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      ::CloseHandle(lock_);
      lock_ = nullptr;
      return;
    }
    const std::string der = ReadBytes(RootPath());
    PCCERT_CONTEXT cert = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (!cert) return;
    BYTE hash[20];
    DWORD hash_size = sizeof hash, blob_size = 0;
    std::string blob;
    if (::CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hash_size) &&
        ::CertSerializeCertificateStoreElement(cert, 0, nullptr, &blob_size)) {
      blob.resize(blob_size);
      if (!::CertSerializeCertificateStoreElement(cert, 0, reinterpret_cast<BYTE*>(blob.data()), &blob_size))
        blob.clear();
    }
    ::CertFreeCertificateContext(cert);
    if (blob.empty()) return;
    key_ = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
    for (BYTE b : hash) {
      wchar_t hex[3];
      swprintf(hex, 3, L"%02X", b);
      key_ += hex;
    }
    HKEY h;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
      return;
    added_ = ::RegSetValueExW(h, L"Blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                              static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
    ::RegCloseKey(h);
  }
  ~TrustedTestRoot() {
    if (!key_.empty()) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_.c_str());
    if (lock_) {
      ::ReleaseMutex(lock_);
      ::CloseHandle(lock_);
    }
  }
  TrustedTestRoot(const TrustedTestRoot&) = delete;
  TrustedTestRoot& operator=(const TrustedTestRoot&) = delete;
  bool added() const { return added_; }

 private:
  HANDLE lock_ = nullptr;
  std::wstring key_;
  bool added_ = false;
};

// One connection at a time. Files are published by name; hash requests get the XML reply,
// ZIP requests the named files or, with from/size fields, their ranges.
class LoopbackUpdateServer {
 public:
  LoopbackUpdateServer() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackUpdateServer() {
    stopping_ = true;
    ::closesocket(listener_);  // ends accept
    thread_.join();
    ::WSACleanup();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/update/u.php"; }

  void Publish(const std::string& name, const std::string& data) {
    std::lock_guard lock(mu_);
    files_[name] = data;
  }
  void Unpublish(const std::string& name) {
    std::lock_guard lock(mu_);
    files_.erase(name);
  }
  void SetBusy(bool busy) { busy_ = busy; }
  // Every ZIP request answered with these bytes instead (empty: answered from the files).
  void SetZipReply(const std::string& bytes) {
    std::lock_guard lock(mu_);
    zip_reply_ = bytes;
  }
  // Replies sent a block at a time with a pause after each, so that a transfer lasts.
  void SetTrickle(bool trickle) { trickle_ = trickle; }
  // Requests read but never answered (the connection held until the server stops).
  void SetSilent(bool silent) { silent_ = silent; }
  struct Request {
    std::string kind;  // "hash", "zip" or "ranges"
    std::string head;  // request line and headers
    std::string body;
  };
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> kinds;
    for (const Request& r : Requests()) kinds.push_back(r.kind);
    return kinds;
  }

 private:
  using Fields = std::map<std::string, std::string>;

  static Fields ParseForm(const std::string& body) {
    Fields fields;
    std::istringstream in(body);
    std::string pair;
    while (std::getline(in, pair, '&')) {
      size_t eq = pair.find('=');
      if (eq != std::string::npos) fields[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return fields;
  }

  // The status line and body for one request.
  std::pair<int, std::string> Answer(const std::string& head, const std::string& body) {
    std::lock_guard lock(mu_);
    const std::string target = head.substr(0, head.find("\r\n"));
    const Fields fields = ParseForm(body);
    std::vector<std::string> names;
    for (size_t i = 1; fields.count("f" + std::to_string(i)); ++i)
      names.push_back(fields.at("f" + std::to_string(i)));
    if (target.find("f=hash") != std::string::npos) {
      requests_.push_back({"hash", head, body});
      std::string xml = std::string("<?xml version=\"1.0\"?>\n<u state=\"") + (busy_ ? "1" : "0") + "\"";
      for (size_t i = 0; i < names.size() && !busy_; ++i)
        if (files_.count(names[i]))
          xml += " f" + std::to_string(i + 1) + "=\"" + Sha1Hex(files_[names[i]]) + "\"";
      return {200, xml + "/>\n"};
    }
    const bool ranges = fields.count("from1") != 0;
    requests_.push_back({ranges ? "ranges" : "zip", head, body});
    if (!zip_reply_.empty()) return {200, zip_reply_};
    std::vector<std::string> parts;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!files_.count(names[i])) return {404, "no such file"};
      const std::string& file = files_[names[i]];
      if (!ranges) {
        parts.push_back(file);
        continue;
      }
      const std::string n = std::to_string(i + 1);
      uint64_t from = std::stoull(fields.at("from" + n)), size = std::stoull(fields.at("size" + n));
      if (from > file.size() || size > file.size() - from) return {400, "range outside the file"};
      parts.push_back(file.substr(from, size));
    }
    std::vector<std::pair<std::string, std::string_view>> members;
    for (size_t i = 0; i < parts.size(); ++i) members.emplace_back(std::to_string(i + 1), parts[i]);
    return {200, *WriteZip(members)};
  }

  void Serve() {
    for (;;) {
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      // A client that never sends its request cannot hold the server for ever.
      DWORD ms = 5000;
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
      std::string request;
      char buf[4096];
      size_t head_end;
      while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, n);
      }
      size_t length = 0;
      for (const char* key : {"Content-Length: ", "content-length: "})
        if (size_t at = request.find(key); at != std::string::npos && at < head_end)
          length = std::stoul(request.substr(at + std::strlen(key)));
      while (head_end != std::string::npos && request.size() < head_end + 4 + length) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, n);
      }
      while (silent_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto [status, body] = Answer(request.substr(0, std::min(request.size(), head_end)),
                                   request.substr(std::min(request.size(), head_end + 4)));
      std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n";
      ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
      for (size_t at = 0; at < body.size() && !stopping_;) {
        size_t n = trickle_ ? std::min<size_t>(body.size() - at, 8192) : body.size() - at;
        if (::send(c, body.data() + at, static_cast<int>(n), 0) <= 0) break;
        at += n;
        if (trickle_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    }
  }

  SOCKET listener_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string zip_reply_;
  std::vector<Request> requests_;
  std::atomic<bool> busy_{false}, trickle_{false}, silent_{false}, stopping_{false};
};

}  // namespace cvpn::update::test
