// x-ini trees: the tree itself, its file form and the settings-file reader
// and writer.

#include "ZrTestEnv.h"

#include <ZrFileStream.h>
#include <ZrXIniFile.h>
#include <ZrXIniTree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace std::string_literals;
using var_a_legacy::make_var_a;
using TItem = TZrXIniTree::TItem;

namespace {

// Fixture for the x-ini tree tests. Every file lives under the test's temporary home.
class XIniTreeTest : public ZrTempHomeTest {
protected:
    std::string FilePath(const std::string& name = "tree.xml") const { return Home() + "/" + name; }

    static void WriteTree(const TZrXIniTree& tree, const std::string& path)
    {
        // Close is checked as well, so a write error that shows up only when closing also fails
        // the test.
        TZrFileStream stream(path, ZrFileModeWrite, ZrFileShareAll);
        ASSERT_TRUE(WriteZrXIniTree(stream, &tree));
        ASSERT_TRUE(stream.Close());
    }

    static TZrXIniTreeHandle ReadTree(const std::string& path)
    {
        TZrFileStream stream(path, ZrFileModeRead, ZrFileShareAll);
        // Throws std::runtime_error when the file is refused. ReadError relies on this.
        return ReadZrXIniTree(stream);
    }

    // The text of the runtime_error that reading `bytes` from a file gives,
    // or "" when the file is accepted.
    std::string ReadError(const std::string& bytes)
    {
        // Always the same file, overwritten on each call. Only std::runtime_error is caught, so
        // any other exception type reaches the test.
        ZrWriteFile(FilePath("bad.xml"), bytes);
        try {
            ReadTree(FilePath("bad.xml"));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

// Every kind of entry, and the texts that are hard to keep: control
// characters, blanks at the ends, NUL bytes, bytes that are not UTF-8 and
// XML's own special characters, in names as well as values.
TZrXIniTreeHandle MakeAwkwardTree()
{
    // Each text is used twice: as the value of a string entry and as the name of a bool entry.
    // This tests awkward bytes in names as well as in values. The repeated names "int", "uint" and
    // "double" show that one section can hold several entries with the same name, in order.
    auto tree = make_var_a<TZrXIniTree>();
    const std::vector<std::string> texts = {
        "",
        "plain",
        "Grüße, 日本語, 🎉",
        "\x01\x08\x0b\x1f\x7f",
        "\t\r\n",
        "a\r\nb\rc\n",
        "  leading and trailing  ",
        " ",
        "a\0b"s,
        "\0"s,
        "\xff\xfe",
        "cut \xc3",
        "\xc0\xaf overlong",
        "\xed\xa0\x80 surrogate",
        "<tag attr=\"x\" other='y'> & ]]> &amp; &#0; &#x41;",
    };
    TItem* texts_section = tree->AddSection(nullptr, "texts");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        tree->AddString(texts_section, "value " + std::to_string(i), texts[i]);
        // The bools alternate, so entries whose names look alike still differ in value.
        tree->AddBool(texts_section, texts[i], i % 2 == 0);
    }

    TItem* numbers = tree->AddSection(nullptr, "numbers");
    tree->AddBool(numbers, "yes", true);
    tree->AddBool(numbers, "no", false);
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()})
        tree->AddInt(numbers, "int", value);
    for (std::uint64_t value : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()})
        tree->AddUInt(numbers, "uint", value);
    // Includes the double values a text form loses most easily: negative zero, subnormals, the
    // largest value, both infinities and NaN.
    for (double value : {0.1, -0.0, 1.0 / 3, 1e300, -2.5e-300, std::numeric_limits<double>::denorm_min(),
                         std::numeric_limits<double>::max(), HUGE_VAL, -HUGE_VAL, std::nan("")})
        tree->AddDouble(numbers, "double", value);

    // Nested and empty sections, and a name used by a section and an entry.
    TItem* outer = tree->AddSection(nullptr, "outer");
    TItem* inner = tree->AddSection(outer, "inner");
    tree->AddSection(inner, "empty");
    tree->AddString(inner, "deep", "value");
    tree->AddString(outer, "inner", "an entry named like the section");
    // A top-level section with an empty name.
    tree->AddSection(nullptr, "");
    return tree;
}

