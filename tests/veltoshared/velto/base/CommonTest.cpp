/*
 * Checks free helper functions against fixed results: digests and identifiers, wildcard matching,
 * base64, size and XML text, UTF-8 and UTF-16 conversion, and hidden console input. Many tests
 * walk a table of cases and name the failing row in the message, so a new case is usually one more
 * row. Where two functions must agree they are checked against each other: the direct wildcard
 * matcher against the regular expression built from the same pattern, and the base64 decoder
 * against a small encoder defined here. The console tests replace the terminal with string streams
 * and a recorded echo switch.
 */
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "velto/host/System.h"
#include "velto/crypto/Uuid.h"
#include "velto/crypto/Digest.h"
#include "velto/base/common.h"

namespace {

using boost::archive::iterators::dataflow_exception;

// The Boost iterators regroup 8-bit bytes into 6-bit digits but add no padding, so it is appended
// by hand. One byte left over needs two "=", two bytes need one; the outer "% 3" turns the 3 that
// a full group would give into 0. "A" becomes "QQ" and then "QQ==".
std::string base64Encode(const std::string& bytes)
{
    using Encoder = boost::archive::iterators::base64_from_binary<
        boost::archive::iterators::transform_width<std::string::const_iterator, 6, 8>>;
    std::string text(Encoder(bytes.begin()), Encoder(bytes.end()));
    text.append((3 - bytes.size() % 3) % 3, '=');
    return text;
}

}  // namespace

TEST(Digests, MatchKnownVectors)
{
    const struct {
        const char* name;
        // A plain function pointer lets one table drive all three digests, which therefore have to
        // share this signature.
        std::string (*digest)(const std::string&);
        std::string text;
        std::string expected;
    } cases[] = {
        {"SHA-1 abc", Velto::sha1Hex, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-1 empty", Velto::sha1Hex, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"SHA-256 abc", Velto::sha256Hex, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-256 empty", Velto::sha256Hex, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"SHA-512 abc", Velto::sha512Hex, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.digest(c.text), c.expected) << c.name;
    }
    // Every byte of the text counts, a zero byte included.
    EXPECT_NE(Velto::sha256Hex(std::string("a\0b", 3)), Velto::sha256Hex("a"));
}

// The result is a variant whose string alternative holds the digest. The ASSERT comes first
// because std::get throws when another alternative is held.
TEST(Digests, Sha3512ThroughEvp)
{
    const Velto::DigestHexResult result = Velto::digestHex("abc");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result),
              "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
              "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
    const Velto::DigestHexResult empty = Velto::digestHex("");
    ASSERT_TRUE(std::holds_alternative<std::string>(empty));
    EXPECT_EQ(std::get<std::string>(empty),
              "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
              "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
}

// Every byte gives exactly two digits, so 0x0f becomes "0f" and five bytes become ten characters.
// Dropping a leading zero would make different byte strings look alike.
TEST(Digests, BytesToHexIsLowerCaseWithLeadingZeros)
{
    EXPECT_EQ(Velto::bytesToHex(std::vector<unsigned char>{0x00, 0x0f, 0xab, 0xff, 0x10}), "000fabff10");
    EXPECT_EQ(Velto::bytesToHex(std::vector<unsigned char>{}), "");
}

// The table is read from number to name on the left and from name to number on the right. Names
// are case-sensitive, and repeated calls return the same object, so a reference to it can be kept.
TEST(Digests, SupportedDigestNamesGoBothWays)
{
    const Velto::DigestNameTable& names = Velto::supportedDigestNames();
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.left.at(1), "SHA256");
    EXPECT_EQ(names.left.at(2), "SHA512");
    EXPECT_EQ(names.right.at("SHA256"), 1);
    EXPECT_EQ(names.right.at("SHA512"), 2);
    EXPECT_EQ(names.right.count("sha256"), 0u);
    EXPECT_EQ(&names, &Velto::supportedDigestNames());
}

// The fixed "4" is the version digit and [89ab] the variant digit of a random UUID; the other
// digits are free. regex_match needs the whole text to fit, so braces or a line end would fail.
TEST(GenerateUuid, IsARandomVersion4Uuid)
{
    const boost::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string first = Velto::generateUuid();
    const std::string second = Velto::generateUuid();
    EXPECT_TRUE(boost::regex_match(first, form)) << first;
    EXPECT_TRUE(boost::regex_match(second, form)) << second;
    EXPECT_NE(first, second);
}

