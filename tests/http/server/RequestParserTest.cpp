// The console's request parser: a plain state machine fed one character at a time.
#include <chrono>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "http/server/request.h"
#include "http/server/request_parser.h"

namespace {

using http::server::request;
using http::server::request_parser;

// result has no default value, so whoever creates a Parsed must set it before it is read. consumed
// stays 0 unless parseAll() made the object.
struct Parsed {
    request_parser::result_type result;
    request req;
    std::size_t consumed = 0;
};

// Parses the text in a single read with a parser of its own, since a parser carries its state from
// one call to the next. consumed is the distance to the iterator the parser returned, so it shows
// where parsing stopped when input is left over or refused.
Parsed parseAll(const std::string& text)
{
    Parsed parsed;
    request_parser parser;
    auto outcome = parser.parse(parsed.req, text.begin(), text.end());
    parsed.result = outcome.first;
    parsed.consumed = static_cast<std::size_t>(outcome.second - text.begin());
    return parsed;
}

// Feeds the text in two reads split at `split`, as a connection would.
Parsed parseSplit(const std::string& text, std::size_t split)
{
    Parsed parsed;
    request_parser parser;
    auto first = parser.parse(parsed.req, text.begin(), text.begin() + static_cast<std::ptrdiff_t>(split));
    parsed.result = first.first;
    // The rest is fed only while the parser still wants input. When split equals the text's
    // length, the first read has already finished the request; when it is 0, the first read is
    // empty and must leave the parser waiting.
    if (first.first == request_parser::indeterminate) {
        auto second = parser.parse(parsed.req, text.begin() + static_cast<std::ptrdiff_t>(split), text.end());
        parsed.result = second.first;
    }
    return parsed;
}

// Compares two parsed requests field by field. The list sizes are checked first because the loops
// below index both requests with the bounds of a.
bool sameRequest(const request& a, const request& b)
{
    if (a.headers.size() != b.headers.size() || a.formFields.size() != b.formFields.size() ||
        a.parts.size() != b.parts.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.headers.size(); ++i) {
        if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.formFields.size(); ++i) {
        if (a.formFields[i].name != b.formFields[i].name || a.formFields[i].value != b.formFields[i].value) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.parts.size(); ++i) {
        if (a.parts[i].name != b.parts[i].name || a.parts[i].data != b.parts[i].data ||
            a.parts[i].filename != b.parts[i].filename) {
            return false;
        }
    }
    return a.method == b.method && a.path == b.path && a.uri == b.uri && a.queryString == b.queryString &&
           a.queryParameters == b.queryParameters && a.httpVersionMajor == b.httpVersionMajor &&
           a.httpVersionMinor == b.httpVersionMinor && a.contentType == b.contentType && a.content == b.content &&
           a.cookies == b.cookies && a.authorization == b.authorization;
}

// The second part holds a line break within its data, so a parser that ended a part at the first
// CRLF, and not at a CRLF followed by the delimiter, would cut it short.
const std::string multipartBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"field\"\r\n"
    "\r\n"
    "value\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line1\r\nline2\r\n"
    "--XyZ--\r\n";

// Completes a request: head must end with CRLF and carry no Content-Length of its own, because a
// second one is refused. For the body "a=1&b=2&a=3" it adds "Content-Length: 11", the blank line
// and the body.
std::string withBody(const std::string& head, const std::string& body)
{
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request for each kind of body: none, URL-encoded, multipart and JSON. Each must parse as
// good in one read, and its last character must be the one that completes it, since the split test
// relies on both.
const std::vector<std::string>& sampleRequests()
{
    static const std::vector<std::string> samples = {
        "GET /a%20b?x=1&y=2 HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2; a=3\r\nAuthorization: Basic eA==\r\n\r\n",
        withBody("POST /form HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n", "a=1&b=2&a=3"),
        withBody("POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n", multipartBody),
        withBody("PUT /api/v2/config HTTP/1.0\r\nContent-Type: application/json\r\n", "{\"a\":{\"b\":1}}"),
    };
    return samples;
}

TEST(RequestParserTest, ParsesTheSameWhereverTheInputIsSplit)
{
    for (const std::string& text : sampleRequests()) {
        const Parsed whole = parseAll(text);
        ASSERT_EQ(whole.result, request_parser::good) << text;
        // Both ends are included, so an empty first read and an empty second read are covered as
        // well as the cuts inside line breaks, escapes and delimiters.
        for (std::size_t split = 0; split <= text.size(); ++split) {
            const Parsed parts = parseSplit(text, split);
            ASSERT_EQ(parts.result, request_parser::good) << "split at " << split << " of " << text;
            ASSERT_TRUE(sameRequest(whole.req, parts.req)) << "split at " << split << " of " << text;
        }
        // And one character per read.
        request one;
        request_parser parser;
        request_parser::result_type result = request_parser::indeterminate;
        for (char c : text) {
            // Checked before each character, this makes sure the request is not reported complete
            // early; with the check after the loop, good must arrive exactly on the last
            // character.
            ASSERT_EQ(result, request_parser::indeterminate);
            result = parser.consume(one, c);
        }
        EXPECT_EQ(result, request_parser::good);
        EXPECT_TRUE(sameRequest(whole.req, one));
    }
}

TEST(RequestParserTest, RequestLineAndQuery)
{
    const Parsed p = parseAll("GET /a%20b?x=1&y=2 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.result, request_parser::good);
    EXPECT_EQ(p.req.method, request::GET);
    // The path stays percent-encoded, and the query string is kept without its question mark.
    EXPECT_EQ(p.req.path, "/a%20b");
    EXPECT_EQ(p.req.uri, "/a%20b?x=1&y=2");
    EXPECT_EQ(p.req.queryString, "x=1&y=2");
    EXPECT_EQ(p.req.queryParameters, (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
    EXPECT_EQ(p.req.httpVersionMajor, 1u);
    EXPECT_EQ(p.req.httpVersionMinor, 1u);

    struct Case {
        std::string query;
        std::map<std::string, std::string> expected;
    };
    // An empty value survives when an ampersand follows it, as x does in the first row, but is
    // dropped at the end of the query, as y is in the second. A word without an equals sign yields
    // no parameter. The raw queryString keeps the text in each case.
    const std::vector<Case> cases = {
        {"x=&y=2", {{"x", ""}, {"y", "2"}}},
        {"x=1&y=", {{"x", "1"}}},
        {"word", {}},
    };
    for (const auto& c : cases) {
        const Parsed q = parseAll("GET /p?" + c.query + " HTTP/1.0\r\n\r\n");
        ASSERT_EQ(q.result, request_parser::good) << c.query;
        EXPECT_EQ(q.req.queryParameters, c.expected) << c.query;
        EXPECT_EQ(q.req.queryString, c.query);
    }
}

TEST(RequestParserTest, MethodNumbers)
{
    // The numbers are separate bits. An unknown or lower-case method is not a syntax error: the
    // request parses as good with method 0, so code using the request has to check the method
    // itself.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"GET", 1}, {"POST", 2}, {"PUT", 4}, {"DELETE", 8}, {"get", 0}, {"PATCH", 0}};
    for (const auto& c : cases) {
        const Parsed p = parseAll(c.first + " / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(p.result, request_parser::good) << c.first;
        EXPECT_EQ(p.req.method, c.second) << c.first;
    }
}

TEST(RequestParserTest, HeaderLines)
{
    const Parsed two = parseAll("GET / HTTP/1.0\r\nX-A:  v\r\n\r\n");
    ASSERT_EQ(two.result, request_parser::good);
    // Exactly one space after the colon belongs to the syntax. The second is part of the value,
    // and a header with no space there is refused below.
    EXPECT_EQ(two.req.headers.at(0).value, " v");

    // Where char is signed, the byte 0xe4 is negative, so this guards the character tests against
    // sign mistakes. Such a byte is accepted in the target and in a header value but not in a
    // header name.
    const Parsed high = parseAll("GET /\xe4 HTTP/1.0\r\nX-A: \xe4\r\n\r\n");
    EXPECT_EQ(high.result, request_parser::good);
    EXPECT_EQ(parseAll("GET / HTTP/1.0\r\nX-\xe4: v\r\n\r\n").result, request_parser::bad);
    EXPECT_EQ(parseAll("GET / HTTP/1.0\r\nX-A:v\r\n\r\n").result, request_parser::bad);
    EXPECT_EQ(parseAll("GET /\x01 HTTP/1.0\r\n\r\n").result, request_parser::bad);

    // Header names match whatever their case, and the later of two Content-Type lines wins.
    const Parsed last = parseAll("GET / HTTP/1.0\r\ncontent-type: a\r\nContent-Type: b\r\nAUTHORIZATION: x\r\n\r\n");
    EXPECT_EQ(last.req.contentType, "b");
    EXPECT_EQ(last.req.authorization, "x");
}

TEST(RequestParserTest, BodyIsReadToItsLengthOnly)
{
    // A lone ampersand is the smallest body that still yields a field, one with an empty name and
    // an empty value.
    const Parsed one = parseAll(withBody("POST /f HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n", "&"));
    ASSERT_EQ(one.result, request_parser::good);
    EXPECT_EQ(one.req.content, "&");
    ASSERT_EQ(one.req.formFields.size(), 1u);
    EXPECT_EQ(one.req.formFields[0].name, "");
    EXPECT_EQ(one.req.formFields[0].value, "");

    // Without a Content-Length the request ends at the blank line. The four characters of "body"
    // are left unconsumed and do not become content.
    const std::string noLength = "POST /f HTTP/1.0\r\n\r\nbody";
    const Parsed without = parseAll(noLength);
    EXPECT_EQ(without.result, request_parser::good);
    EXPECT_EQ(without.req.content, "");
    EXPECT_EQ(without.consumed, noLength.size() - 4);
}

TEST(RequestParserTest, SizeLimitsAsCounted)
{
    // Content-Length values.
    struct Case {
        std::string value;
        request_parser::result_type result;
    };
    // Plain decimal digits only: a sign, a blank or a number past 64 bits is no length.
    for (const Case& c : std::vector<Case>{{"131072", request_parser::indeterminate},
                                          {"0005", request_parser::indeterminate},
                                          {"131073", request_parser::bad},
                                          {"-1", request_parser::bad},
                                          {"-18446744073709551615", request_parser::bad},
                                          {"+5", request_parser::bad},
                                          {" 5", request_parser::bad},
                                          {"12 ", request_parser::bad},
                                          {"", request_parser::bad},
                                          {"1x", request_parser::bad},
                                          {"18446744073709551616", request_parser::bad},
                                          {"99999999999999999999999", request_parser::bad}}) {
        // No body follows, so an accepted length shows as indeterminate: the parser is waiting for
        // it. 131072 is the largest length accepted, and "0005" counts as 5. The long negative
        // number would wrap round to 1 in a plain unsigned conversion, which is why a sign must be
        // refused before converting.
        const Parsed p = parseAll("POST / HTTP/1.0\r\nContent-Length: " + c.value + "\r\n\r\n");
        EXPECT_EQ(p.result, c.result) << c.value;
    }

    // 131073 characters are consumed; the 131074th is bad.
    const std::string head = "POST / HTTP/1.0\r\nContent-Length: 131072\r\n\r\n";
    // The count covers the head as well as the body. The head has 43 characters, so 131030 are
    // added, 42 fewer than the declared length; the parser is therefore still waiting when the
    // next character breaks the limit.
    const std::string upTo131073 = head + std::string(131073 - head.size(), 'a');
    request req;
    request_parser parser;
    auto first = parser.parse(req, upTo131073.begin(), upTo131073.end());
    EXPECT_EQ(first.first, request_parser::indeterminate);
    // The same parser carries on here, which shows that the count is kept between calls.
    EXPECT_EQ(parser.consume(req, 'a'), request_parser::bad);

    // A request line and header of 131074 characters is bad at its last character.
    const std::string line = "GET /" + std::string(131074 - 5, 'p');
    const Parsed longLine = parseAll(line);
    EXPECT_EQ(longLine.result, request_parser::bad);
    // The refused character is counted too: the returned iterator points just past it.
    EXPECT_EQ(longLine.consumed, 131074u);
    EXPECT_EQ(parseAll(line.substr(0, 131073)).result, request_parser::indeterminate);
}

TEST(RequestParserTest, RefusesWhatTwoReadersCouldReadDifferently)
{
    // If another reader in front of the console framed a request differently, the two would
    // disagree on where the body ends. So a repeated Content-Length is refused even when both
    // values agree, Transfer-Encoding is refused whatever its value, and a line that begins with a
    // space or a tab is not joined to the one before.
    const std::vector<std::string> bad = {
        "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na",
        "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST / HTTP/1.0\r\ntransfer-encoding: identity\r\n\r\n",
        "GET / HTTP/1.0\r\nX-A: v\r\n folded\r\n\r\n",
        "GET / HTTP/1.0\r\nX-A: v\r\n\tfolded\r\n\r\n",
        "GET / HTTP/1.0\r\n continued\r\n\r\n",
    };
    for (const auto& text : bad) {
        EXPECT_EQ(parseAll(text).result, request_parser::bad) << text;
    }
}

TEST(RequestParserTest, UrlEncodedForms)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string body;
        Pairs pairs;
    };
    // Plus signs and escapes are decoded in names and values, blanks around the equals sign are
    // dropped, and repeated names are kept in order. A broken escape leaves the text as it was
    // sent. A field with an equals sign but no name is skipped, while a lone ampersand still gives
    // one empty field.
    const std::vector<Case> cases = {
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"a+b=c%2Bd", {{"a b", "c+d"}}},
        {"x=1&", {{"x", "1"}}},
        {"&", {{"", ""}}},
        {"=v", {}},
        {"a=%zz", {{"a", "%zz"}}},
        {"a=%4", {{"a", "%4"}}},
        {"a = 1", {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        request req;
        req.content = c.body;
        request_parser parser;
        // The content is set by hand and the form step called directly, so these rows do not
        // depend on headers or lengths. Success does not mean that there are fields: "=v" returns
        // true with none.
        ASSERT_TRUE(parser.parseFormUrlEncoded(req)) << c.body;
        Pairs got;
        for (const auto& f : req.formFields) {
            got.emplace_back(f.name, f.value);
        }
        EXPECT_EQ(got, c.pairs) << c.body;
    }
    // Empty content is the one input here for which the form step reports failure.
    request empty;
    request_parser parser;
    EXPECT_FALSE(parser.parseFormUrlEncoded(empty));
}

TEST(RequestParserTest, Cookies)
{
    struct Case {
        std::string value;
        std::map<std::string, std::string> cookies;
    };
    // The first equals sign divides name from value, so "a=b=c" gives "b=c". The last of two equal
    // names wins, a trailing blank stays in the value, and an entry without a name or an equals
    // sign is skipped without spoiling its neighbours.
    const std::vector<Case> cases = {
        {"a=1; b=2; a=3", {{"a", "3"}, {"b", "2"}}},
        {"sid=abc ", {{"sid", "abc "}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"x y=1", {{"y", "1"}}},
        {"a,b=1", {{"a,b", "1"}}},
        {"noequals; k=v", {{"k", "v"}}},
        {"=v", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        request req;
        request_parser::parseCookies(req, c.value);
        EXPECT_EQ(req.cookies, c.cookies) << c.value;
    }
}

TEST(RequestParserTest, MultipartForms)
{
    const Parsed p = parseAll(
        withBody("POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n", multipartBody));
    ASSERT_EQ(p.result, request_parser::good);
    ASSERT_EQ(p.req.parts.size(), 2u);
    EXPECT_EQ(p.req.parts[0].name, "field");
    EXPECT_EQ(p.req.parts[0].data, "value");
    EXPECT_EQ(p.req.parts[0].filename, "");
    EXPECT_EQ(p.req.parts[1].name, "upload");
    EXPECT_EQ(p.req.parts[1].filename, "a.txt");
    EXPECT_EQ(p.req.parts[1].contentType, "text/plain");
    // The line break before the closing delimiter belongs to the delimiter, so the data ends at
    // "line2"; the one in the middle is kept.
    EXPECT_EQ(p.req.parts[1].data, "line1\r\nline2");

    struct Case {
        std::string contentType;
        std::string body;
    };
    const std::vector<Case> bad = {
        // No boundary in the content type.
        {"multipart/form-data", multipartBody},
        // A part header in lower case does not name the disposition.
        {"multipart/form-data; boundary=XyZ", "--XyZ\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--"},
        // Not form-data.
        {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--"},
        // Nothing but delimiters.
        {"multipart/form-data; boundary=XyZ", "--XyZ\r\n--XyZ--\r\n"},
    };
    for (const auto& c : bad) {
        // withBody() supplies the right length, so a refusal comes from the content type or the
        // form itself and not from a body cut short.
        const Parsed b = parseAll(withBody("POST / HTTP/1.0\r\nContent-Type: " + c.contentType + "\r\n", c.body));
        EXPECT_EQ(b.result, request_parser::bad) << c.body;
    }
}

TEST(RequestParserTest, APartIsDataNeverABodyAgain)
{
    // A part that itself claims to be a multipart form keeps its bytes as they are.
    const std::string inner = "--In\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ny\r\n--In--";
    // The part claims a length of 3, less than its real size, and a boundary of its own. If either
    // header were obeyed, the data would be cut or a further part named "x" would appear.
    const std::string body = "--Out\r\nContent-Disposition: form-data; name=\"p\"\r\n"
                             "Content-Type: multipart/form-data; boundary=In\r\nContent-Length: 3\r\n\r\n" +
                             inner + "\r\n--Out--\r\n";
    const Parsed p = parseAll(withBody("POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=Out\r\n", body));
    ASSERT_EQ(p.result, request_parser::good);
    ASSERT_EQ(p.req.parts.size(), 1u);
    EXPECT_EQ(p.req.parts[0].data, inner);
}

// Each hostile input ends bad or parsed, in bounded time: a step per character, no backtracking.
TEST(RequestParserTest, HostileInputsEndInBoundedTime)
{
    auto post = [](const std::string& contentType, const std::string& body) {
        return withBody("POST / HTTP/1.0\r\nContent-Type: " + contentType + "\r\n", body);
    };
    // At 5 characters a line this stops at 24000 delimiters, 120000 characters. That is below the
    // size limit, so the body is read to its end and the multipart step really runs.
    std::string manyDelimiters;
    while (manyDelimiters.size() < 120000) {
        manyDelimiters += "--B\r\n";
    }
    std::string nameRun = "--B\r\nContent-Disposition: form-data; name=\"" + std::string(100000, 'a');
    struct Case {
        std::string name;
        std::string text;
        request_parser::result_type result;
    };
    // The last two cases and the one with many headers go past the size limit; the others stay
    // below it to reach the cookie, form and multipart steps. The two form bodies are equally
    // long, so the ampersands are not refused for their size: each of them ends a field, while the
    // percent signs contain no separator.
    const std::vector<Case> cases = {
        {"cookie with a long value", "GET / HTTP/1.0\r\nCookie: a=" + std::string(130000, 'v') + "\r\n\r\n",
         request_parser::good},
        {"cookie of token characters without =", "GET / HTTP/1.0\r\nCookie: " + std::string(100000, 't') + "\r\n\r\n",
         request_parser::good},
        {"cookie of many empty entries", "GET / HTTP/1.0\r\nCookie: " + std::string(130000, ';') + "\r\n\r\n",
         request_parser::good},
        {"many headers", "GET / HTTP/1.0\r\n" + [] {
             std::string h;
             while (h.size() < 140000) {
                 h += "A: b\r\n";
             }
             return h;
         }() + "\r\n",
         request_parser::bad},
        {"many delimiters", post("multipart/form-data; boundary=B", manyDelimiters), request_parser::bad},
        {"unterminated part name", post("multipart/form-data; boundary=B", nameRun), request_parser::bad},
        {"form of ampersands", post("application/x-www-form-urlencoded", std::string(130000, '&')),
         request_parser::bad},
        {"form of percents", post("application/x-www-form-urlencoded", std::string(130000, '%')),
         request_parser::good},
        {"endless target", "GET /" + std::string(200000, 'x'), request_parser::bad},
        {"endless header value", "GET / HTTP/1.0\r\nA: " + std::string(200000, 'x'), request_parser::bad},
    };
    for (const auto& c : cases) {
        // The steady clock is used because a change of the system time during the run cannot
        // distort the difference.
        const auto begin = std::chrono::steady_clock::now();
        const Parsed p = parseAll(c.text);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(p.result, c.result) << c.name;
        // An endless input, such as the target of 200000 characters, must be given up near the
        // limit and not read to its end.
        EXPECT_LE(p.consumed, request_parser::maxCharacters + 2) << c.name;
        // Generous: a linear pass takes milliseconds even under the sanitizers; backtracking takes minutes.
        EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    }
}

TEST(RequestTest, ContentTypeTests)
{
    request req;
    EXPECT_FALSE(req.isJson());
    EXPECT_FALSE(req.isFormUrlEncoded());
    EXPECT_FALSE(req.isMultipart());
    req.contentType = "application/json; charset=utf-8";
    EXPECT_TRUE(req.isJson());
    // Unlike header names, the media type is compared with its case; parameters after it, such as
    // a charset or a boundary, do no harm.
    req.contentType = "Application/JSON";
    EXPECT_FALSE(req.isJson());
    req.contentType = "multipart/form-data; boundary=x";
    EXPECT_TRUE(req.isMultipart());
    req.contentType = "application/x-www-form-urlencoded";
    EXPECT_TRUE(req.isFormUrlEncoded());
}

TEST(RequestTest, JsonContentIsFlat)
{
    request req;
    boost::property_tree::ptree tree;
    // Two levels of nesting are accepted, an object or a list inside the outer object. The dot in
    // the path below steps from one level to the next.
    req.content = "{\"Header\":{\"APIVersion\":\"2\"},\"list\":[1,2]}";
    req.contentAsJson(tree);
    EXPECT_EQ(tree.get<std::string>("Header.APIVersion"), "2");

    // The first three are refused for a third level or more, the last because it breaks off. Depth
    // matters because a recursive JSON reader uses stack for each level, and 100000 brackets could
    // exhaust it. Callers see the same exception type for both reasons.
    for (const std::string& deep : {std::string("{\"a\":{\"b\":{\"c\":1}}}"), std::string(100000, '['),
                                    std::string("{\"a\":[[1]]}"), std::string("{\"a\":")}) {
        request r;
        r.content = deep;
        boost::property_tree::ptree t;
        EXPECT_THROW(r.contentAsJson(t), boost::property_tree::json_parser_error) << deep.substr(0, 40);
    }
    // Brackets inside strings do not count.
    request s;
    // The value also contains an escaped quote. A bracket count that took it for the end of the
    // string would lose track of what is inside and what is outside.
    s.content = "{\"a\":\"{{{[[[\\\"\"}";
    boost::property_tree::ptree t;
    EXPECT_NO_THROW(s.contentAsJson(t));
}

TEST(UrlDecodeTest, Cases)
{
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // On a broken escape the function returns false, and out keeps what was decoded before it:
    // "x%zz" leaves "x". An escape cut off by the end of the text fails, but in "%4z" the single
    // valid digit is taken as the value 4 and the z is swallowed.
    const std::vector<Case> cases = {
        {"%41+b", true, "A b"}, {"%4", false, ""}, {"x%zz", false, "x"}, {"plain", true, "plain"},
        {"%4z", true, "\x04"}, {"%e4", true, "\xe4"}, {"", true, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(http::server::urlDecode(c.in, out), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

}  // namespace