// The tree must survive both a file round trip and an in-memory format-and-parse unchanged,
// including the item count.
TEST_F(XIniTreeTest, FileRoundTripKeepsEveryNameTypeAndByte)
{
    const TZrXIniTreeHandle tree = MakeAwkwardTree();
    WriteTree(*tree, FilePath());
    const TZrXIniTreeHandle back = ReadTree(FilePath());
    EXPECT_TRUE(*back == *tree);
    EXPECT_EQ(back->Count(), tree->Count());
    EXPECT_TRUE(*ZrParseXIniTree(ZrFormatXIniTree(*tree), "memory") == *tree);

    // Text that fits an attribute stays readable; only the rest is hex.
    const std::string file = ZrReadFile(FilePath());
    // rfind(…, 0) == 0 is a starts-with test. The file opens with the XML declaration and a
    // version-1 root, and nests with two spaces per level.
    EXPECT_EQ(
        file.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xini version=\"1\">\n  <section name=\"texts\">\n"
                   "    <entry name=\"value 0\" type=\"string\" value=\"\"",
                   0),
        0u)
        << file.substr(0, 200);
    EXPECT_NE(file.find("value=\"Grüße, 日本語, 🎉\""), std::string::npos);
    // A value with a NUL byte is kept as hex, two digits per byte: "a\0b" becomes 61 00 62.
    EXPECT_NE(file.find("value-hex=\"610062\""), std::string::npos);
    // A name that is not UTF-8 goes into name-hex instead of name.
    EXPECT_NE(file.find("name-hex=\"fffe\""), std::string::npos);

    TZrFileStream refusing(FilePath(), ZrFileModeRead, ZrFileShareAll);
    // Writing to a stream opened for reading returns false; it does not throw.
    EXPECT_FALSE(WriteZrXIniTree(refusing, tree));
}

TEST_F(XIniTreeTest, EqualityNoticesEveryDifference)
{
    struct TCase {
        const char* label;
        std::function<void(TZrXIniTree&)> build_a;
        std::function<void(TZrXIniTree&)> build_b;
        bool equal;
    };
    const std::vector<TCase> cases = {
        {"empty trees", [](TZrXIniTree&) {}, [](TZrXIniTree&) {}, true},
        {"NaN equals NaN", [](TZrXIniTree& t) { t.AddDouble(nullptr, "d", std::nan("")); },
         [](TZrXIniTree& t) { t.AddDouble(nullptr, "d", std::nan("")); }, true},
        {"name", [](TZrXIniTree& t) { t.AddInt(nullptr, "a", 1); }, [](TZrXIniTree& t) { t.AddInt(nullptr, "b", 1); },
         false},
        {"type", [](TZrXIniTree& t) { t.AddInt(nullptr, "a", 1); }, [](TZrXIniTree& t) { t.AddUInt(nullptr, "a", 1); },
         false},
        {"value", [](TZrXIniTree& t) { t.AddString(nullptr, "a", "x"); },
         [](TZrXIniTree& t) { t.AddString(nullptr, "a", "y"); }, false},
        {"signed zero", [](TZrXIniTree& t) { t.AddDouble(nullptr, "a", 0.0); },
         [](TZrXIniTree& t) { t.AddDouble(nullptr, "a", -0.0); }, false},
        {"order",
         [](TZrXIniTree& t) {
             t.AddBool(nullptr, "a", true);
             t.AddBool(nullptr, "b", true);
         },
         [](TZrXIniTree& t) {
             t.AddBool(nullptr, "b", true);
             t.AddBool(nullptr, "a", true);
         },
         false},
        {"same count, other shape",
         [](TZrXIniTree& t) {
             t.AddSection(nullptr, "s");
             t.AddBool(nullptr, "a", true);
         },
         [](TZrXIniTree& t) { t.AddBool(t.AddSection(nullptr, "s"), "a", true); }, false},
        {"one more item", [](TZrXIniTree& t) { t.AddSection(t.AddSection(nullptr, "s"), "t"); },
         [](TZrXIniTree& t) { t.AddSection(nullptr, "s"); }, false},
    };
    for (const TCase& c : cases) {
        TZrXIniTree a;
        TZrXIniTree b;
        c.build_a(a);
        c.build_b(b);
        EXPECT_EQ(a == b, c.equal) << c.label;
        EXPECT_EQ(b == a, c.equal) << c.label;
    }
}

