// The element API: children by name and index, copies, attributes, set from text.
#include <gtest/gtest.h>

#include <functional>

#include "xml/xml.h"

namespace {

using XML3::XML_ERROR;
using XML3::XMLElement;
using XML3::XMLException;

XML_ERROR ThrownCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const XMLException& e) {
    return e.code();
  }
  return XML_ERROR::OK;
}

TEST(XmlElement, MissingChildByIndexOrFirstChildThrowsNoChild) {
  XMLElement e;
  EXPECT_EQ(e.GetElementName(), "e");
  EXPECT_EQ(ThrownCode([&] { e.GetChild(std::string_view()); }), XML_ERROR::NO_CHILD);
  EXPECT_EQ(ThrownCode([&] { e[0]; }), XML_ERROR::NO_CHILD);
  e.AddElement("a");
  EXPECT_EQ(e.GetChild(std::string_view())->GetElementName(), "a");
  EXPECT_EQ(ThrownCode([&] { e.GetChild(1); }), XML_ERROR::NO_CHILD);
  EXPECT_EQ(static_cast<int>(XML_ERROR::NO_CHILD), -4);
}

TEST(XmlElement, ChildByNameFindsTheFirstOrAppendsOne) {
  XMLElement e;
  auto first = e.AddElement("<x k=\"1\"/>");
  e.AddElement("<x k=\"2\"/>");
  EXPECT_EQ(e.GetChild("x"), first);
  auto made = e.GetChild("X");  // names compare case-sensitively
  EXPECT_EQ(e.GetChildrenNum(), 3u);
  EXPECT_EQ(e.GetChildren().back(), made);
  EXPECT_EQ(made->GetParentSerial(), e.GetSerial());
  EXPECT_EQ(&e["server"]["port"], e.GetChild("server")->GetChild("port").get());
}

TEST(XmlElement, AddElementCopiesTheElementAndSharesItsChildren) {
  XMLElement parent;
  XMLElement proto("<peer c=\"x\"><inner/></peer>");
  auto child = parent.AddElement(proto);
  EXPECT_NE(child->GetSerial(), proto.GetSerial());
  EXPECT_GT(child->GetSerial(), proto.GetSerial());  // serials only grow
  EXPECT_EQ(child->GetParentSerial(), parent.GetSerial());
  proto.vv("c").SetValue("changed");  // attributes are the copy's own
  EXPECT_EQ(child->vv("c").GetValue(), "x");
  EXPECT_EQ(child->GetChildren()[0], proto.GetChildren()[0]);  // children are shared
  // A handle copied out of the tree stays valid after the tree lets go of it.
  auto inner = child->GetChildren()[0];
  parent.RemoveAllElements();
  proto.RemoveAllElements();
  EXPECT_EQ(inner->GetElementName(), "inner");

  // Moved in, an element keeps the attributes a caller still holds a handle to.
  XMLElement moved("<m />");
  auto held = moved.GetVariable("k", true);
  moved.vv("other");
  auto in_tree = parent.AddElement(std::move(moved));
  held->SetValue("late");
  EXPECT_EQ(in_tree->vv("k").GetValue(), "late");
}

TEST(XmlElement, AddingAnAncestorCopiesInsteadOfMakingACycle) {
  XMLElement a("<a><b/></a>");
  auto b = a.GetChild("b");
  b->AddElement(a);  // the copy of a would share b, which would then contain itself
  EXPECT_EQ(a.Serialize(), "<a>\r\n\t<b>\r\n\t\t<a>\r\n\t\t\t<b />\r\n\t\t</a>\r\n\t</b>\r\n</a>\r\n");
}

TEST(XmlElement, AttributesByNameWithAndWithoutCreate) {
  XMLElement e;
  EXPECT_EQ(e.GetVariable("a"), nullptr);
  auto a = e.GetVariable("a", true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetValue(), "");
  e.GetVariable("b", true)->SetValue("2");
  EXPECT_EQ(e.GetVariable("a", true), a);
  EXPECT_EQ(e.GetVariables().size(), 2u);
  EXPECT_EQ(e.GetVariables()[1]->GetName(), "b");
  EXPECT_TRUE(e.RemoveVariable("a"));
  EXPECT_EQ(e.GetVariable("A"), nullptr);
}