// The name depends on the machine that runs the test, so nothing more specific can be expected.
TEST(FullyQualifiedHostName, IsNeverEmpty)
{
    EXPECT_FALSE(Velto::getFullyQualifiedHostName().empty());
}

// "*" becomes ".*", "?" becomes ".", and characters with a meaning in expressions get a backslash.
// The anywhere flag keeps the anchors and puts ".*" inside them on both sides, which is why an
// empty pattern gives "^.*.*$".
TEST(WildcardToRegex, TranslatesPatterns)
{
    const struct {
        std::string pattern;
        bool anywhere;
        std::string expected;
    } cases[] = {
        {"access_*.log", false, "^access_.*\\.log$"},
        {"access_*.log", true, "^.*access_.*\\.log.*$"},
        {"", false, "^$"},
        {"", true, "^.*.*$"},
        {"a?c", false, "^a.c$"},
        {"$()+./[\\]^{|}", false, "^\\$\\(\\)\\+\\.\\/\\[\\\\\\]\\^\\{\\|\\}$"},
        {"C:\\logs\\ex*.log", false, "^C:\\\\logs\\\\ex.*\\.log$"},
        {"-_ #@", false, "^-_ #@$"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velto::wildcardToRegex(c.pattern, c.anywhere), c.expected) << c.pattern << " " << c.anywhere;
    }
}

// Runs the generated expressions instead of comparing their text. "(a+b)" shows why escaping
// matters: unescaped, it would match "aab" and not itself.
TEST(WildcardToRegex, ResultMatchesWhatThePatternMeans)
{
    const struct {
        std::string pattern;
        bool anywhere;
        std::string text;
        bool matches;
    } cases[] = {
        {"access_*.log", false, "access_2024.log", true},
        {"access_*.log", false, "access_2024xlog", false},
        {"access_*.log", false, "old/access_2024.log", false},
        {"access_*.log", true, "old/access_2024.log.1", true},
        {"ex??.log", false, "ex01.log", true},
        {"ex??.log", false, "ex1.log", false},
        {"(a+b)", false, "(a+b)", true},
        {"(a+b)", false, "aab", false},
    };
    for (const auto& c : cases) {
        const boost::regex regex(Velto::wildcardToRegex(c.pattern, c.anywhere));
        EXPECT_EQ(boost::regex_match(c.text, regex), c.matches) << c.pattern << " on " << c.text;
    }
}

TEST(MatchWildcard, MatchesAsTheWildcardsExpressionDid)
{
    // "*" any run (separators and line feeds included), "?" one byte, case counts, every other byte
    // stands for itself; the whole text must match. Each case is checked against the regular
    // expression file-name wildcards used to be turned into as well.
    const struct {
        std::string pattern;
        std::string text;
        bool matches;
    } cases[] = {
        {"access_*.log", "access_2024.log", true},
        {"access_*.log", "access_.log", true},
        {"access_*.log", "access_2024xlog", false},
        {"access_*.log", "old/access_2024.log", false},
        {"*.log", "old/access.log", true},
        {"*.log", "a.log.1", false},
        {"*.log", "A.LOG", false},
        {"ex??.log", "ex01.log", true},
        {"ex??.log", "ex1.log", false},
        {"ex??.log", "ex\n1.log", true},
        {"a?c", "a\xc3\xa9" "c", false},
        {"(a+b)", "(a+b)", true},
        {"(a+b)", "aab", false},
        {"[ab]$^.{1}|\\", "[ab]$^.{1}|\\", true},
        {"C:\\logs\\*", "C:\\logs\\sub\\deeper", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"**a**", "bab", true},
        {"*a*b", "aaaaaaaaaaaaaaaac", false},
        {"a*", "a", true},
        {"%", "%", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velto::matchWildcard(c.pattern, c.text), c.matches) << c.pattern << " on " << c.text;
        // The same row must hold for the generated expression, so a change to the meaning of a
        // wildcard has to be made in both functions. This call has no date switch, so "%" is an
        // ordinary character in both.
        const boost::regex regex(Velto::wildcardToRegex(c.pattern, false));
        EXPECT_EQ(boost::regex_match(c.text, regex), c.matches) << c.pattern << " on " << c.text;
    }
}

