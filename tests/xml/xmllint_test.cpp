// Documents our writer produces are read by libxml2's xmllint: they must be well-formed, and
// xmllint must see the same element names, attributes (in order) and text as our tree holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "xml/escape.h"
#include "xml/xml.h"

namespace {

using XML3::XML;
using XML3::XML_ERROR;
using XML3::XMLElement;

constexpr const char* kSep = "|~|";

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  *status = pclose(p);
  return out;
}

void AppendUtf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
}

// What a conforming reader makes of a value that we keep literally: character references that
// our writer passes through are resolved by it.
std::string ResolveCharRefs(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t semi = s.find(';', i);
    if (s.compare(i, 2, "&#") == 0 && semi != std::string::npos) {
      const bool hex = s[i + 2] == 'x';
      const std::string digits = s.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
      if (!digits.empty() &&
          digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos) {
        const unsigned long c = std::stoul(digits, nullptr, hex ? 16 : 10);
        if (c == 9 || c == 10 || c == 13 || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0x10FFFF)) {
          AppendUtf8(out, static_cast<unsigned>(c));
          i = semi;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

// Attribute-value normalisation of a conforming reader: CR LF, CR, LF and tab written as they
// are become a space (before character references are resolved).
std::string NormaliseAttribute(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    out += (s[i] == '\r' || s[i] == '\n' || s[i] == '\t') ? ' ' : s[i];
  }
  return out;
}

// XPath normalize-space().
std::string NormaliseSpace(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (XML3::IsXmlSpace(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// XPath expressions with the values our tree says xmllint must find.
struct Expectations {
  std::vector<std::string> xpaths, values;
  void Add(std::string xpath, std::string value) {
    xpaths.push_back(std::move(xpath));
    values.push_back(std::move(value));
  }
};

// Text nodes as a reader sees them, in written order: per position, text items then CDATA.
// (Each element here holds at most one text item per position, as the parser produces.)
std::vector<std::string> TextNodesInOrder(const XMLElement& e) {
  std::vector<std::pair<size_t, std::string>> items;
  const size_t n = e.GetChildrenNum();
  auto eff = [n](int p) { return p >= 0 && static_cast<size_t>(p) < n ? static_cast<size_t>(p) : n; };
  for (const auto& c : e.GetContents())
    items.emplace_back(eff(c->GetPosition()), NormaliseSpace(ResolveCharRefs(c->GetValue())));
  for (const auto& c : e.GetCDatas())
    items.emplace_back(eff(c->GetPosition()), NormaliseSpace(c->GetValue()));
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(std::move(i.second));
  return out;
}

void Expect(const XMLElement& e, const std::string& path, Expectations& x) {
  x.Add("name(" + path + ")", e.GetElementName());
  x.Add("count(" + path + "/@*)", std::to_string(e.GetVariables().size()));
  for (size_t k = 0; k < e.GetVariables().size(); ++k) {
    const auto& v = *e.GetVariables()[k];
    const std::string attr = path + "/@*[" + std::to_string(k + 1) + "]";
    x.Add("name(" + attr + ")", v.GetName());
    x.Add("string(" + attr + ")", ResolveCharRefs(NormaliseAttribute(v.GetValue())));
  }
  const auto texts = TextNodesInOrder(e);
  x.Add("count(" + path + "/text()[normalize-space()])", std::to_string(texts.size()));
  for (size_t k = 0; k < texts.size(); ++k)
    x.Add("normalize-space(" + path + "/text()[normalize-space()][" + std::to_string(k + 1) + "])", texts[k]);
  for (size_t k = 0; k < e.GetComments().size(); ++k)
    x.Add("string(" + path + "/comment()[" + std::to_string(k + 1) + "])", e.GetComments()[k]->GetValue());
  x.Add("count(" + path + "/*)", std::to_string(e.GetChildrenNum()));
  for (size_t k = 0; k < e.GetChildrenNum(); ++k)
    Expect(*e.GetChildren()[k], path + "/*[" + std::to_string(k + 1) + "]", x);
}

// Saves doc, checks it with xmllint and compares what xmllint reads with our tree.
void CheckWithXmllint(const XML& doc, const std::string& name) {
  const auto dir = std::filesystem::path(CVPN_BINARY_DIR) / "xml_xmllint_test";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / (name + ".xml")).string();
  ASSERT_EQ(doc.Save(path.c_str()), XML_ERROR::OK);

  int status = -1;
  const std::string errors = RunCommand("xmllint --noout '" + path + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << name << " is not well-formed:\n" << errors << "\n" << doc.Serialize();

  Expectations x;
  Expect(*doc.GetRootElement(), "/*", x);
  std::string expr = "concat('', ";
  for (size_t i = 0; i < x.xpaths.size(); ++i) expr += x.xpaths[i] + ", '" + kSep + "', ";
  expr += "'')";
  const std::string out = RunCommand("xmllint --xpath \"" + expr + "\" '" + path + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  size_t at = 0;
  for (size_t i = 0; i < x.xpaths.size(); ++i) {
    const size_t sep = out.find(kSep, at);
    ASSERT_NE(sep, std::string::npos) << name << ": output ends before " << x.xpaths[i];
    EXPECT_EQ(out.substr(at, sep - at), x.values[i]) << name << ": " << x.xpaths[i];
    at = sep + std::string(kSep).size();
  }
}

class XmlWithXmllint : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    RunCommand("xmllint --version 2>&1", &status);
    ASSERT_EQ(status, 0) << "xmllint (Debian package libxml2-utils) is missing; run scripts/deps.sh";
  }
};

// A status reply as the status command builds it: server state, the stored client command,
// the adapter and a peer list (listed peers with five attributes, a learned one with two).
TEST_F(XmlWithXmllint, StatusReplyWithPeers) {
  XML doc;
  XMLElement& root = *doc.GetRootElement();
  auto server = root.AddElement("server");
  server->vv("value").SetValueUInt(7654);
  server->vv("dhcp").SetValue("18446744073709551615");
  for (const char* d : {"dhcp1", "dhcp2", "dhcp3", "dhcp4"}) server->vv(d).SetValueUInt(10);
  XML client;
  ASSERT_EQ(client.Parse("<startclient><server><name a=\"my &quot;pc&quot;\"/><ip a=\"sn.example\"/>"
                         "<port a=\"7654\"/><dhcp a=\"0\"/><sip a=\"DHCP\"/><lan a=\"VirtualLan\"/>"
                         "<password a=\"p&amp;ss&lt;1&gt;\"/></server></startclient>"),
            XML_ERROR::OK);
  root.AddElement(*client.GetRootElement());
  auto dn = root.AddElement("dn");
  for (const char* a : {"cpname", "guid", "guidfh", "iid", "name"}) dn->vv(a);
  dn->vv("cpname").SetValue("Corvane VPN");
  XMLElement peers("peers");
  for (unsigned i = 0; i < 3; ++i) {
    XMLElement peer("<peer />");
    peer.vv("c").SetValue("Virtual<Lan>&co");
    peer.vv("rip").SetValue("203.0.113." + std::to_string(i + 1) + ":7654");
    peer.vv("lip").SetValue(i == 2 ? "" : "10.20.30." + std::to_string(i + 2));
    peer.vv("mac").SetValue("AAECAwQF\r\n");
    peer.vv("ls").SetValueUInt(4000000000u + i);
    peers.AddElement(std::move(peer));
  }
  XMLElement learned("<peer />");
  learned.vv("lip").SetValue("10.20.30.9");
  learned.vv("mac").SetValue("qrvM3e7/\r\n");
  peers.AddElement(learned);
  root.AddElement(peers);
  CheckWithXmllint(doc, "status");
}

TEST_F(XmlWithXmllint, CommandDocumentsAndSettingsFiles) {
  struct Doc {
    const char* name;
    const char* text;
  } docs[] = {
      {"startserver",
       "\n<root>\n\t<server n=\"Server options\" >\n\t\t<ip n=\"Interface\" />\n"
       "\t\t<port n=\"UDP Port\" a=\"7654\" />\n\t</server>\n</root>\n"},
      {"startdhcp", "<startdhcp i=\"192.168.5.17\" />"},
      {"statusfile", "<statusfile f=\"/tmp/a b &amp; c.xml\" />"},
      {"comregister", "<comregister clsid=\"{CF8ABC04-E8E5-46E3-A85F-58145ED2AC3F}\" />"},
      {"adapter",
       "<e n=\"TAP-Windows Adapter V9 #2\" g=\"{4d36e972-e325-11ce-bfc1-08002be10318}\" c=\"Corvane\" "
       "h=\"{8D1F7E1C-93F1-4C1A-9F0E-2B0C3C5E6A7B}\" i=\"ROOT\\NET\\0001\" o=\"1\"/>"},
      {"known",
       "<e knownport=\"7655\" lan=\"Home LAN\"><server s=\"sn.example\"/><server s=\"198.51.100.7\"/></e>"},
  };
  for (const auto& d : docs) {
    XML doc;
    ASSERT_EQ(doc.Parse(d.text), XML_ERROR::OK) << d.name;
    CheckWithXmllint(doc, d.name);
  }
}

// Every character the escaping rules touch, in names' neighbours, attribute values, text,
// comments, CDATA, and beside the positioned items of the layout.
TEST_F(XmlWithXmllint, CharactersTheEscapingRulesTouch) {
  const char* values[] = {
      "a<b&c\"d",
      "&#65;",
      "&#x263A; and &#10;",
      "it's > 0",
      "&amp; &lt; &gt; &quot; &apos;",
      "&#0; &# &#; &#65 &#xD800;",
      "line\r\nbreak\ttab",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "",
      "]]> --",
  };
  XML doc;
  doc.SetDocType(std::make_shared<XML3::XMLDocType>("e"));
  doc.AddComment(" outside & <before> the root ");
  XMLElement& root = *doc.GetRootElement();
  auto attrs = root.AddElement("attrs");
  for (size_t i = 0; i < std::size(values); ++i) attrs->vv("v" + std::to_string(i)).SetValue(values[i]);
  for (const char* v : values) {
    if (!*v) continue;
    root.AddElement("text")->AddContent(v);
  }
  auto mixed = root.AddElement("mixed");
  mixed->AddElement("first");
  mixed->AddElement("second");
  mixed->AddContent("before <first>", 0);
  mixed->AddComment(" a comment with < & > ", 0);
  mixed->AddCData("raw <&> text", 1);
  mixed->AddContent("  after & all  ", -1);
  CheckWithXmllint(doc, "escaping");

  // The same document after a trip through our own parser.
  XML back;
  ASSERT_EQ(back.Parse(doc.Serialize()), XML_ERROR::OK);
  EXPECT_EQ(back.Serialize(), doc.Serialize());
  CheckWithXmllint(back, "escaping_reparsed");
}

}  // namespace
