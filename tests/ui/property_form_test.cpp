/*
 * Tests PropertyForm's reading of an XML option document into groups of typed rows, where each row
 * edits its element's "a" (value or chosen index) and "ta" (resulting text) attributes. The tests
 * also cover Restore and the port and IPv4 parsers used for option documents. Each test parses its
 * own copy of kForm, because opening a form already writes initial values into the document.
 */
#include "ui/property_form.h"

#include <gtest/gtest.h>

#include "ui/option_documents.h"

namespace cvpn::ui {
namespace {

// A parse failure fails the test but still returns the document, so later assertions report what
// was read.
XML3::XML Parse(const char* text) {
  XML3::XML doc;
  EXPECT_EQ(doc.Parse(text), XML3::XML_ERROR::OK);
  return doc;
}

// Covers each row kind and flag. collapse, long and hidden only count when they are "1". v on a
// filepick row is ignored. A hidden row is not listed but stays in the document.
constexpr char kForm[] =
    "<root>"
    "<s1 n=\"First\" collapse=\"1\">"
    "<plain n=\"Plain\" a=\"text\" c=\"a comment\" long=\"1\"/>"
    "<pick n=\"Pick\" a=\"5\" ta=\"old\" v=\"one,,two,\"/>"
    "<secret n=\"Secret\" a=\"kept\" ta=\"also kept\" hidden=\"1\"/>"
    "<other n=\"Other\" a=\"x\" v=\"???\"/>"
    "</s1>"
    "<s2 n=\"Second\" collapse=\"2\">"
    "<file n=\"File\" a=\"/tmp/a\" filepick=\"1\" save=\"xml\" v=\"ignored\"/>"
    "<dir n=\"Dir\" dirpick=\"1\"/>"
    "<list n=\"List\" a=\"a,b,c\" multi=\"1\"/>"
    "<dirs n=\"Dirs\" a=\"/x\" dirpicks=\"1\"/>"
    "<flag2 n=\"Not a flag\" a=\"\" long=\"2\" hidden=\"2\"/>"
    "</s2>"
    "</root>";

// Opening the form rewrites the Pick row: the empty entries in "one,,two," are dropped, "a"
// becomes index "0" and "ta" becomes "one", overriding "5" and "old". The hidden Secret keeps both
// of its attributes untouched.
TEST(PropertyForm, OpeningReadsGroupsKindsAndWritesInitialValues) {
  XML3::XML doc = Parse(kForm);
  PropertyForm form(doc);
  auto& groups = form.groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].header, "First");
  EXPECT_TRUE(groups[0].collapsed);
  EXPECT_FALSE(groups[1].collapsed);  // only 1 switches a flag on
  ASSERT_EQ(groups[0].rows.size(), 3u);
  ASSERT_EQ(groups[1].rows.size(), 5u);

  const PropertyRow& plain = groups[0].rows[0];
  EXPECT_EQ(plain.kind, EditKind::Text);
  EXPECT_TRUE(plain.long_text);
  EXPECT_EQ(plain.comment, "a comment");
  EXPECT_EQ(PropertyForm::Value(plain), "text");

  const PropertyRow& pick = groups[0].rows[1];
  EXPECT_EQ(pick.kind, EditKind::Choice);
  EXPECT_EQ(pick.choices, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Attr(*pick.field, "a"), "0");
  EXPECT_EQ(Attr(*pick.field, "ta"), "one");

  XML3::XMLElement& secret = (*doc.GetRootElement())["s1"]["secret"];
  EXPECT_EQ(Attr(secret, "a"), "kept");
  EXPECT_EQ(Attr(secret, "ta"), "also kept");

  EXPECT_EQ(groups[0].rows[2].choices, std::vector<std::string>{"???"});
  EXPECT_EQ(PropertyForm::ChoiceText("???"), "Other...");

