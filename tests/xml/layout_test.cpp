// Byte-exact output layout of the writer.
#include <gtest/gtest.h>

#include "xml/xml.h"

namespace {

using XML3::XML;
using XML3::XMLElement;

// Every serialised document starts with this declaration, ended by CR LF like every other line.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n";

TEST(XmlLayout, NewDocumentIsDeclarationAndEmptyRoot) {
  XML doc;
  // A new document's root is named "e" and is written as an empty tag with a space before the
  // slash.
  EXPECT_EQ(doc.Serialize(), std::string(kDecl) + "<e />\r\n");
  doc.GetRootElement()->SetElementName("a");
  EXPECT_EQ(doc.Serialize(), std::string(kDecl) + "<a />\r\n");
}

TEST(XmlLayout, EmptyElementWithAttributesHasNoSpaceBeforeSlash) {
  XMLElement peer("<peer />");
  peer.vv("c").SetValue("x");
  peer.vv("lip");
  // With attributes present there is no space before "/>". vv alone creates "lip" with an empty
  // value.
  EXPECT_EQ(peer.Serialize(), "<peer c=\"x\" lip=\"\"/>\r\n");
}

TEST(XmlLayout, EscapesMarkupCharactersButKeepsCharacterReferences) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"a<b&c\"d", "a&lt;b&amp;c&quot;d"},
      {"&#65;", "&#65;"},
      {"&#x41;&#X41;", "&#x41;&amp;#X41;"},  // only the lower-case x form is a reference
      {"1 > 0, it's", "1 &gt; 0, it's"},     // apostrophes stay
      {"cr\r\nlf", "cr\r\nlf"},              // CR and LF stay
      // "&" that does not start a reference to a legal character is escaped, so the output
      // stays well-formed.
      {"&#;", "&amp;#;"},
      {"&#x;", "&amp;#x;"},
      {"ab&#x", "ab&amp;#x"},
      {"&#", "&amp;#"},
      {"&#0;&#1114112;&#65", "&amp;#0;&amp;#1114112;&amp;#65"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    XMLElement e("<a />");
    e.vv("v").SetValue(c.value);
    const std::string written = e.Serialize();
    EXPECT_EQ(written, std::string("<a v=\"") + c.written + "\"/>\r\n") << c.value;
    // Parsing the output gives back the original value in every case, so each escape is undone
    // exactly.
    XMLElement back(written.c_str());  // and the value survives a write-then-parse trip
    EXPECT_EQ(back.vv("v").GetValue(), c.value) << written;
  }
  XMLElement e("<a />");
  e.AddContent("x<y&z");
  // Content goes on its own line between the open and close tags, with "<" and "&" escaped.
  EXPECT_EQ(e.Serialize(), "<a>\r\nx&lt;y&amp;z\r\n</a>\r\n");
}

TEST(XmlLayout, NestingIndentsChildrenAndCloseTagsAtTheParentIndent) {
  XML doc;
  auto& root = *doc.GetRootElement();
  root.SetElementName("status");
  auto server = root.AddElement("server");
  server->vv("value").SetValueUInt(7654);
  auto peers = root.AddElement("peers");
  peers->AddElement("<peer c=\"x\" />");
  peers->AddElement("peer")->AddElement("deep");
  // Each nesting level adds one tab, and a close tag stands at its element's own indent.
  EXPECT_EQ(doc.Serialize(), std::string(kDecl) +
                                 "<status>\r\n"
                                 "\t<server value=\"7654\"/>\r\n"
                                 "\t<peers>\r\n"
                                 "\t\t<peer c=\"x\"/>\r\n"
                                 "\t\t<peer>\r\n"
                                 "\t\t\t<deep />\r\n"
                                 "\t\t</peer>\r\n"
                                 "\t</peers>\r\n"
                                 "</status>\r\n");
}

TEST(XmlLayout, PositionedItemsStandBeforeTheirChildAtTheElementIndent) {
  XMLElement root("<r k=\"1\" />");
  auto a = root.AddElement("a");
  root.AddElement("b");
  // Added out of order and mixed: per position texts come first, then comments, then CDATA.
  root.AddCData("cd0", 0);
  root.AddComment(" c0 ", 0);
  root.AddContent("t0", 0);
  root.AddContent("t0b", 0);
  root.AddComment("c1", 1);
  root.AddContent("  tail text \r\n", -1);  // after the last child: trimmed
  root.AddCData(" end ", 2);                // equal to the child count: after the last child
  root.AddContent("far", 99);               // past the end: after the last child, not lost
  a->AddContent("inner");
  XML doc;
  // Serialising from indent 1 puts the element and its positioned items at one tab and its
  // children at two.
  doc.SetRootElement(std::make_shared<XMLElement>(root));
  std::string out;
  doc.GetRootElement()->Serialize(out, 1);
  EXPECT_EQ(out,
            "\t<r k=\"1\">\r\n"
            "\tt0\r\n"
            "\tt0b\r\n"
            "\t<!-- c0 -->\r\n"
            "\t<![CDATA[cd0]]>\r\n"
            "\t\t<a>\r\n"
            "\t\tinner\r\n"
            "\t\t</a>\r\n"
            "\t<!--c1-->\r\n"
            "\t\t<b />\r\n"
            "\ttail text\r\n"
            "\tfar\r\n"
            "\t<![CDATA[ end ]]>\r\n"
            "\t</r>\r\n");
}

TEST(XmlLayout, DocTypeAndOutsideCommentsFollowTheDeclaration) {
  XML doc;
  // The doctype and the document's comments follow the declaration in the order they were added,
  // before the root.
  doc.GetHeader().GetStandalone()->SetValue("no");
  doc.SetDocType(std::make_shared<XML3::XMLDocType>("r SYSTEM \"r.dtd\""));
  doc.AddComment(" one ");
  doc.AddComment("two");
  doc.GetRootElement()->SetElementName("r");
  EXPECT_EQ(doc.Serialize(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\r\n"
            "<!DOCTYPE r SYSTEM \"r.dtd\">\r\n"
            "<!-- one -->\r\n"
            "<!--two-->\r\n"
            "<r />\r\n");
}

TEST(XmlLayout, RawFlagWritesValuesAsTheyAre) {
  // Names and values are escaped by default. Serialize(true) writes both raw, and comments and
  // CDATA are never escaped.
  XML3::XMLVariable v("n<", "a&b\"");
  EXPECT_EQ(v.Serialize(), "n&lt;=\"a&amp;b&quot;\"");
  EXPECT_EQ(v.Serialize(true), "n<=\"a&b\"\"");
  EXPECT_EQ(XML3::XMLComment("a<b").Serialize(), "<!--a<b-->");
  EXPECT_EQ(XML3::XMLCData("a<b").Serialize(), "<![CDATA[a<b]]>");
}

}  // namespace