// CreateCopy gives an independent tree with its own single owner. Changes to the original after
// copying do not reach the copy, and the copy stays whole after the original is destroyed.
TEST_F(XIniTreeTest, CopyIsDeepAndOutlivesTheOriginal)
{
    TZrXIniTreeHandle original = MakeAwkwardTree();
    const TZrXIniTreeHandle snapshot = original->CreateCopy();
    const TZrXIniTreeHandle copy = original->CreateCopy();
    ASSERT_TRUE(*copy == *original);
    EXPECT_EQ(copy.use_count(), 1);

    TItem* outer = original->Find(nullptr, "outer");
    original->SetString(original->Find(original->Find(outer, "inner"), "deep"), "changed");
    original->AddInt(outer, "added", 1);
    original->Remove(original->Find(nullptr, "numbers"));
    EXPECT_FALSE(*copy == *original);
    EXPECT_TRUE(*copy == *snapshot);

    original.reset();
    EXPECT_TRUE(*copy == *snapshot);
    EXPECT_EQ(copy->Find(copy->Find(copy->Find(nullptr, "outer"), "inner"), "deep")->AsString(), "value");
}

// Count() does not include the root: the five items here are s, sub, i, empty and e.
TEST_F(XIniTreeTest, EditingKeepsTheTreeConsistent)
{
    TZrXIniTree tree;
    TItem* root = tree.Root();
    TItem* section = tree.AddSection(nullptr, "s");
    TItem* sub = tree.AddSection(section, "sub");
    tree.AddInt(sub, "i", 1);
    TItem* empty = tree.AddSection(section, "empty");
    TItem* entry = tree.AddString(nullptr, "e", "text");
    ASSERT_EQ(tree.Count(), 5u);

    // Setting a value on the root or on null, giving a section with children a value, and adding
    // children under an entry all throw std::logic_error.
    EXPECT_THROW(tree.SetInt(root, 1), std::logic_error);
    EXPECT_THROW(tree.SetInt(nullptr, 1), std::logic_error);
    EXPECT_THROW(tree.SetString(section, "x"), std::logic_error);
    EXPECT_THROW(tree.AddInt(entry, "child", 1), std::logic_error);
    // An empty section can take a value and becomes an entry of that type.
    tree.SetUInt(empty, 7);
    EXPECT_EQ(empty->AsUInt(), 7u);
    // Set changes the entry's type. A former string now holds a bool, so AsString refuses it with
    // std::runtime_error.
    tree.SetBool(entry, true);
    EXPECT_TRUE(entry->AsBool());
    EXPECT_EQ(entry->ValueText(), "true");
    EXPECT_THROW(entry->AsString(), std::runtime_error);

    // Removing a section also removes its contents. Here sub and its entry i go, which takes the
    // count from 5 to 3.
    tree.Remove(sub);
    EXPECT_EQ(tree.Count(), 3u);
    EXPECT_EQ(tree.Find(section, "sub"), nullptr);
    tree.Remove(entry); // the last item: the next append must still link
    // Removing e again, or removing the root, changes nothing: the count stays at 2 (s and empty).
    tree.Remove(entry);
    tree.Remove(root);
    EXPECT_EQ(tree.Count(), 2u);
    TItem* appended = tree.AddDouble(nullptr, "d", 0.5);
    // e was the last top-level item. After it is removed, the new item must come straight after s.
    EXPECT_EQ(section->Next(), appended);
    EXPECT_EQ(appended->ValueText(), "0.5");

    // The tree writer creates missing entries as empty text.
    TZrXIniTreeHandle handle = make_var_a<TZrXIniTree>();
    TZrXIniTreeWriter writer(handle);
    // FindCreateFE adds a missing entry as an empty string. A second call finds that same item
    // instead of adding another.
    TItem* created = writer.FindCreateFE("n", nullptr);
    EXPECT_EQ(created->AsString(), "");
    EXPECT_EQ(writer.FindCreateFE("n", nullptr), created);
    // Writing a std::uint16_t stores an unsigned entry.
    EXPECT_TRUE(writer.Write(created, std::uint16_t{9}));
    EXPECT_EQ(created->AsUInt(), 9u);
    TItem* parent = handle->AddSection(nullptr, "p");
    handle->AddInt(parent, "x", 1);
    // Writing a value into a section that has children fails with false, not an exception.
    EXPECT_FALSE(writer.Write(parent, 1));
    // A writer built on an empty handle throws as soon as it is used.
    EXPECT_THROW(TZrXIniTreeWriter{TZrXIniTreeHandle{}}.FindCreateFE("n", nullptr), std::runtime_error);
    try {
        writer.throw_not_found_w("key");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot write the entry 'key'");
    }
}