  EXPECT_EQ(groups[1].rows[0].kind, EditKind::File);
  EXPECT_EQ(groups[1].rows[0].save_ext, "xml");
  EXPECT_EQ(groups[1].rows[1].kind, EditKind::File);
  EXPECT_EQ(groups[1].rows[2].kind, EditKind::List);
  EXPECT_EQ(groups[1].rows[3].kind, EditKind::List);
  EXPECT_TRUE(groups[1].rows[3].folders);
  EXPECT_FALSE(groups[1].rows[4].long_text);
}

// Choose writes the index into "a", and an index past the last choice (9) changes nothing. SetText
// writes both attributes. List entries stay comma-joined, so removing index 1 from "a,b,c" gives
// "a,c", and adding to an emptied list gives "e" with no leading comma.
TEST(PropertyForm, EditsWriteValueAndResultText) {
  XML3::XML doc = Parse(kForm);
  PropertyForm form(doc);
  PropertyRow& pick = form.groups()[0].rows[1];
  PropertyForm::Choose(pick, 1);
  EXPECT_EQ(Attr(*pick.field, "a"), "1");
  EXPECT_EQ(PropertyForm::ChosenIndex(pick), 1);
  EXPECT_EQ(PropertyForm::Value(pick), "two");
  PropertyForm::Choose(pick, 9);  // no such choice: unchanged
  EXPECT_EQ(PropertyForm::Value(pick), "two");

  PropertyRow& other = form.groups()[0].rows[2];
  PropertyForm::SetText(other, "typed");
  EXPECT_EQ(Attr(*other.field, "a"), "typed");
  EXPECT_EQ(Attr(*other.field, "ta"), "typed");

  PropertyRow& list = form.groups()[1].rows[2];
  PropertyForm::RemoveEntry(list, 1);
  EXPECT_EQ(PropertyForm::Value(list), "a,c");
  PropertyForm::AddEntry(list, "d");
  EXPECT_EQ(Attr(*list.field, "a"), "a,c,d");
  PropertyForm::RemoveEntry(list, 0), PropertyForm::RemoveEntry(list, 0), PropertyForm::RemoveEntry(list, 0);
  EXPECT_EQ(PropertyForm::Value(list), "");
  PropertyForm::AddEntry(list, "e");
  EXPECT_EQ(PropertyForm::Value(list), "e");
}

// Restore writes back every listed field, so the serialized document matches byte for byte what it
// was before the form opened. A root with no children gives no groups.
TEST(PropertyForm, RestorePutsBackEveryShownFieldAndEmptyRootsHaveNoGroups) {
  XML3::XML doc = Parse(kForm);
  const std::string before = doc.Serialize();
  PropertyForm form(doc);
  PropertyForm::SetText(form.groups()[0].rows[0], "changed");
  PropertyForm::Choose(form.groups()[0].rows[1], 1);
  form.Restore();
  EXPECT_EQ(doc.Serialize(), before);

  XML3::XML empty = Parse("<root/>");
  EXPECT_TRUE(PropertyForm(empty).groups().empty());
}

// ParsePort accepts a leading space and stops at the first non-digit, so " 12x" gives 12. It fails
// when no digit comes first. ParseIpv4 needs exactly four parts of 0 to 255, with no trailing dot
// or space.
TEST(OptionDocuments, ParsesPortsAndAddresses) {
  EXPECT_EQ(ParsePort("7000"), 7000u);
  EXPECT_EQ(ParsePort(" 12x"), 12u);
  EXPECT_FALSE(ParsePort("x12"));
  EXPECT_FALSE(ParsePort(""));
  EXPECT_TRUE(ParseIpv4("10.9.8.1"));
  for (const char* bad : {"10.9.8", "10.9.8.256", "10.9.8.1.", "a.b.c.d", "", "1.2.3.4 "})
    EXPECT_FALSE(ParseIpv4(bad)) << bad;
}

}  // namespace
}  // namespace cvpn::ui