// Parsed attributes share storage with their neighbours; handles and changes must not notice.
TEST(XmlElement, ParsedAttributesKeepTheirHandlesThroughChanges) {
  XMLElement e("<a x=\"1\" y=\"2\"/>");
  auto x = e.GetVariable("x");
  XMLElement copy = e;
  e.AddVariable("z", "3");
  x->SetValue("9");
  EXPECT_TRUE(e.RemoveVariable("y"));
  EXPECT_EQ(e.Serialize(), "<a x=\"9\" z=\"3\"/>\r\n");
  EXPECT_EQ(copy.Serialize(), "<a x=\"1\" y=\"2\"/>\r\n");  // a copy has attributes of its own
  e.Clear();
  EXPECT_EQ(x->GetValue(), "9");  // still valid after the element let go of it
  EXPECT_EQ(copy.GetVariable(size_t{1})->GetName(), "y");
  EXPECT_EQ(copy.GetVariable(size_t{2}), nullptr);
}

TEST(XmlElement, CopyAssignmentTakesNameAttributesChildrenAndItems) {
  XMLElement parsed("<a x=\"1\" y=\"2\">t<c/></a>");
  XMLElement built("b");
  built.vv("k").SetValue("v");
  for (const XMLElement* source : {&parsed, &built}) {
    XMLElement target("<old z=\"9\"/>");
    const auto serial = target.GetSerial();
    target = *source;
    EXPECT_EQ(target.Serialize(), source->Serialize());
    EXPECT_EQ(target.GetSerial(), serial);
    target.vv(source->GetVariableRef(0).GetName()).SetValue("changed");  // its own attributes
    EXPECT_NE(target.Serialize(), source->Serialize());
  }
}

TEST(XmlElement, IntegerAttributes) {
  XML3::XMLVariable v("n");
  v.SetValueInt(-12);
  EXPECT_EQ(v.GetValue(), "-12");
  v.SetValueUInt(4294967295u);
  EXPECT_EQ(v.GetValue(), "4294967295");
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"7654", 7654},
               {" -3", -3},
               {"0x1F", 31},
               {"010", 8},
               {"12abc", 12},
               {"abc", 99},
               {"", 99},
               {"+5", 5},
               {"0xZ", 0},
               {"4294967295", -1},
               // beyond 64 bits the number saturates, then keeps its low 32 bits
               {"99999999999999999999", -1},
               {"-99999999999999999999", 0}};
  for (const auto& c : cases) {
    v.SetValue(c.text);
    EXPECT_EQ(v.GetValueInt(99), c.value) << c.text;
  }
}

TEST(XmlElement, SetFromText) {
  XMLElement e("peers");
  EXPECT_EQ(e.GetElementName(), "peers");
  EXPECT_EQ(e.SetFromText("<peer a=\"1\"><x/></peer>"), XML_ERROR::OK);
  EXPECT_EQ(e.GetElementName(), "peer");
  EXPECT_EQ(e.vv("a").GetValue(), "1");
  EXPECT_EQ(e[0].GetParentSerial(), e.GetSerial());
  e.AddContent("t");
  EXPECT_EQ(e.SetFromText(nullptr), XML_ERROR::OK);
  EXPECT_EQ(e.Serialize(), "<peer />\r\n");
  EXPECT_EQ(e.SetFromText("<broken"), XML_ERROR::UNTERMINATED);
}

TEST(XmlElement, DeepTreesBuiltInCodeAreDestroyedWithoutRecursion) {
  auto root = std::make_shared<XMLElement>();
  XMLElement* cur = root.get();
  for (int i = 0; i < 1000000; ++i) cur = cur->AddElement("d").get();
  root.reset();  // a recursive destructor chain would overflow the stack here
}

}  // namespace