// Read<T> converts only between signed and unsigned integer types, and only when the value fits:
// 300 fits int16 but not int8. Strings, bools and doubles must match exactly, except that a double
// may be read as float.
TEST_F(XIniTreeTest, ReadConvertsOnlyBetweenIntegerKindsAndOnlyWhatFits)
{
    TZrXIniTree tree;
    const TItem& small = *tree.AddInt(nullptr, "small", 300);
    const TItem& negative = *tree.AddInt(nullptr, "negative", -1);
    const TItem& big = *tree.AddUInt(nullptr, "big", std::uint64_t{1} << 63);
    const TItem& text = *tree.AddString(nullptr, "text", "12");
    const TItem& flag = *tree.AddBool(nullptr, "flag", true);
    const TItem& real = *tree.AddDouble(nullptr, "real", 2.5);
    const TItem& section = *tree.AddSection(nullptr, "section");
    using ZrXIniValue::Read;

    EXPECT_EQ(Read<std::int16_t>(small), 300);
    EXPECT_EQ(Read<std::uint64_t>(small), 300u);
    EXPECT_EQ(Read<std::int64_t>(negative), -1);
    EXPECT_EQ(Read<std::uint64_t>(big), std::uint64_t{1} << 63);
    EXPECT_EQ(Read<std::string>(text), "12");
    EXPECT_TRUE(Read<bool>(flag));
    EXPECT_EQ(Read<float>(real), 2.5f);

    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"int8 from 300", [&] { Read<std::int8_t>(small); }},
        {"uint8 from 300", [&] { Read<std::uint8_t>(small); }},
        {"unsigned from -1", [&] { Read<unsigned>(negative); }},
        {"int64 from 2^63", [&] { Read<std::int64_t>(big); }},
        {"int from text", [&] { Read<int>(text); }},
        {"bool from int", [&] { Read<bool>(small); }},
        {"int from bool", [&] { Read<int>(flag); }},
        {"int from double", [&] { Read<int>(real); }},
        {"double from int", [&] { Read<double>(small); }},
        {"text from section", [&] { Read<std::string>(section); }},
    };
    for (const auto& [label, read] : refused) {
        try {
            read();
            ADD_FAILURE() << label << ": accepted";
        } catch (const std::runtime_error& e) {
            // Every refusal is a std::runtime_error, and its message contains a quote character.
            EXPECT_NE(std::string(e.what()).find('\''), std::string::npos) << label << ": " << e.what();
        }
    }
}

