/*
 * Tests XmlDocument through its public interface only: entity and CDATA decoding of element text,
 * parse messages with their UTF-16 offsets, navigation with the parent, current element and
 * current child, attribute reading, building with AddElem and AddChildElem, and behaviour on very
 * deep nesting and long names. The helpers Outline and DataOf turn a document into strings that
 * are compared with expected ones. The parameterised suites pass each case's XML to CaseName to
 * name it and to PrintTo to show it on failure. The navigation fixture parses the same sample
 * document before every test, so each test starts from a fresh position.
 */
#include "config/xml_document.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace oru {
namespace {

// The element tree as seen through navigation alone: name=data(children).
std::string Outline(XmlDocument& doc) {
  // Walks the whole tree depth first without recursion. A hit on FindElem appends name=data( and
  // descends. A miss climbs back with OutOfElem, which makes the parent current, so the next
  // FindElem continues after it. Example: "<r><x/></r>" gives "r=(x=())".
  std::string out;
  doc.ResetPos();
  for (;;) {
    if (doc.FindElem()) {
      out += doc.GetTagName() + "=" + doc.GetData() + "(";
      // Cannot fail here because FindElem has just set a current element.
      doc.IntoElem();
      continue;
    }
    // Fails only at the document level, which ends the walk once the root's ")" has been written.
    if (!doc.OutOfElem()) break;
    out += ")";
  }
  return out;
}

// Uses EXPECT rather than ASSERT because the helper returns a value. When the parse or lookup
// fails, GetData finds no element and the comparison shows "".
std::string DataOf(const std::string& xml) {
  XmlDocument doc;
  EXPECT_TRUE(doc.SetDoc(xml)) << doc.GetResult();
  EXPECT_TRUE(doc.FindElem("a"));
  return doc.GetData();
}

TEST(XmlDocumentTest, EntitiesInText) {
  // "&foo" has no ';', so it stays literal, while the decimal and hexadecimal character references
  // both decode.
  EXPECT_EQ(DataOf("<a>&amp;&#65;&#x42;&foo</a>"), "&AB&foo");
}

struct TextCase {
  const char* xml;
  const char* data;
};

// Found by gtest through argument-dependent lookup, so a failing case shows its XML instead of the
// struct's raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.xml; }

class XmlTextTest : public ::testing::TestWithParam<TextCase> {};

// Each case parses its XML, finds the root "a" and compares its decoded text.
TEST_P(XmlTextTest, DecodesElementText) { EXPECT_EQ(DataOf(GetParam().xml), GetParam().data); }

// The cases cover known entities, references that stay literal (upper-case names, a missing ';',
// empty or non-hex digits, more than six digits, or values that are no character), overlong UTF-8
// sequences that each become "?", literal CDATA, and comments, processing instructions and child
// elements left out of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlTextTest,
    ::testing::Values(
        TextCase{"<a>&lt;&gt;&apos;&quot;</a>", "<>'\""},
        TextCase{"<a>&amp;lt;</a>", "&lt;"},  // decoded once only
        TextCase{"<a>&LT;&#X41;&#65&#;&#x;&#xG;</a>", "&LT;&#X41;&#65&#;&#x;&#xG;"},
        TextCase{"<a>&#x1F600;&#x10FFFF;&#233;</a>", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xC3\xA9"},
        TextCase{"<a>&#000065;&#0000065;</a>", "A&#0000065;"},  // six digits at most
        // No character: these stay as written instead of becoming NUL,
        // a lone surrogate or an out-of-range value.
        TextCase{"<a>&#0;&#x0;&#xD800;&#57343;&#x110000;</a>", "&#0;&#x0;&#xD800;&#57343;&#x110000;"},
        // An overlong "<" must not turn into markup or text "<".
        TextCase{"<a>\xC0\xBC" "b\xE0\x80\xBC</a>", "?b?"},
        TextCase{"<a>x<![CDATA[<b>&amp;]]>y</a>", "x<b>&amp;y"},
        TextCase{"<a>1<!-- <b> -->2<?pi <x> ?>3</a>", "123"},
        TextCase{"<a>1<b>inner</b>2<c/>3</a>", "123"},
        TextCase{"<a></a>", ""}),
    [](const ::testing::TestParamInfo<TextCase>& p) { return testing::CaseName(p.index, p.param.xml); });

struct ParseCase {
  const char* xml;
  const char* result;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.xml; }

class XmlParseTest : public ::testing::TestWithParam<ParseCase> {};

// An empty expected result means the case must be well formed, and any message means it must not
// be. IsWellFormed must agree with SetDoc's return value.
TEST_P(XmlParseTest, ReportsMessages) {
  XmlDocument doc;
  const bool well_formed = doc.SetDoc(std::string(GetParam().xml));
  EXPECT_EQ(doc.GetResult(), GetParam().result);
  EXPECT_EQ(well_formed, std::string(GetParam().result).empty());
  EXPECT_EQ(doc.IsWellFormed(), well_formed);
}

// Each offset points at the '<' of the construct concerned. Parsing goes on after an error, so
// several messages are joined by ", ". Open elements are reported as "not ended", and "No root
// element" follows when no element was parsed. The last case must parse cleanly despite "]>"
// inside a comment and ">" inside a quoted default in the DOCTYPE.
INSTANTIATE_TEST_SUITE_P(
    Messages, XmlParseTest,
    ::testing::Values(
        ParseCase{"", "Empty document"},
        ParseCase{"  \n", "No root element"},
        ParseCase{"<?xml version=\"1.0\"?><!-- only -->", "No root element"},
        ParseCase{"<a/><b/>", "Root element has sibling"},
        ParseCase{"<a></a>text<b></b><c/>", "Root element has sibling"},
        ParseCase{"</a>", "No start tag for end tag 'a' at offset 0, No root element"},
        ParseCase{"<a></a></b>", "No start tag for end tag 'b' at offset 7"},
        ParseCase{"<a><b></a>", "End tag 'a' at offset 6 does not match start tag 'b' at offset 3"},
        ParseCase{"<a>x</A>",
                  "End tag 'A' at offset 4 does not match start tag 'a' at offset 0, "
                  "Element 'a' at offset 0 not ended"},
        // Offsets count UTF-16 units: the emoji before the end tag is two.
        ParseCase{"<a>\xF0\x9F\x98\x80</b></a>",
                  "End tag 'b' at offset 5 does not match start tag 'a' at offset 0"},
        ParseCase{"<a><b>", "Element 'a' at offset 0 not ended, Element 'b' at offset 3 not ended"},
        ParseCase{"<a><1/></a>", "Incorrect Element tag at offset 3"},
        ParseCase{"<a b=1/>", "Incorrect Element tag at offset 0, No root element"},
        ParseCase{"<a><b x='1'y='2'/></a>", "Incorrect Element tag at offset 3"},
        // Scanning resumes at the "<", which then is a tag of its own.
        ParseCase{"<a><b x='<'/></a>",
                  "Incorrect Element tag at offset 3, Incorrect Element tag at offset 9"},
        ParseCase{"<a></ a>", "Incorrect Element end tag at offset 3, Element 'a' at offset 0 not ended"},
        ParseCase{"<a><!x></a>", "Incorrect Element tag at offset 3"},
        ParseCase{"<a><!-x--></a>", "Incorrect Comment at offset 3"},
        ParseCase{"<a><![CDAT[x]]></a>", "Incorrect CDATA Section at offset 3"},
        ParseCase{"<a><!DOCTYPE a></a>", "Incorrect Doctype at offset 3"},
        ParseCase{"<", "Element tag at offset 0 unterminated, No root element"},
        ParseCase{"<a b='1'", "Element tag at offset 0 unterminated, No root element"},
        ParseCase{"<a></a", "Element end tag at offset 3 unterminated, Element 'a' at offset 0 not ended"},
        ParseCase{"<a><![CDATA[x</a>",
                  "CDATA Section at offset 3 unterminated, Element 'a' at offset 0 not ended"},
        ParseCase{"<a><![CDA", "CDATA Section at offset 3 unterminated, Element 'a' at offset 0 not ended"},
        ParseCase{"<?xml version='1.0'", "Processing instruction at offset 0 unterminated, No root element"},
        ParseCase{"<a><!-- x</a>", "Comment at offset 3 unterminated, Element 'a' at offset 0 not ended"},
        ParseCase{"<!-", "Comment at offset 0 unterminated, No root element"},
        ParseCase{"<!DOCTYPE a [<!ENTITY x 'y'>", "Doctype at offset 0 unterminated, No root element"},
        ParseCase{"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<!DOCTYPE r [<!ELEMENT r ANY> <!-- ']> --> <!ATTLIST r a CDATA '>'>]>\n"
                  "<!-- c --><r a='1' b = \"2\" ><?pi x?><x/><y></y >&amp;</r>\n<!-- after -->",
                  ""}),
    [](const ::testing::TestParamInfo<ParseCase>& p) { return testing::CaseName(p.index, p.param.xml); });

// Two top-level elements fail the parse. The text is kept as given, but every lookup, read and
// AddElem then fails.
TEST(XmlDocumentTest, DocumentThatDidNotParseFindsNothing) {
  XmlDocument doc;
  EXPECT_FALSE(doc.SetDoc("<a><b>x</b></a><c/>"));
  EXPECT_FALSE(doc.FindElem("a"));
  EXPECT_FALSE(doc.FindElem());
  EXPECT_FALSE(doc.FindChildElem("b"));
  EXPECT_FALSE(doc.IntoElem());
  EXPECT_EQ(doc.GetData(), "");
  EXPECT_EQ(doc.GetAttrib("x"), "");
  EXPECT_FALSE(doc.AddElem("d"));
  EXPECT_EQ(doc.GetDoc(), u"<a><b>x</b></a><c/>");

  // A later good parse replaces the earlier messages.
  EXPECT_TRUE(doc.SetDoc("<a/>"));  // a later good parse clears the result
  EXPECT_EQ(doc.GetResult(), "");
  EXPECT_TRUE(doc.FindElem("a"));
}

// Url_Down appears twice with another element between them. One Dependent is commented out and
// must not be found, and the attributes use both quote styles.
constexpr const char* kProduct =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Product>\n"
    "  <Name>Quorvane</Name>\n"
    "  <Url_Down>https://a.example/1</Url_Down>\n"
    "  <Other/>\n"
    "  <Url_Down>https://a.example/2</Url_Down>\n"
    "  <Dependents>\n"
    "    <Dependent id=\"d1\"><Name>One</Name><Url>u1</Url></Dependent>\n"
    "    <!-- <Dependent id=\"ghost\"/> -->\n"
    "    <Dependent id='d2'><Name>Two</Name></Dependent>\n"
    "  </Dependents>\n"
    "  <Version>1.2.3</Version>\n"
    "</Product>\n";

class XmlNavigationTest : public ::testing::Test {
 protected:
  // ASSERT stops the test at once when the sample does not parse.
  void SetUp() override { ASSERT_TRUE(doc_.SetDoc(kProduct)) << doc_.GetResult(); }
  XmlDocument doc_;
};

TEST_F(XmlNavigationTest, FindElemFindsSuccessiveSiblings) {
  doc_.ResetPos();
  ASSERT_TRUE(doc_.FindElem("Product"));
  ASSERT_TRUE(doc_.IntoElem());
  ASSERT_TRUE(doc_.FindElem("Url_Down"));
  EXPECT_EQ(doc_.GetData(), "https://a.example/1");
  ASSERT_TRUE(doc_.FindElem("Url_Down"));
  EXPECT_EQ(doc_.GetData(), "https://a.example/2");
  EXPECT_FALSE(doc_.FindElem("Url_Down"));
  EXPECT_EQ(doc_.GetData(), "https://a.example/2");  // a miss keeps the position

  // Lookups run below the current position only: Name comes before it.
  EXPECT_FALSE(doc_.FindElem("Name"));
  // Back at the document level, only the root is a candidate.
  doc_.ResetPos();
  EXPECT_FALSE(doc_.FindElem("Url_Down"));  // not a top-level element
  EXPECT_FALSE(doc_.FindElem("product"));   // names are case-sensitive
  EXPECT_TRUE(doc_.FindElem(nullptr));      // any element
  EXPECT_EQ(doc_.GetTagName(), "Product");
}

// Mirrors the nested loop used by callers. OutOfElem leaves each Dependent as the current element,
// so the next FindElem continues after it, and Name is read before Url because lookups only move
// forward.
TEST_F(XmlNavigationTest, GroupPatternReadsChildrenAndContinuesAfterGroup) {
  doc_.ResetPos();
  ASSERT_TRUE(doc_.FindElem("Product"));
  ASSERT_TRUE(doc_.IntoElem());
  ASSERT_TRUE(doc_.FindElem("Dependents"));
  ASSERT_TRUE(doc_.IntoElem());
  std::vector<std::string> seen;
  while (doc_.FindElem("Dependent")) {
    std::string entry = doc_.GetAttrib("id") + ":";
    ASSERT_TRUE(doc_.IntoElem());
    if (doc_.FindElem("Name")) entry += doc_.GetData();
    if (doc_.FindElem("Url")) entry += "," + doc_.GetData();
    ASSERT_TRUE(doc_.OutOfElem());
    EXPECT_EQ(doc_.GetTagName(), "Dependent");
    seen.push_back(entry);
  }
  // d2 has no Url, so its entry has no comma. The commented-out Dependent is not counted.
  EXPECT_EQ(seen, (std::vector<std::string>{"d1:One,u1", "d2:Two"}));
  ASSERT_TRUE(doc_.OutOfElem());
  EXPECT_EQ(doc_.GetTagName(), "Dependents");
  ASSERT_TRUE(doc_.FindElem("Version"));
  EXPECT_EQ(doc_.GetData(), "1.2.3");
  ASSERT_TRUE(doc_.OutOfElem());
  EXPECT_EQ(doc_.GetTagName(), "Product");
  EXPECT_FALSE(doc_.OutOfElem());  // already at the document level
}

// Child lookups relative to the current element, plus how IntoElem hands the current child over as
// the current element.
TEST_F(XmlNavigationTest, ChildLookupsAndEdges) {
  doc_.ResetPos();
  EXPECT_FALSE(doc_.IntoElem());  // nothing current yet
  // With no current element, FindChildElem first makes the root current and then searches its
  // children.
  ASSERT_TRUE(doc_.FindChildElem("Version"));  // takes the root first
  EXPECT_EQ(doc_.GetTagName(), "Product");
  EXPECT_EQ(doc_.GetChildData(), "1.2.3");
  // Version is now the current child, and Name comes before it.
  EXPECT_FALSE(doc_.FindChildElem("Name"));  // before the current child

  // IntoElem makes the current child current, so the next FindElem moves on.
  doc_.ResetPos();
  ASSERT_TRUE(doc_.FindElem("Product"));
  ASSERT_TRUE(doc_.FindChildElem("Url_Down"));
  // Product becomes the parent and the first Url_Down, the current child, becomes the current
  // element.
  ASSERT_TRUE(doc_.IntoElem());
  EXPECT_EQ(doc_.GetData(), "https://a.example/1");
  ASSERT_TRUE(doc_.FindElem("Url_Down"));
  EXPECT_EQ(doc_.GetData(), "https://a.example/2");
}

// Covers both quote styles, spaces around '=', entity and character references in values, '>'
// inside a quoted value, an empty value, and "x" as a prefix of "xx", which must not match it.
TEST(XmlDocumentTest, Attributes) {
  XmlDocument doc;
  ASSERT_TRUE(doc.SetDoc("<a x=\"1\" xx='2' y = 'two &amp; &#x33;&lt;' z=\"it's\" q='say \"hi\"' "
                         "gt='>' e=''/>"))
      << doc.GetResult();
  ASSERT_TRUE(doc.FindElem("a"));
  EXPECT_EQ(doc.GetAttrib("x"), "1");
  EXPECT_EQ(doc.GetAttrib("xx"), "2");
  EXPECT_EQ(doc.GetAttrib("y"), "two & 3<");
  EXPECT_EQ(doc.GetAttrib("z"), "it's");
  EXPECT_EQ(doc.GetAttrib("q"), "say \"hi\"");
  EXPECT_EQ(doc.GetAttrib("gt"), ">");
  EXPECT_EQ(doc.GetAttrib("e"), "");
  // Attribute names are case-sensitive.
  EXPECT_EQ(doc.GetAttrib("X"), "");
  EXPECT_EQ(doc.GetAttrib("missing"), "");
  // All of them in order; an empty value is there, a missing one is not.
  using Attribs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(doc.GetAttribs(), (Attribs{{"x", "1"}, {"xx", "2"}, {"y", "two & 3<"}, {"z", "it's"},
                                       {"q", "say \"hi\""}, {"gt", ">"}, {"e", ""}}));
  // An empty-element tag has no text.
  EXPECT_EQ(doc.GetData(), "");
}

// The value holds every escaped character, backslashes and a four-byte UTF-8 sequence. AddElem on
// an empty document makes it the root, and both the same document and a fresh parse must decode it
// back unchanged.
TEST(XmlDocumentTest, AddElemValueWithMarkupCharactersRoundTrips) {
  const std::string value = "C:\\Program Files\\Q <&> \"x\" 'y' \xF0\x9F\x98\x80";
  XmlDocument doc;
  ASSERT_TRUE(doc.AddElem("Path", value));
  EXPECT_EQ(doc.GetDocUtf8(),
            "<Path>C:\\Program Files\\Q &lt;&amp;&gt; &quot;x&quot; &apos;y&apos; "
            "\xF0\x9F\x98\x80</Path>");
  EXPECT_EQ(doc.GetData(), value);
  XmlDocument reread;
  ASSERT_TRUE(reread.SetDoc(doc.GetDoc()));
  ASSERT_TRUE(reread.FindElem("Path"));
  EXPECT_EQ(reread.GetData(), value);
}

TEST(XmlDocumentTest, BuildsDocumentThatReparsesToSameTree) {
  XmlDocument doc;
  ASSERT_TRUE(doc.AddElem("ORU"));
  // The new root is the current element at the top level, so a sibling would be a second top-level
  // element.
  EXPECT_FALSE(doc.AddElem("Second"));  // one root only
  ASSERT_TRUE(doc.IntoElem());
  ASSERT_TRUE(doc.AddElem("Status", "1"));
  ASSERT_TRUE(doc.AddElem("Empty"));
  // Adding a child to the former empty-element tag expands <Empty/> into a start and an end tag.
  ASSERT_TRUE(doc.IntoElem());  // children go into the former <Empty/>
  ASSERT_TRUE(doc.AddElem("Inner", "v"));
  // Empty becomes the current element again, so Last goes after it.
  ASSERT_TRUE(doc.OutOfElem());
  ASSERT_TRUE(doc.AddElem("Last", "l"));
  EXPECT_EQ(doc.GetDocUtf8(),
            "<ORU><Status>1</Status><Empty><Inner>v</Inner></Empty><Last>l</Last></ORU>");

  // Insert in the middle: after the current element, and as a child after
  // the current child.
  doc.ResetPos();
  ASSERT_TRUE(doc.FindElem("ORU"));
  ASSERT_TRUE(doc.FindChildElem("Status"));
  // Inserted after the current child Status, it becomes the current child.
  ASSERT_TRUE(doc.AddChildElem("AfterStatus", "a"));
  EXPECT_EQ(doc.GetChildData(), "a");
  // ORU becomes the parent and AfterStatus the current element, so FindElem moves on to Empty.
  ASSERT_TRUE(doc.IntoElem());
  ASSERT_TRUE(doc.FindElem("Empty"));
  // Empty has no current child, so the new child goes after its last child, Inner.
  ASSERT_TRUE(doc.AddChildElem("Inner2", "w"));  // appended after the last child
  ASSERT_TRUE(doc.AddElem("AfterEmpty"));
  // AfterEmpty is now the current element, so its <AfterEmpty/> tag is expanded to take a child.
  ASSERT_TRUE(doc.AddChildElem("Deep", "d"));  // expands <AfterEmpty/>

  // The tree seen through navigation must match the built text and also a fresh parse of that
  // text.
  const std::string expected = "ORU=(Status=1()AfterStatus=a()Empty=(Inner=v()Inner2=w())"
                               "AfterEmpty=(Deep=d())Last=l())";
  EXPECT_EQ(Outline(doc), expected);
  XmlDocument reread;
  ASSERT_TRUE(reread.SetDoc(doc.GetDoc())) << reread.GetResult();
  EXPECT_EQ(Outline(reread), expected);
}

TEST(XmlDocumentTest, BuildsOnEmptyOrElementlessDocumentsOnly) {
  XmlDocument doc;
  // A declaration alone gives "No root element". That document can still be built on, and the new
  // element is appended after the existing text.
  EXPECT_FALSE(doc.SetDoc("<?xml version=\"1.0\"?>\n"));
  ASSERT_TRUE(doc.AddElem("r", "x"));
  EXPECT_EQ(doc.GetDocUtf8(), "<?xml version=\"1.0\"?>\n<r>x</r>");
  EXPECT_TRUE(doc.IsWellFormed());

  EXPECT_FALSE(doc.SetDoc(""));
  EXPECT_TRUE(doc.AddElem("r"));

  // An unterminated comment is a markup error, and AddElem refuses it.
  EXPECT_FALSE(doc.SetDoc("<!-- cut"));  // a markup error is not built on
  EXPECT_FALSE(doc.AddElem("r"));

  ASSERT_TRUE(doc.SetDoc("<r/>"));
  EXPECT_FALSE(doc.AddChildElem("c"));  // no current element
  ASSERT_TRUE(doc.FindElem("r"));
  // An empty name, a leading digit, a space, markup characters and invalid UTF-8 are each refused,
  // leaving "<r/>" unchanged.
  for (const char* bad : {"", "1a", "a b", "a<b", "a/", "a&b", "\xC0\x80"}) {
    EXPECT_FALSE(doc.AddChildElem(bad, "v")) << bad;
  }
  EXPECT_EQ(doc.GetDoc(), u"<r/>");
}

TEST(XmlDocumentTest, Utf16InputKeepsOffsetsAndSurvivesLoneSurrogates) {
  XmlDocument doc;
  // Lone surrogates in a tag name, an attribute value and the text still parse, and each becomes
  // "?" in the UTF-8 results.
  ASSERT_TRUE(doc.SetDoc(std::u16string(u"<a\xD800 v='\xDC00'>\xDC00</a\xD800>")));
  ASSERT_TRUE(doc.FindElem());
  EXPECT_EQ(doc.GetTagName(), "a?");
  EXPECT_EQ(doc.GetData(), "?");
  EXPECT_EQ(doc.GetAttrib("v"), "?");
}

TEST(XmlDocumentTest, HostileNestingNeitherRecursesNorFloods) {
  // Parsing and navigating 200000 nested elements must not recurse.
  constexpr int kDepth = 200000;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "<a>";
  deep += "x";
  for (int i = 0; i < kDepth; ++i) deep += "</a>";
  XmlDocument doc;
  ASSERT_TRUE(doc.SetDoc(deep));
  int depth = 0;
  while (doc.FindElem("a") && doc.IntoElem()) ++depth;
  EXPECT_EQ(depth, kDepth);
  ASSERT_TRUE(doc.OutOfElem());
  EXPECT_EQ(doc.GetData(), "x");

  // Unclosed depth: the messages stop at 100 instead of one per element.
  EXPECT_FALSE(doc.SetDoc(deep.substr(0, 3 * kDepth)));
  const std::string& result = doc.GetResult();
  size_t separators = 0;
  for (size_t at = result.find(", "); at != std::string::npos; at = result.find(", ", at + 2)) {
    ++separators;
  }
  EXPECT_EQ(separators, 99u);
  EXPECT_TRUE(result.starts_with("Element 'a' at offset 0 not ended, Element 'a' at offset 3"));
}

TEST(XmlDocumentTest, LongNamesAreShortenedInMessages) {
  const std::string name(150, 'n');
  XmlDocument doc;
  // The unclosed 150-character name is cut in the message to its first 100 characters plus "...".
  EXPECT_FALSE(doc.SetDoc("<" + name + ">"));
  EXPECT_EQ(doc.GetResult(), "Element '" + name.substr(0, 100) + "...' at offset 0 not ended");
}

}  // namespace
}  // namespace oru
