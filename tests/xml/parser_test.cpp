// Parsing: the tree built from text, its round trip through the writer, and hostile input.
#include <gtest/gtest.h>

#include <string>

#include "xml/xml.h"

namespace {

using XML3::XML;
using XML3::XML_ERROR;
using XML3::XMLElement;

// The newline before the root and the whitespace between tags are not kept as content.
TEST(XmlParse, BuildsTreeFromCommandDocument) {
  const std::string text =
      "\n<root>\n\t<server n=\"Client options\" >\n\t\t<name n=\"Name\" a=\"\"  />\n"
      "\t\t<port n=\"Server Port\" a=\"7654\" />\n\t\t<lan n=\"LAN\" a=\"a&amp;b "
      "&lt;&gt;&quot;&apos;&#65;\"/>\n"
      "\t</server>\n</root>\n";
  XML doc;
  ASSERT_EQ(doc.Parse(text), XML_ERROR::OK);
  XMLElement& root = *doc.GetRootElement();
  EXPECT_EQ(root.GetElementName(), "root");
  ASSERT_EQ(root.GetChildrenNum(), 1u);
  XMLElement& server = root["server"];
  EXPECT_EQ(server.GetChildrenNum(), 3u);
  EXPECT_EQ(server[1].GetElementName(), "port");
  // The attribute text "7654" parses as an integer, so the fallback 0 is not used.
  EXPECT_EQ(server["port"].vv("a").GetValueInt(0), 7654);
  EXPECT_EQ(server["name"].GetVariables().size(), 2u);
  // An attribute written as a="" is kept, with an empty value.
  EXPECT_EQ(server["name"].vv("a").GetValue(), "");
  // The four entities are read back; other references stay as written.
  EXPECT_EQ(server["lan"].vv("a").GetValue(), "a&b <>\"&apos;&#65;");
  // Each child records its parent's serial.
  EXPECT_EQ(root.GetChildren()[0]->GetParentSerial(), root.GetSerial());
}

TEST(XmlParse, ReadsDeclarationValues) {
  XML doc;
  // An unknown attribute in the declaration does not fail the parse.
  ASSERT_EQ(doc.Parse("<?xml version=\"1.1\" encoding=\"ISO-8859-1\" other=\"x\"?><a/>"), XML_ERROR::OK);
  EXPECT_EQ(doc.GetHeader().GetVersion()->GetValue(), "1.1");
  EXPECT_EQ(doc.GetHeader().GetEncoding()->GetValue(), "ISO-8859-1");
  EXPECT_EQ(doc.GetHeader().GetStandalone()->GetValue(), "yes");  // absent: the default
  // A bare declaration leaves the version at "1.0", and a second, different processing instruction
  // is accepted.
  ASSERT_EQ(doc.Parse("<?xml?><?other pi?><a/>"), XML_ERROR::OK);
  EXPECT_EQ(doc.GetHeader().GetVersion()->GetValue(), "1.0");
  EXPECT_EQ(doc.GetRootElement()->GetElementName(), "a");
}

// Text, comments and CDATA take the index of the next child element, or -1 after the last one.
// Here "lead & text" and c0 come before a, giving 0. The CDATA, "mid"+"dle" and "split" come
// before b, giving 1. "tail" and "end" come after b, giving -1.
TEST(XmlParse, PositionsTextCommentsAndCDataAtTheNextChild) {
  XML doc;
  ASSERT_EQ(doc.Parse("<r>  lead &amp; text <!--c0--><a/>\r\n\t<![CDATA[ <raw> ]]>"
                      "mid<!--split-->dle<b/>tail\r\n<!--end--></r><!--after-->"),
            XML_ERROR::OK);
  const XMLElement& r = *doc.GetRootElement();
  ASSERT_EQ(r.GetContents().size(), 3u);
  // The entity is decoded and the spaces at both ends are trimmed.
  EXPECT_EQ(r.GetContents()[0]->GetValue(), "lead & text");
  EXPECT_EQ(r.GetContents()[0]->GetPosition(), 0);
  // Runs split only by a comment are one item: the layout could not keep them apart.
  EXPECT_EQ(r.GetContents()[1]->GetValue(), "middle");
  EXPECT_EQ(r.GetContents()[1]->GetPosition(), 1);
  EXPECT_EQ(r.GetContents()[2]->GetValue(), "tail");
  EXPECT_EQ(r.GetContents()[2]->GetPosition(), -1);
  ASSERT_EQ(r.GetComments().size(), 3u);
  EXPECT_EQ(r.GetComments()[0]->GetPosition(), 0);
  EXPECT_EQ(r.GetComments()[1]->GetPosition(), 1);
  EXPECT_EQ(r.GetComments()[2]->GetValue(), "end");
  EXPECT_EQ(r.GetComments()[2]->GetPosition(), -1);
  ASSERT_EQ(r.GetCDatas().size(), 1u);
  EXPECT_EQ(r.GetCDatas()[0]->GetValue(), " <raw> ");
  // CDATA keeps its spaces and its markup as written.
  EXPECT_EQ(r.GetCDatas()[0]->GetPosition(), 1);
  // A comment after the root belongs to the document, not to the root element.
  ASSERT_EQ(doc.GetComments().size(), 1u);
  EXPECT_EQ(doc.GetComments()[0]->GetValue(), "after");
}

// The first write normalises the layout. A second parse and write must then reproduce those bytes
// exactly.
TEST(XmlParse, SerialisedDocumentsParseBackToTheSameText) {
  const char* inputs[] = {
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [ <!ENTITY x \"a>b\"> ]>\n<!--top--><r a=\"1\" "
      "b=\"&lt;&amp;&#65;\">"
      "text<!--c--><![CDATA[x]]]]><x c=\"d\"/><y>in<z/>out</y>last</r>",
      "<peers><peer c=\"lan\" rip=\"1.2.3.4:7654\" lip=\"10.0.0.2\" mac=\"AAECAwQF\r\n\" ls=\"17\"/></peers>",
      "<a>  &amp;amp; &quot;x&quot; </a>",
  };
  for (const char* input : inputs) {
    XML first;
    ASSERT_EQ(first.Parse(input), XML_ERROR::OK) << input;
    const std::string once = first.Serialize();
    XML second;
    ASSERT_EQ(second.Parse(once), XML_ERROR::OK) << once;
    EXPECT_EQ(second.Serialize(), once);
  }
  XML doc;
  ASSERT_EQ(doc.Parse(inputs[1]), XML_ERROR::OK);
  // A value that holds CR LF survives parsing unchanged.
  EXPECT_EQ(doc.GetRootElement()->GetChild(size_t{0})->vv("mac").GetValue(), "AAECAwQF\r\n");
}

// Hostile and truncated input: every case ends with a code, and the document keeps what was
// built before the fault.
TEST(XmlParse, BadInputEndsWithAnErrorCode) {
  struct Case {
    std::string text;
    XML_ERROR code;
    // "e" is the name a new document's root starts with, so it shows the root was never replaced.
    const char* root;  // root name left behind
  } cases[] = {
      {"", XML_ERROR::MALFORMED, "e"},
      {"just text", XML_ERROR::MALFORMED, "e"},
      {"<?xml?><?xml?><a/>", XML_ERROR::DECLARATION_TWICE, "e"},
      {"<!DOCTYPE a [ <!ENTITY x \">\"", XML_ERROR::FILE, "e"},
      {"<a><!-- never closed", XML_ERROR::UNTERMINATED, "a"},
      {"<a><![CDATA[ never closed ]>", XML_ERROR::UNTERMINATED, "a"},
      {"<a><!-", XML_ERROR::UNTERMINATED, "a"},
      {"<a x=\"1\" y=\"unterminated", XML_ERROR::UNTERMINATED, "a"},
      {"<a x=\"1\"", XML_ERROR::UNTERMINATED, "a"},
      {"<a", XML_ERROR::UNTERMINATED, "e"},
      {"<a/", XML_ERROR::UNTERMINATED, "a"},
      {"<a><b>", XML_ERROR::UNTERMINATED, "a"},
      {"<a></a", XML_ERROR::UNTERMINATED, "a"},
      {"<?pi never closed", XML_ERROR::UNTERMINATED, "e"},
      {"<", XML_ERROR::UNTERMINATED, "e"},
      {"<a x='1'/>", XML_ERROR::MALFORMED, "a"},  // single quotes are not supported
      {"<a x/>", XML_ERROR::MALFORMED, "a"},
      {"<a =\"1\"/>", XML_ERROR::MALFORMED, "a"},
      {"<a></b>", XML_ERROR::MALFORMED, "a"},
      {"</a>", XML_ERROR::MALFORMED, "e"},
      {"<a/><b/>", XML_ERROR::MALFORMED, "a"},
      {"< a/>", XML_ERROR::MALFORMED, "e"},
      {"<!ELEMENT a>", XML_ERROR::MALFORMED, "e"},
      {"<a><?xml?></a>", XML_ERROR::MALFORMED, "a"},
  };
  for (const auto& c : cases) {
    XML doc;
    EXPECT_EQ(doc.Parse(c.text), c.code) << c.text;
    EXPECT_EQ(doc.GetRootElement()->GetElementName(), c.root) << c.text;
    // Whatever a failed parse leaves behind still serialises into text that parses without error.
    XML again;  // what was built still serialises and parses
    EXPECT_EQ(again.Parse(doc.Serialize()), XML_ERROR::OK) << c.text;
  }
  XML doc;
  // Parsing stops in the middle of y's value. So b and c remain children of a, and c keeps only x.
  EXPECT_EQ(doc.Parse("<a k=\"v\"><b/><c x=\"1\" y=\"2"), XML_ERROR::UNTERMINATED);
  const XMLElement& a = *doc.GetRootElement();
  ASSERT_EQ(a.GetChildrenNum(), 2u);
  EXPECT_EQ(a.GetChildren()[1]->GetElementName(), "c");
  EXPECT_EQ(a.GetChildren()[1]->GetVariables().size(), 1u);
}

TEST(XmlParse, NestingIsLimited) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<d>";
    for (int i = 0; i < depth; ++i) s += "</d>";
    return s;
  };
  XML doc;
  // Exactly kMaxDepth levels parse; one more gives TOO_DEEP.
  EXPECT_EQ(doc.Parse(nested(XML3::kMaxDepth)), XML_ERROR::OK);
  EXPECT_EQ(doc.Parse(nested(XML3::kMaxDepth + 1)), XML_ERROR::TOO_DEEP);
  // A million open tags stop at the limit, with the tree built so far.
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += "<d>";
  EXPECT_EQ(doc.Parse(deep), XML_ERROR::TOO_DEEP);
  int depth = 1;
  // Counting the root as 1 and following first children, the kept tree is exactly kMaxDepth levels
  // deep. The element past the limit is not added.
  for (auto e = doc.GetRootElement(); e->GetChildrenNum() > 0; e = e->GetChildren()[0]) ++depth;
  EXPECT_EQ(depth, XML3::kMaxDepth);
}

TEST(XmlParse, StopsAtTheGivenLength) {
  const char text[] = "<a x=\"1\"/>garbage";
  XML doc;
  // The first 10 characters are exactly `<a x="1"/>`, so the trailing garbage is never read.
  EXPECT_EQ(doc.Parse(text, 10), XML_ERROR::OK);
  EXPECT_EQ(doc.Parse(text, 6), XML_ERROR::UNTERMINATED);  // "<a x=\"" : the value is cut
}

}  // namespace