TEST_F(XIniTreeTest, ReaderRefusesBadFilesNamingFileAndProblem)
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xini version=\"1\">\n";
    const auto doc = [&](const std::string& body) { return head + body + "\n</xini>\n"; };
    const auto entry = [&](const std::string& type, const std::string& value) {
        return doc("  <entry name=\"e\" type=\"" + type + "\" value=\"" + value + "\"/>");
    };
    struct TCase {
        std::string bytes;
        std::string reason; // part of the message
    };
    // The "<ini>" case starts with a byte-order mark. The mark is skipped, and the element after
    // it is what gets refused.
    const std::vector<TCase> cases = {
        {"", "empty"},
        {"   \n", "no root element"},
        {doc("  <section name=\"a\">"), "line 4: malformed XML"},
        {"<!DOCTYPE xini [<!ENTITY e \"boom\">]>\n<xini version=\"1\"/>", "DOCTYPE"},
        {"<!DOCTYPE xini SYSTEM \"x.dtd\">\n<xini version=\"1\"/>", "DOCTYPE"},
        {"<!ENTITY e \"boom\">\n<xini version=\"1\"/>", "malformed XML"},
        {doc("  <entry name=\"\xff\" type=\"string\" value=\"\"/>"), "line 3: the file is not valid UTF-8"},
        {doc("  <entry name=\"\xed\xa0\x80\" type=\"string\" value=\"\"/>"), "not valid UTF-8"},
        {doc("  <entry name=\"a\0b\" type=\"string\" value=\"\"/>"s), "line 3: NUL byte"},
        {"\xEF\xBB\xBF<ini version=\"1\"/>", "<ini>, not <xini>"},
        {"<xini version=\"1\"/><xini version=\"1\"/>", "more than one root"},
        {"<xini/>", "no 'version'"},
        {"<xini version=\"2\"/>", "unsupported version"},
        {"<xini version=\"1\" extra=\"\"/>", "unexpected attribute 'extra'"},
        {doc("  <group name=\"a\"/>"), "line 3: unknown element <group>"},
        {doc("  stray text"), "text content"},
        {doc("  <![CDATA[stray]]>"), "text content"},
        {"<xini version=\"1\"/>x", "text outside the root element"},
        {doc("  <section/>"), "no 'name'"},
        {doc("  <entry name=\"e\" value=\"1\"/>"), "no 'type'"},
        {doc("  <entry name=\"e\" type=\"int\"/>"), "no 'value'"},
        {doc("  <entry name=\"e\" name-hex=\"65\" type=\"int\" value=\"1\"/>"), "duplicates"},
        {doc("  <section name=\"a\" type=\"int\"/>"), "unexpected attribute 'type'"},
        {doc("  <entry name=\"e\" type=\"int\" value=\"1\"><entry name=\"f\" type=\"int\" value=\"1\"/></entry>"),
         "cannot hold <entry>"},
        {entry("float", "1"), "unknown entry type 'float'"},
        {entry("uint", "-1"), "not a valid uint"},
        {entry("uint", "99999999999999999999"), "not a valid uint"},
        {entry("int", "9223372036854775808"), "not a valid int"},
        {entry("int", "abc"), "not a valid int"},
        {entry("int", " 1"), "not a valid int"},
        {entry("int", ""), "not a valid int"},
        {entry("double", "1e999"), "not a valid double"},
        {entry("double", "0x10"), "not a valid double"},
        {entry("bool", "yes"), "not a valid bool"},
        // Line breaks in values and tags must not shift the line number.
        {doc("  <entry name=\"a\" type=\"string\" value=\"1&#10;2&#10;3\"/>\n  <entry\nname=\"e\" type=\"bool\" "
             "value=\"yes\"/>"),
         "line 5: value 'yes' is not a valid bool"},
        {doc("  <entry name=\"e\" type=\"int\" value-hex=\"31\"/>"), "keeps its value in 'value'"},
        {doc("  <entry name-hex=\"abc\" type=\"int\" value=\"1\"/>"), "hex digits"},
        {doc("  <entry name-hex=\"zz\" type=\"int\" value=\"1\"/>"), "hex digit"},
        {entry("string", "a&#0;b"), "names no character"},
        {entry("string", "&#xD800;"), "names no character"},
        {entry("string", "&#1114112;"), "names no character"},
    };
    // The file's bytes and the full message are printed on failure so the failing case can be
    // found.
    for (const TCase& c : cases) {
        const std::string error = ReadError(c.bytes);
        EXPECT_EQ(error.rfind(FilePath("bad.xml") + ": ", 0), 0u) << c.bytes << "\n-> " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.bytes << "\n-> " << error;
    }
}