// With the third argument set, "%" takes exactly six digits: five or seven fail because ".log" has
// to follow directly. The digits are not checked as a calendar date, so "000001" passes. With two
// "%" the first one supplies the date, as "%_%" shows.
TEST(MatchWildcard, DatesAreSixDigits)
{
    const struct {
        std::string pattern;
        std::string text;
        bool matches;
        std::string date;
    } cases[] = {
        {"u_ex%.log", "u_ex240102.log", true, "240102"},
        {"u_ex%.log", "u_ex24010.log", false, ""},
        {"u_ex%.log", "u_ex2401021.log", false, ""},
        {"u_ex%.log", "u_ex24o102.log", false, ""},
        {"*%.log", "app-240102.log", true, "240102"},
        {"W3SVC%", "W3SVC000001", true, "000001"},
        {"%_%", "240101_240102", true, "240101"},
    };
    for (const auto& c : cases) {
        std::string date;
        EXPECT_EQ(Velto::matchWildcard(c.pattern, c.text, true, &date), c.matches) << c.pattern << " on " << c.text;
        // The date is compared only after a match; what the output holds after a failed match is
        // left open.
        if (c.matches) {
            EXPECT_EQ(date, c.date) << c.pattern << " on " << c.text;
        }
    }
}

// The pattern asks for 2000 times "a" and then a "b". The first text has no "b", so every way of
// sharing out its 4000 letters fails; with a "b" appended, the stars absorb the 2000 spare
// letters. The last two lines check length alone: 4001 "?" need exactly 4001 bytes.
TEST(MatchWildcard, APathologicalPatternEndsAtOnce)
{
    // Each "*" could take any share of the text; a backtracking expression tries them all.
    std::string pattern;
    for (int i = 0; i < 2000; ++i) {
        pattern += "*a";
    }
    pattern += "*b";
    EXPECT_FALSE(Velto::matchWildcard(pattern, std::string(4000, 'a')));
    EXPECT_TRUE(Velto::matchWildcard(pattern, std::string(4000, 'a') + "b"));
    EXPECT_FALSE(Velto::matchWildcard(std::string(4001, '?'), std::string(4000, 'x')));
    EXPECT_TRUE(Velto::matchWildcard(std::string(4001, '?'), std::string(4001, 'x')));
}

// "+/+/" covers the last two digits of the alphabet, 62 and 63: 111110 111111 111110 111111
// regroups to fb ff bf. The row with zero bytes gives its length explicitly, since a string built
// from a bare literal would end at the first zero.
TEST(Base64Decode, DecodesWithPadding)
{
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velto::base64Decode(c.text), c.bytes) << c.text;
    }
}

// Prefixes of 0 to 256 bytes pass through all three padding forms many times, and the longest one
// contains every byte value.
TEST(Base64Decode, RoundTripsEveryLength)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    for (std::size_t length = 0; length <= bytes.size(); length += 1) {
        const std::string original = bytes.substr(0, length);
        ASSERT_EQ(Velto::base64Decode(base64Encode(original)), original) << length;
    }
}

// Covers a length that is no multiple of four, characters outside the alphabet (blank, line feed,
// "*", non-ASCII bytes), padding without data, and zero bytes behind a valid group. Each must
// raise Boost's dataflow_exception, so that is the type callers have to catch.
TEST(Base64Decode, RefusesBadInput)
{
    for (const std::string& text : {std::string("QUJDR"), std::string("QUI"), std::string("QU J"),
                                    std::string("QU*D"), std::string("QUJ\n"), std::string("QU\xc3\xa9"),
                                    std::string("===="), std::string("QUJD\0\0\0\0", 8)}) {
        EXPECT_THROW(Velto::base64Decode(text), dataflow_exception) << text;
    }
}

