// The command documents of the sending verbs: fixed texts, with the words written into their
// attributes.
#include <cstdlib>
#include <string_view>

#include "control/verbs.h"
#include "engine/lan_state.h"
#include "xml/xml.h"

namespace cvpn::control {
namespace {

using Words = std::vector<std::string>;

constexpr std::string_view kStartServer =
    "\n<startserver>\n\t<server n=\"Server options\" >\n\t\t<ip n=\"Interface\" />\n\t\t<port n=\"UDP Port\" "
    "a=\"7654\" />\n\t</server>\n</startserver>\n";

// Sets attribute name of the first element named element in doc (a template whose values hold
// no '>'), adding it at the end of the start tag when the tag lacks it. The value is escaped,
// so no word can add markup of its own.
void set_attribute(std::string& doc, std::string_view element, std::string_view name,
                   std::string_view value) {
  size_t tag = doc.find("<" + std::string(element));
  while (tag != std::string::npos &&
         doc.find_first_of(" />", tag + 1 + element.size()) != tag + 1 + element.size())
    tag = doc.find("<" + std::string(element), tag + 1);
  if (tag == std::string::npos) return;
  size_t end = doc.find('>', tag);
  std::string escaped = XML3::XMLVariable(name, value).Serialize();  // name="value"
  size_t at = doc.find(" " + std::string(name) + "=\"", tag);
  if (at != std::string::npos && at < end) {
    size_t close = doc.find('"', at + name.size() + 3);
    doc.replace(at + 1, close + 1 - (at + 1), escaped);
    return;
  }
  size_t pos = end;
  if (doc[pos - 1] == '/') --pos;
  while (doc[pos - 1] == ' ') --pos;
  doc.insert(pos, " " + escaped);
}

// A word read as an integer, as atoi reads it ("7654x" is 7654, "x" is 0), written with "%u".
std::string number_text(const std::string& word) {
  return std::to_string(static_cast<unsigned>(std::strtoll(word.c_str(), nullptr, 10)));
}

std::string root_command(std::string_view name) {
  return "\n<" + std::string(name) + ">\n</" + std::string(name) + ">\n";
}

std::string start_server(const Words& w) {
  std::string doc(kStartServer);
  set_attribute(doc, "ip", "a", w[2]);
  set_attribute(doc, "port", "a", number_text(w[3]));
  return doc;
}

std::string com_command(const Words& w) {
  std::string doc = root_command("com" + w[1]);
  set_attribute(doc, "com" + w[1], "clsid", w[2]);
  return doc;
}

std::string start_driver(const Words& w) {
  std::string doc = "\n<startdriver i=\"\">\n</startdriver>\n";
  if (w.size() > 2) set_attribute(doc, "startdriver", "i", w[2]);
  return doc;
}

// The network last seen in a status reply (10.20.30.0 before any) unless the words name one.
std::string start_dhcp(const Words& w) {
  std::string doc = "\n<startdhcp i=\"\" >\n</startdhcp>\n";
  auto net = DhcpNetwork.get();
  std::string network =
      std::to_string(net[0]) + "." + std::to_string(net[1]) + "." + std::to_string(net[2]) + ".0";
  set_attribute(doc, "startdhcp", "i", w.size() > 2 ? w[2] : network);
  return doc;
}

std::string open_driver(const Words& w) {
  std::string doc = root_command("opendriver");
  if (w.size() > 2) set_attribute(doc, "opendriver", "cfgfile", w[2]);
  return doc;
}

// name, host, port, static address ("0.0.0.0": DHCP), community and an optional password.
std::string start_client(const Words& w) {
  std::string sip = w[5] == "0.0.0.0" ? std::string() : w[5];
  auto a = [](std::string_view name, const std::string& value) {
    return XML3::XMLVariable(name, value).Serialize();
  };
  return "\n<startclient>\n\t<server n=\"Client options\" >\n\t\t<name n=\"Client Name\" " + a("a", w[2]) +
         " />\n\t\t<ip n=\"Server Host\" " + a("a", w[3]) + " />\n\t\t<port n=\"Server Port\" a=\"" +
         number_text(w[4]) + "\" />\n\t\t<dhcp n=\"IP\" v=\"DHCP,Static\" a=\"" + (sip.empty() ? "0" : "1") +
         "\" />\n\t\t<sip n=\"Static IP\" " + a("a", sip) + " />\n\t\t<lan n=\"LAN Name\" " + a("a", w[6]) +
         " />\n\t\t<password n=\"Password\" " + a("a", w.size() > 7 ? w[7] : std::string()) +
         " />\n\t</server>\n</startclient>\n";
}

std::string status_file(const Words& w) {
  std::string doc = "\n<statusfile f=\"\">\n</statusfile>\n";
  set_attribute(doc, "statusfile", "f", w[1]);
  return doc;
}

struct SendingVerb {
  const char* first;
  const char* second;  // null: one word names the verb
  size_t min_words;
  std::string (*build)(const Words&);
};

const SendingVerb kSendingVerbs[] = {
    {"portableoff", nullptr, 1, [](const Words&) { return root_command("portableoff"); }},
    {"server", "start", 4, start_server},
    {"server", "stop", 2, [](const Words&) { return root_command("stopserver"); }},
    {"com", "register", 3, com_command},
    {"com", "registercr", 3, com_command},
    {"com", "unregister", 3, com_command},
    {"com", "unregistercr", 3, com_command},
    {"client", "stop", 2, [](const Words&) { return root_command("stopclient"); }},
    {"driver", "start", 2, start_driver},
    {"dhcp", "start", 2, start_dhcp},
    {"dhcp", "stop", 2, [](const Words&) { return root_command("stopdhcp"); }},
    {"driver", "stop", 2, [](const Words&) { return root_command("stopdriver"); }},
    {"driver", "open", 2, open_driver},
    {"client", "start", 7, start_client},
    {"status", nullptr, 1, [](const Words&) { return root_command("status"); }},
    {"statusclip", nullptr, 1, [](const Words&) { return root_command("statusclip"); }},
    {"statusfile", nullptr, 2, status_file},
};

}  // namespace

std::optional<std::string> VerbDocument(const std::vector<std::string>& words) {
  for (const SendingVerb& v : kSendingVerbs) {
    if (words.size() < v.min_words || words[0] != v.first) continue;
    if (v.second && words[1] != v.second) continue;
    return v.build(words);
  }
  return std::nullopt;
}

}  // namespace cvpn::control
