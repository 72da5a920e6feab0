// The agent's INI reader: its grammar, its errors with their line numbers, and input that arrives in
// pieces or from a failing stream.
#include <cstddef>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "velto/documents/ini_parser.h"

namespace pt = boost::property_tree;

namespace {

// Hands out its text in the pieces given by the cut positions; throws when reading reaches failAt.
class ChunkedBuffer : public std::streambuf {
public:
    // The cut positions may come in any order. A cut at 0 or at or beyond the end of the text has
    // no effect. The default failAt is larger than any offset the text can have, so such a buffer
    // ends normally.
    ChunkedBuffer(std::string text, std::vector<std::size_t> cuts, std::size_t failAt = std::string::npos)
        : _text(std::move(text)), _cuts(std::move(cuts)), _failAt(failAt)
    {
    }

protected:
    // The stream calls this when the current piece is used up, so _position is the offset of the
    // first character not yet handed out.
    int_type underflow() override
    {
        // Tested before the end of the text, so a failAt equal to the text's length gives a
        // failure and not a normal end. The input functions of std::istream catch the exception
        // and set badbit, unless the stream was told to throw.
        if (_position >= _failAt) {
            throw std::runtime_error("device failure");
        }
        if (_position >= _text.size()) {
            return traits_type::eof();
        }
        // Picks the nearest cut behind _position, or the end of the text if none is left. With
        // cuts 2 and 5 and failAt 6 the pieces are 0-2, 2-5 and 5-6, and the next call throws.
        std::size_t next = _text.size();
        for (std::size_t cut : _cuts) {
            if (cut > _position && cut < next) {
                next = cut;
            }
        }
        // Ends the piece at failAt, so that the characters before it are still delivered and the
        // failure comes at exactly that offset.
        if (_failAt > _position && _failAt < next) {
            next = _failAt;
        }
        // The get area points straight into _text, which therefore must not change while a stream
        // reads from it. The piece holds at least one character, because next is always greater
        // than _position here.
        char* begin = &_text[_position];
        setg(begin, begin, begin + (next - _position));
        _position = next;
        // The conversion keeps a character with the value 0xFF from being taken for the end of the
        // stream.
        return traits_type::to_int_type(*begin);
    }

private:
    std::string _text;
    std::vector<std::size_t> _cuts;
    std::size_t _failAt;
    std::size_t _position = 0;
};

// One line per node, children indented, data quoted: readable in a failure message.
std::string dump(const pt::ptree& tree, int depth = 0)
{
    // The data of the root itself is left out, and an empty tree gives an empty string.
    std::string text;
    for (const auto& child : tree) {
        text += std::string(static_cast<std::size_t>(depth) * 2, ' ') + "[" + child.first + "]=\"" +
                child.second.data() + "\"\n";
        text += dump(child.second, depth + 1);
    }
    return text;
}

// A case expects an error exactly when its error text is not empty; then tree is ignored.
// Otherwise line is ignored.
struct GrammarCase {
    const char* name;
    std::string input;
    // Handed to read_ini as its third argument; true lets a trailing backslash carry a value on to
    // the next line.
    bool continuation;
    // Expected result: the dump of the tree, or the error message and its line.
    std::string tree;
    // Compared in full, including the blank that ends messages such as the one for an open key
    // quote.
    std::string error;
    unsigned long line;
};

// These three helpers must write exactly what dump() writes. A top-level key stands at depth 0 and
// has no indentation.
std::string top(const std::string& key, const std::string& value)
{
    return "[" + key + "]=\"" + value + "\"\n";
}
// A section is a top-level node with empty data, so it looks the same in the dump as a top-level
// key without a value.
std::string section(const std::string& name)
{
    return "[" + name + "]=\"\"\n";
}
// The two leading blanks are dump()'s indentation for depth 1, so this belongs behind the
// section() that holds the key.
std::string key(const std::string& name, const std::string& value)
{
    return "  [" + name + "]=\"" + value + "\"\n";
}

// Built on the first call and then shared by the two tests that walk the table.
const std::vector<GrammarCase>& grammarCases()
{
    // For quoted data the first and last characters decide: "a"b" yields a"b, while "a"b is an
    // error because it does not end in a quote. Three quotes in a row lose the outer pair and
    // leave one. Empty sections are dropped, which is why a second [A] behind an empty [A] is no
    // duplicate.
    static const std::vector<GrammarCase> cases = {
        {"top-level keys then a section", "a=1\nb = two \n[S]\nk = v \n", false,
         top("a", "1") + top("b", "two") + section("S") + key("k", "v"), "", 0},
        {"carriage returns and no final line feed", "[S]\r\nk=v\r\nm=w", false,
         section("S") + key("k", "v") + key("m", "w"), "", 0},
        {"comments and blank lines", "; first\n# second\n\n   \n[S]\n  ; indented\n\tk=v\n#k=x\n", false,
         section("S") + key("k", "v"), "", 0},
        {"quoted key and value with blanks", "[Config]\n  \"Log Level\"  =  \"3\"  \n", false,
         section("Config") + key("Log Level", "3"), "", 0},
        {"quoted key trimmed inside, quoted value kept whole", "[S]\n\" k \"=\" v \"\n", false,
         section("S") + key("k", " v "), "", 0},
        {"quoted blanks", "[S]\nspace=\" \"\ntab=\"\t\"\nedges= \"\t a b \" \n", false,
         section("S") + key("space", " ") + key("tab", "\t") + key("edges", "\t a b "), "", 0},
        {"quoted double quote", "[S]\nq=\"\"\"\nqq=\"\"\"\"\nopens=\"\"hi\" said\"\n", false,
         section("S") + key("q", "\"") + key("qq", "\"\"") + key("opens", "\"hi\" said"), "", 0},
        {"inner double quote stays", "[S]\nk=\"a\"b\"\n", false, section("S") + key("k", "a\"b"), "", 0},
        {"backslashes stay in quotes", "[Setup]\nDir=\"C:\\\\Agent\\\\\"\n", false,
         section("Setup") + key("Dir", "C:\\\\Agent\\\\"), "", 0},
        {"empty values", "[S]\na=\nb=\"\"\n", false, section("S") + key("a", "") + key("b", ""), "", 0},
        {"value holding equals signs", "[S]\nk=a=b\n", false, section("S") + key("k", "a=b"), "", 0},
        {"section name trimmed, text after bracket ignored", "[ S ] trailing\nk=v\n", false,
         section("S") + key("k", "v"), "", 0},
        {"empty section dropped", "[Empty]\n[Network]\nk=v\n", false, section("Network") + key("k", "v"), "", 0},
        {"last empty section dropped", "[A]\nk=v\n[B]\n", false, section("A") + key("k", "v"), "", 0},
        {"empty section may be opened again", "[A]\n[A]\nk=v\n", false, section("A") + key("k", "v"), "", 0},
        {"same key in two sections", "[A]\nk=1\n[B]\nk=2\n", false,
         section("A") + key("k", "1") + section("B") + key("k", "2"), "", 0},
        {"trailing backslash kept without continuation", "[S]\nk=one\\\n", false,
         section("S") + key("k", "one\\"), "", 0},
        {"empty text", "", false, "", "", 0},

        {"continued value", "[S]\nText=one\\\ntwo\n", true, section("S") + key("Text", "one\ntwo"), "", 0},
        {"value continued twice", "[S]\nT=a\\\nb\\\nc\nk=v\n", true,
         section("S") + key("T", "a\nb\nc") + key("k", "v"), "", 0},
        {"comments and blanks skipped while continuing", "[S]\nT=a\\\n; note\n\n  b  \n", true,
         section("S") + key("T", "a\nb"), "", 0},
        {"continuation lines are not parsed", "[S]\nT=a\\\n[X]\n", true, section("S") + key("T", "a\n[X]"), "", 0},
        {"continued to the end of the text", "[S]\nT=a\\", true, section("S") + key("T", "a\n"), "", 0},
        {"quoted value never continues", "[S]\nT=\"a\\\"\nk=v\n", true,
         section("S") + key("T", "a\\") + key("k", "v"), "", 0},

        {"unmatched bracket", "[S]\nk=v\n[abc\n", false, "", "unmatched '['", 3},
        {"duplicate section", "[Config]\na=1\n[Network]\nb=2\n[Config]\nc=3\n", false, "",
         "duplicate section name", 5},
        {"section named like a top-level key", "Config=1\n[Config]\na=1\n", false, "", "duplicate section name", 2},
        {"no equals sign", "[S]\njust text\n", false, "", "'=' character not found in line", 2},
        {"continuation line without the option", "[S]\nText=one\\\ntwo\n", false, "",
         "'=' character not found in line", 3},
        {"equals sign first", "[S]\n=v\n", false, "", "key expected", 2},
        {"equals sign first after blanks", "[S]\n   = v\n", false, "", "key expected", 2},
        {"key quote not closed", "[S]\n\"abc = 1\n", false, "", "unmatched '\"' on key ", 2},
        {"key quote followed by text", "[S]\n\"a\"b = 1\n", false, "", "unmatched '\"' on key ", 2},
        {"lone quote as key", "[S]\n\" = 1\n", false, "", "unmatched '\"' on key ", 2},
        {"duplicate key", "[S]\nk=1\nm=2\nk=3\n", false, "", "duplicate key name", 4},
        {"duplicate quoted key", "[S]\nk=1\n\"k\"=2\n", false, "", "duplicate key name", 3},
        {"duplicate top-level key", "k=1\nk=2\n", false, "", "duplicate key name", 2},
        {"data quote not closed", "[S]\nk=\"abc\n", false, "", "unmatched '\"' on data ", 2},
        {"lone quote as data", "[S]\nk=  \"  \n", false, "", "unmatched '\"' on data ", 2},
        {"data quote then other text", "[S]\nk=\"a\"b\n", false, "", "unmatched '\"' on data ", 2},
    };
    return cases;
}

// Reads input through stream; returns the dump, or "error: message @line".
std::string readThrough(std::istream& stream, bool continuation)
{
    // A new tree for each read, so the dump shows nothing from an earlier case.
    pt::ptree tree;
    try {
        Velto::property_tree::read_ini(stream, tree, continuation);
    } catch (const pt::ini_parser_error& e) {
        // Both outcomes become one string, so a single comparison covers them. They cannot be
        // confused, since a dump is empty or starts with a bracket. Exceptions of other types pass
        // through and fail the test.
        return "error: " + e.message() + " @" + std::to_string(e.line());
    }
    return dump(tree);
}

// Must build the error text in the same form as readThrough().
std::string expected(const GrammarCase& c)
{
    return c.error.empty() ? c.tree : "error: " + c.error + " @" + std::to_string(c.line);
}

}  // namespace