// Cutting the writer's output anywhere before the end of "</xini>" must give a path-prefixed
// error, never a tree. Cutting right after it, or not cutting, must be accepted.
TEST_F(XIniTreeTest, ReaderRefusesEveryTruncationBeforeTheRootEnds)
{
    TZrXIniTree tree;
    TItem* section = tree.AddSection(nullptr, "Grüße");
    tree.AddString(section, "text", "a\tb €");
    tree.AddUInt(nullptr, "n", 42);
    // With the byte-order mark and without: the plain form the writer gives
    // takes a quicker road through the reader than other documents.
    for (const std::string bom : {"\xEF\xBB\xBF", ""}) {
        const std::string full = bom + ZrFormatXIniTree(tree);
        // rfind finds the last "</xini>", and the 7 characters of that tag are added to get the
        // first position after the root.
        const std::size_t root_end = full.rfind("</xini>") + 7;
        ASSERT_EQ(ReadError(full), "");
        ASSERT_EQ(ReadError(full.substr(0, root_end)), "");
        for (std::size_t length = 0; length < root_end; ++length) {
            const std::string error = ReadError(full.substr(0, length));
            EXPECT_EQ(error.rfind(FilePath("bad.xml") + ": ", 0), 0u) << "cut at " << length << ": " << error;
        }
    }
}

// The writer's plain form is read without a DOM; anything else, here forced
// by a comment after the root, goes through the full XML parser. Both roads
// must give the same tree, and other spellings of the same document too.
TEST_F(XIniTreeTest, PlainFormAndOtherSpellingsReadAlike)
{
    std::vector<TZrXIniTreeHandle> trees = {MakeAwkwardTree()};
    // Names and values across the writer's 4096-byte slices, made of the
    // bytes that grow most when written, before a number and an empty text.
    for (std::size_t length : {4095, 4096, 4097, 8191, 8193})
        for (char c : {'"', '&', '\x01', 'a'}) {
            auto tree = make_var_a<TZrXIniTree>();
            // Put before the long-named section and text, so a number and an empty string follow a
            // slice boundary.
            tree->AddDouble(nullptr, std::string(length, c), -1.2345678901234567e-300);
            tree->AddString(tree->AddSection(nullptr, std::string(length, c)), std::string(length, c), "");
            tree->AddString(nullptr, "v", std::string(length, c));
            trees.push_back(tree);
        }
    for (const TZrXIniTreeHandle& tree : trees) {
        const std::string text = ZrFormatXIniTree(*tree);
        const TZrXIniTreeHandle plain = ZrParseXIniTree(text, "plain");
        // A comment after the root makes the text leave the writer's plain form, so this parse
        // takes the general road.
        const TZrXIniTreeHandle general = ZrParseXIniTree(text + "<!-- general -->\n", "general");
        EXPECT_TRUE(*plain == *tree);
        EXPECT_TRUE(*general == *tree);
    }

    TZrXIniTree expected;
    TItem* section = expected.AddSection(nullptr, "s");
    expected.AddString(section, "t", "a<b>&\"'\tc");
    expected.AddInt(section, "i", -7);
    expected.AddSection(nullptr, "empty");
    ASSERT_TRUE(*ZrParseXIniTree(ZrFormatXIniTree(expected), "plain") == expected);
    // The spellings vary in many ways that must all be accepted. They include single quotes,
    // entity and numeric character references, attributes in another order, explicit end tags,
    // CRLF line ends and spaces around '='. They also include comments, a declaration without an
    // encoding, a byte-order mark, and names and values given as hex.
    const std::vector<std::string> spellings = {
        "<xini version='1'><section name='s'><entry name='t' type='string' value='a&lt;b&gt;&amp;&quot;&apos;&#9;c'/>"
        "<entry type=\"int\" value=\"-7\" name=\"i\"></entry></section><section name=\"empty\"></section></xini>",
        "<?xml version=\"1.0\"?>\r\n<xini version=\"1\">\r\n <section name=\"s\">\r\n  <entry name=\"t\" "
        "type=\"string\" value=\"a&#60;b&#x3E;&#38;&#34;'&#x9;c\" />\r\n  <entry name = \"i\" type=\"int\" "
        "value=\"-7\"/>\r\n </section>\r\n <!-- c --><section name=\"empty\"/>\r\n</xini>\r\n",
        "\xEF\xBB\xBF<xini version=\"1\"><section name-hex=\"73\"><entry name=\"t\" type=\"string\" "
        "value-hex=\"613c623e2622270963\"/><entry name=\"i\" type=\"int\" value=\"-7\"/></section>"
        "<section name=\"empty\"/></xini>",
    };
    for (const std::string& bytes : spellings)
        EXPECT_TRUE(*ZrParseXIniTree(bytes, "spelling") == expected) << bytes;
}

