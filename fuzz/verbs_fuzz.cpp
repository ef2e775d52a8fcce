// Arbitrary words (one per line) run as command-line verbs in a portable process, with every
// engine replaced by a recorder: nothing may crash, and a sending verb's document must parse
// and give back each word it carries exactly, whatever markup the word holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "control/adapter_record.h"
#include "control/command_exchange.h"
#include "control/dispatcher.h"
#include "control/engine_hooks.h"
#include "control/run_mode.h"
#include "control/verbs.h"
#include "engine/engine_control.h"
#include "fuzz/recorder_hooks.h"
#include "xml/xml.h"

namespace {

using Words = std::vector<std::string>;

void install_recorders() {
  using namespace cvpn::control;
  cvpn::fuzz::install_recorder_hooks();
  SetCommandExecutor(ExecuteCommand);
  SetServiceVerbHandler([](const std::string&) { return 0; });
  SetUpdateVerbHandler([](bool) {});
  SetObjectNameGuid(NewObjectNameGuid());  // no service of this machine is reached
  // "service dinstall" installs an adapter only when the record has no class GUID.
  AdapterInUse().Set(AdapterField::class_guid, L"{4D36E972-E325-11CE-BFC1-08002BE10318}");
  std::cout.rdbuf(nullptr);  // TCLAP's usage and parse error texts
  std::cerr.rdbuf(nullptr);
}

const XML3::XMLElement* child(const XML3::XMLElement* e, const std::string& name) {
  if (!e) return nullptr;
  for (const auto& c : e->GetChildren())
    if (c->GetElementName() == name) return c.get();
  return nullptr;
}

std::string value(const XML3::XMLElement* e, const std::string& name) {
  if (!e) return "\x01missing";
  for (size_t i = 0; i < e->GetVariablesNum(); ++i)
    if (e->GetVariableRef(i).GetName() == name) return e->GetVariableRef(i).GetValue();
  return "\x01missing";
}

// Words of printable text only: control characters cannot be carried by XML at all.
bool printable(const Words& words) {
  for (const auto& w : words)
    for (unsigned char c : w)
      if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void check_document(const Words& w) {
  auto doc_text = cvpn::control::VerbDocument(w);
  if (!doc_text || !printable(w)) return;
  XML3::XML doc;
  if (doc.Parse(*doc_text) != XML3::XML_ERROR::OK) std::abort();
  const XML3::XMLElement* root = doc.GetRootElement().get();
  const XML3::XMLElement* server = child(root, "server");
  bool ok = true;
  if (w[0] == "client" && w[1] == "start")
    ok = value(child(server, "name"), "a") == w[2] && value(child(server, "ip"), "a") == w[3] &&
         value(child(server, "lan"), "a") == w[6] &&
         value(child(server, "password"), "a") == (w.size() > 7 ? w[7] : "");
  else if (w[0] == "server" && w[1] == "start")
    ok = value(child(server, "ip"), "a") == w[2];
  else if (w[0] == "com")
    ok = value(root, "clsid") == w[2];
  else if (w[0] == "driver" && w[1] == "start" && w.size() > 2)
    ok = value(root, "i") == w[2];
  else if (w[0] == "driver" && w[1] == "open" && w.size() > 2)
    ok = value(root, "cfgfile") == w[2];
  else if (w[0] == "statusfile")
    ok = value(root, "f") == w[1];
  if (!ok) std::abort();
}

// A file in a folder of this process's own, removed when the process ends.
struct ScratchFile {
  ScratchFile() {
    char folder[] = "/tmp/cvpn-verbs-fuzz-XXXXXX";
    if (::mkdtemp(folder)) dir = folder;
    path = (dir.empty() ? std::string("/tmp/cvpn-verbs-fuzz-none") : dir) + "/status.xml";
  }
  ~ScratchFile() {
    ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  std::string dir, path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (install_recorders(), true);
  (void)once;
  Words words{"cvpn"};
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= text.size() && words.size() < 16;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) words.resize(1);
  // The setup verbs manage the machine's real adapters.
  if (words.size() > 1 && words[1] == "setup") return 0;
  // statusfile saves the reply where its word says: only into a scratch folder of this process
  // here (never a device or a file that other programs use).
  static const ScratchFile scratch;
  if (words.size() > 2 && words[1] == "statusfile") words[2] = scratch.path;
  check_document(Words(words.begin() + 1, words.end()));
  cvpn::control::SetRunMode(1);
  cvpn::control::RunVerbs(words);
  return 0;
}