TEST(IniParser, GrammarCasesReadWhole)
{
    for (const auto& c : grammarCases()) {
        std::istringstream stream(c.input);
        EXPECT_EQ(expected(c), readThrough(stream, c.continuation)) << c.name;
    }
}

TEST(IniParser, GrammarCasesReadInPieces)
{
    for (const auto& c : grammarCases()) {
        // Split once at every position, then byte by byte.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            // The cut may fall inside a key, between a carriage return and its line feed, or right
            // behind a backslash; neither the result nor the reported line may depend on it.
            ChunkedBuffer buffer(c.input, {cut});
            std::istream stream(&buffer);
            // Stops at the first bad cut, as one fault would probably repeat for many other
            // positions.
            ASSERT_EQ(expected(c), readThrough(stream, c.continuation)) << c.name << ", cut at " << cut;
        }
        // For the empty input both loops do nothing, so this buffer reports the end of the text on
        // its first call.
        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < c.input.size(); ++i) {
            everyByte.push_back(i);
        }
        ChunkedBuffer buffer(c.input, everyByte);
        std::istream stream(&buffer);
        EXPECT_EQ(expected(c), readThrough(stream, c.continuation)) << c.name << ", byte by byte";
    }
}

TEST(IniParser, ErrorTextCarriesTheLineNumber)
{
    std::istringstream stream("[Config]\na=1\n[Config]\n");
    pt::ptree tree;
    try {
        Velto::property_tree::read_ini(stream, tree);
        FAIL() << "no error";
    } catch (const pt::ini_parser_error& e) {
        // Here what() is checked, which adds the file name and line to the bare message. A stream
        // has no file name, hence the placeholder.
        EXPECT_EQ("<unspecified file>(3): duplicate section name", std::string(e.what()));
    }
}