TEST_F(XIniTreeTest, NestingLimitHoldsForWriterAndReader)
{
    // The writer accepts one section more than the limit, and WriteTree asserts that. The reader
    // then refuses that file with the depth message, while a tree at exactly the limit reads back
    // equal.
    for (int depth : {ZrXIniMaxDepth, ZrXIniMaxDepth + 1}) {
        TZrXIniTree tree;
        TItem* section = nullptr;
        for (int i = 0; i < depth; ++i)
            section = tree.AddSection(section, "s");
        tree.AddInt(section, "bottom", depth);
        WriteTree(tree, FilePath());
        if (depth <= ZrXIniMaxDepth) {
            EXPECT_TRUE(*ReadTree(FilePath()) == tree);
        } else {
            const std::string error = ReadError(ZrReadFile(FilePath()));
            EXPECT_NE(error.find("deeper than 256"), std::string::npos) << error;
        }
    }
}

// Runs `body` on a thread whose stack is far too small for any recursion
// over a deep tree.
void RunOnSmallStack(const std::function<void()>& body)
{
    // 256 KiB of stack. Any recursion over a deep tree would overflow it and crash the test,
    // instead of failing it.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The function is passed through void*, and the join below keeps `body` alive until the thread
    // ends. A failed ASSERT returns only from this helper.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Caps the size of files this process writes. With indentation a million-deep
// tree would take about 10^12 bytes: the cap turns that fault into a failed
// write instead of a full disk.
class TFileSizeCap {
public:
    // The limit is never raised above the hard maximum. SIGXFSZ is ignored before the limit is
    // lowered, so a write past the cap fails with an error instead of ending the process.
    explicit TFileSizeCap(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit cap = old_;
        cap.rlim_cur = std::min(bytes, old_.rlim_max);
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    // Puts back both the old limit and the old handler, so later tests can write without the cap.
    ~TFileSizeCap()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// Building, copying, comparing, writing, destroying and reading a tree one million sections deep
// must all work on a 256 KiB stack. Writing must stay under a 64 MiB file cap, and the reader must
// refuse the depth with a line number.
TEST_F(XIniTreeTest, MillionDeepTreeNeedsNoStack)
{
    constexpr int kDepth = 1000000;
    const std::string path = FilePath();
    // 64u << 20 is 64 MiB.
    const TFileSizeCap cap(64u << 20);
    bool equal = false;
    std::size_t copy_count = 0;
    bool written = false;
    std::string error;
    RunOnSmallStack([&] {
        try {
            auto tree = make_var_a<TZrXIniTree>();
            TItem* section = nullptr;
            for (int i = 0; i < kDepth; ++i)
                section = tree->AddSection(section, "s");
            tree->AddBool(section, "bottom", true);
            {
                // The copy is destroyed at the end of this block, still on the small stack, before
                // the file is written.
                const TZrXIniTreeHandle copy = tree->CreateCopy();
                equal = *copy == *tree;
                copy_count = copy->Count();
            }
            TZrFileStream stream(path, ZrFileModeWrite, ZrFileShareAll);
            written = WriteZrXIniTree(stream, tree) && stream.Close();
            // The original tree is also destroyed on the small stack, before the file is read
            // back.
            tree.reset();
            TZrFileStream in(path, ZrFileModeRead, ZrFileShareAll);
            ReadZrXIniTree(in);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    EXPECT_TRUE(equal);
    // The kDepth sections plus the bottom entry. The root is not counted.
    EXPECT_EQ(copy_count, kDepth + 1u);
    EXPECT_TRUE(written) << "not written in 64 MiB";
    EXPECT_EQ(error.rfind(path + ": line ", 0), 0u) << error;
    EXPECT_NE(error.find("deeper than 256"), std::string::npos) << error;
}

// The settings writer edits a tree that reaches the file only on CommitE. The reader then checks
// that values, nesting and type checks survive, and that entries and sections are never mistaken
// for each other.
TEST_F(XIniTreeTest, SettingsFileWriterAndReader)
{
    const std::string path = FilePath("settings.x-ini");
    {
        auto writer = GetXIniWriter(path);
        writer->WriteS("name", "value");
        TZrXIniWriter::TSection section = writer->BeginSectionSE("section");
        EXPECT_TRUE(writer->WriteS("count", 3u));
        // Writing a name that already exists replaces the value instead of adding a second entry.
        EXPECT_TRUE(writer->WriteS("count", 4u)); // replaces
        TZrXIniWriter::TSection inner = writer->BeginSectionSE("inner");
        writer->EndSection(inner);
        EXPECT_EQ(writer->BeginSectionSE("inner"), inner); // found, not added
        writer->EndSection(inner);
        // Writing a value under a name held by a section fails. Error() then throws with the path
        // and the name of the entry that failed.
        EXPECT_FALSE(writer->WriteS("inner", 1)); // names a section
        try {
            writer->Error();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ": cannot write the entry 'inner'");
        }
        writer->EndSection(section);
        writer->CommitE();
    }
    {
        // A writer released without CommitE leaves the file as it was.
        auto discarded = GetXIniWriter(path);
        discarded->WriteS("name", "other");
    }

    auto reader = GetXIniReader(path);
    EXPECT_EQ(reader->ReadS("name", "def"), "value");
    EXPECT_EQ(reader->ReadS("missing", "def"), "def");
    // EnterSectionS returns null for a name that belongs to an entry. FindF returns null for a
    // name that belongs to a section.
    EXPECT_EQ(reader->EnterSectionS("name"), nullptr); // an entry, not a section
    TZrXIniReader::TSection section = reader->EnterSectionS("section");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(reader->FindF("inner"), nullptr); // a section, not an entry
    EXPECT_EQ(reader->Read<unsigned>(reader->FindF("count"), 0u), 4u);
    try {
        // Reading the unsigned entry as bool throws. The message starts with the path and the
        // entry's name.
        reader->Read<bool>(reader->FindF("count"), false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(path + ": entry 'count': ", 0), 0u) << e.what();
    }
    // After LeaveSection, lookups are at the top level again.
    reader->LeaveSection(section);
    EXPECT_EQ(reader->ReadS("name", "def"), "value");

    const std::string missing = Home() + "/missing.x-ini";
    const std::string unwritable = Home() + "/no/such/dir/x.x-ini";
    // A reader for a missing file and a committed writer in a directory that does not exist both
    // throw. Each message names the file.
    const std::vector<std::pair<std::string, std::function<void()>>> failures = {
        {missing, [&] { GetXIniReader(missing); }},
        {unwritable, [&] { GetXIniWriter(unwritable)->CommitE(); }},
    };
    for (const auto& [file, action] : failures) {
        try {
            action();
            ADD_FAILURE() << file << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
}

} // namespace