// The unit is chosen before rounding: 1048575 bytes are still below 1 MB, and 1023.999 kB then
// rounds to "1024kB". 123456789 / 1048576 is 117.7376, cut to four digits as "117.7MB". ZB is the
// last unit, so larger sizes only grow the number, and a fraction of a byte shows as "<1B" so that
// it is not taken for zero.
TEST(FormatByteSize, UsesFourSignificantDigitsAndBinaryUnits)
{
    const double k = 1024;
    const struct {
        double bytes;
        std::string expected;
    } cases[] = {
        {0, "0B"},
        {0.5, "<1B"},
        {1, "1B"},
        {1023, "1023B"},
        {1024, "1kB"},
        {1536, "1.5kB"},
        {1048575, "1024kB"},
        {1048576, "1MB"},
        {123456789, "117.7MB"},
        {1073741824, "1GB"},
        {1.5 * k * k * k, "1.5GB"},
        {k * k * k * k, "1TB"},
        {k * k * k * k * k, "1PB"},
        {k * k * k * k * k * k, "1EB"},
        {k * k * k * k * k * k * k, "1ZB"},
        {k * k * k * k * k * k * k * k, "1024ZB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velto::formatByteSize(c.bytes), c.expected) << c.bytes;
    }
}

// An "&" that escaping itself produces must not be escaped again: "<" becomes "&lt;", not
// "&amp;lt;". The percent sign is escaped as well. The flag of xmlEscapeInto decides about the
// apostrophe alone, and xmlEscape behaves as if it were on.
TEST(XmlEscape, EscapesMarkupCharacters)
{
    EXPECT_EQ(Velto::xmlEscape("<a href=\"x\">Tom's 100% & more</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom&#39;s 100&#37; &amp; more&lt;/a&gt;");
    EXPECT_EQ(Velto::xmlEscapeInto("it's 5%", false), "it's 5&#37;");
    EXPECT_EQ(Velto::xmlEscapeInto("it's 5%", true), "it&#39;s 5&#37;");
    EXPECT_EQ(Velto::xmlEscape(""), "");
    EXPECT_EQ(Velto::xmlEscape("plain text"), "plain text");
}

// Each row is converted in both directions. U+1F600 needs a surrogate pair: minus 0x10000 it is
// 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00. The row with a
// zero byte shows that the length counts, not a terminator.
TEST(TextConversion, Utf8AndUtf16)
{
    const struct {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"ascii", "abc", u"abc"},
        {"empty", "", u""},
        {"two-byte sequence", "caf\xc3\xa9", u"caf\u00e9"},
        {"beyond U+FFFF", "\xf0\x9f\x98\x80", std::u16string{0xD83D, 0xDE00}},
        {"embedded null", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Velto::utf8ToUtf16(c.utf8), c.utf16) << c.name;
        EXPECT_EQ(Velto::utf16ToUtf8(c.utf16), c.utf8) << c.name;
    }
}

// These rows run in one direction only, since the replacement character U+FFFD no longer tells
// what stood there. In these UTF-8 rows every bad byte gets its own replacement, so the two bytes
// before "x" give two. Literals such as "a\xff" "b" are split because "b" would otherwise be read
// as another hex digit.
TEST(TextConversion, BrokenSequencesBecomeReplacementCharactersAndKeepWhatFollows)
{
    const std::string replacement = "\xef\xbf\xbd";
    const struct {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    } fromUtf8[] = {
        {"stray byte", "a\xff" "b", u"a\uFFFDb"},
        {"truncated at the end", "a\xc3", u"a\uFFFD"},
        {"truncated before a character", "a\xc3" "b", u"a\uFFFDb"},
        {"three-byte lead before a character", "\xe2\x82" "x", u"\uFFFD\uFFFDx"},
        {"overlong form", "\xc0\xaf", u"\uFFFD\uFFFD"},
    };
    for (const auto& c : fromUtf8) {
        EXPECT_EQ(Velto::utf8ToUtf16(c.utf8), c.utf16) << c.name;
    }
    // Each unpaired surrogate gives one replacement, and the unit after it is not swallowed: a
    // high surrogate before "x" still leaves "xb".
    const struct {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    } fromUtf16[] = {
        {"lone low surrogate", std::u16string{'a', 0xDC00, 'b'}, "a" + replacement + "b"},
        {"high surrogate at the end", std::u16string{'a', 0xD83D}, "a" + replacement},
        {"high surrogate before a character", std::u16string{0xD83D, 'x', 'b'}, replacement + "xb"},
    };
    for (const auto& c : fromUtf16) {
        EXPECT_EQ(Velto::utf16ToUtf8(c.utf16), c.utf8) << c.name;
    }
}

namespace {

// Stands in for a terminal: the input is scripted, the output is collected, and each echo change
// is recorded in order.
struct Console {
    std::istringstream in;
    std::ostringstream out;
    std::vector<bool> echoCalls;
    // The lambda keeps a pointer to this object, so a Console has to stay where it was built; in a
    // moved one the switch would still record into the old object.
    Velto::ConsoleEchoSwitch echo = [this](bool on) { echoCalls.push_back(on); };

    explicit Console(const std::string& input) : in(input) {}
};

}  // namespace

// The line keeps its trailing blanks, which may belong to the secret. The line feed in the output
// is written by the function, since the user's own Enter is not shown while echo is off.
TEST(ConsolePrompt, ReadHiddenLineTurnsEchoOffWhileReading)
{
    Console console("   typed words  \nnext\n");
    std::string line;
    ASSERT_TRUE(Velto::readHiddenLine(console.in, console.out, console.echo, "Key: ", line));
    EXPECT_EQ(line, "typed words  ");  // leading white space skipped
    EXPECT_EQ(console.out.str(), "Key: \n");
    EXPECT_EQ(console.echoCalls, (std::vector<bool>{false, true}));
}

// White space alone counts as no line, so the skipping runs into the end of input. The old content
// is cleared, and the failure path must switch echo on again too, or the terminal would stay
// silent.
TEST(ConsolePrompt, ReadHiddenLineEndsAtEndOfInput)
{
    Console console(" \n\n ");
    std::string line = "old";
    EXPECT_FALSE(Velto::readHiddenLine(console.in, console.out, console.echo, "Key: ", line));
    EXPECT_EQ(line, "");
    EXPECT_EQ(console.echoCalls, (std::vector<bool>{false, true}));  // echo back on
}

// A mismatch starts again from the first prompt, so "one, two, three, three" compares the third
// entry with the fourth and not with the second. Blank lines are skipped for both entries, so
// pressing Enter alone never yields an empty password.
TEST(ConsolePrompt, PromptPasswordAsksUntilTwoEntriesMatch)
{
    const struct {
        const char* name;
        std::string input;
        bool ok;
        std::string password;
        std::string output;
    } cases[] = {
        {"first try", "secret\nsecret\n", true, "secret", "Pass: \nPlease Re-enter password: \n"},
        {"blank lines are skipped", "\n\nsecret\n\nsecret\n", true, "secret",
         "Pass: \nPlease Re-enter password: \n"},
        {"mismatch, then match", "one\ntwo\nthree\nthree\n", true, "three",
         "Pass: \nPlease Re-enter password: \nPasswords do not match!\n"
         "Pass: \nPlease Re-enter password: \n"},
        {"input ends at once", "", false, "", "Pass: \n"},
        {"input ends before the repetition", "secret\n", false, "", "Pass: \nPlease Re-enter password: \n"},
        {"input ends after a mismatch", "one\ntwo\n", false, "",
         "Pass: \nPlease Re-enter password: \nPasswords do not match!\nPass: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Console console(c.input);
        // The preset value shows that a failed prompt returns an empty password and not the
        // caller's old one.
        std::string password = "old";
        EXPECT_EQ(Velto::promptPassword(console.in, console.out, console.echo, "Pass: ", password), c.ok);
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(console.out.str(), c.output);
        // An ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(console.echoCalls.empty());
        EXPECT_TRUE(console.echoCalls.back());  // echo always restored
    }
}

// An empty switch must be skipped, not called; prompting otherwise works the same, for instance
// when input does not come from a terminal.
TEST(ConsolePrompt, WithoutAnEchoSwitchEchoIsLeftAlone)
{
    std::istringstream in("pw\npw\n");
    std::ostringstream out;
    std::string password;
    EXPECT_TRUE(Velto::promptPassword(in, out, Velto::ConsoleEchoSwitch(), "Pass: ", password));
    EXPECT_EQ(password, "pw");
}