TEST(IniParser, FailedReadLeavesTheTreeAlone)
{
    pt::ptree tree;
    tree.put("Before.key", "kept");
    const pt::ptree before = tree;

    std::istringstream bad("[S]\nk=1\nk=2\n");
    EXPECT_THROW(Velto::property_tree::read_ini(bad, tree), pt::ini_parser_error);
    EXPECT_EQ(before, tree);

    std::istringstream good("[S]\nk=1\n");
    Velto::property_tree::read_ini(good, tree);
    // A successful read replaces the whole content: Before.key is gone, not merged with the new
    // section.
    EXPECT_EQ("[S]=\"\"\n  [k]=\"1\"\n", dump(tree));
}

TEST(IniParser, StreamFailingBeforeItsEndIsAReadError)
{
    const std::string text = "[S]\na=1\nb=2\n";
    // Fail inside the second line, and at the start of the third.
    const std::vector<std::pair<std::size_t, unsigned long>> failures = {{6, 2}, {8, 3}};
    for (const auto& [failAt, line] : failures) {
        ChunkedBuffer buffer(text, {2, 5}, failAt);
        std::istream stream(&buffer);
        pt::ptree tree;
        tree.put("x", "kept");
        try {
            Velto::property_tree::read_ini(stream, tree);
            FAIL() << "no error at " << failAt;
        } catch (const pt::ini_parser_error& e) {
            EXPECT_EQ("read error", e.message()) << failAt;
            EXPECT_EQ(line, e.line()) << failAt;
        }
        // The lines read before the failure must not have reached the tree.
        EXPECT_EQ("kept", tree.get<std::string>("x"));
    }

    std::istringstream broken("[S]\na=1\n");
    // Already bad before the first read, so no character arrives. That has to be an error and not
    // an empty tree.
    broken.setstate(std::ios::badbit);
    pt::ptree tree;
    EXPECT_THROW(Velto::property_tree::read_ini(broken, tree), pt::ini_parser_error);
}

TEST(IniParser, DefaultReadsWithoutContinuation)
{
    // With the continuation switched on, the same text would give "one" and a line feed, as in the
    // case that continues to the end of the text.
    std::istringstream stream("[S]\nText=one\\\n");
    pt::ptree tree;
    Velto::property_tree::read_ini(stream, tree);
    EXPECT_EQ("one\\", tree.get<std::string>("S.Text"));
}
