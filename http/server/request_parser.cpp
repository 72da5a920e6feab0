/*
 * Turns the bytes of an HTTP request into the fields of a request, one byte per call, with the
 * position in the grammar kept in _state. consume walks the request line and headers, hands each
 * finished header to interpretHeader, and then either finishes at the blank line or collects the
 * announced number of body bytes. The last body byte triggers parseBody, which splits form bodies
 * by content type. Each multipart piece goes through a fresh parser of the same class that starts
 * at the header lines and counts its bytes down.
 */
#include "http/server/request_parser.h"

#include <algorithm>
#include <limits>

#include "velto/base/common.h"

namespace http {
namespace server {

namespace {

// The parameter must stay unsigned: where plain char is signed, a byte such as 0xE9 would be
// negative and pass this test. consume casts each byte before it calls these helpers.
bool isChar(unsigned char c)
{
    return c <= 127;
}

bool isControl(unsigned char c)
{
    return c < 32 || c == 127;
}

bool isSeparator(unsigned char c)
{
    switch (c) {
    case '\t': case ' ': case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<':
    case '=': case '>': case '?': case '@': case '[': case '\\': case ']': case '{': case '}':
        return true;
    default:
        return false;
    }
}

// Method and header names are made of these bytes. Bytes from 128 up fail here, although the
// target and header values accept them.
bool isToken(unsigned char c)
{
    return isChar(c) && !isControl(c) && !isSeparator(c);
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// The characters a cookie name may have: letters, digits and ! # $ % & ' * + , - . ^ _ ` | ~.
bool isCookieNameChar(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || (c >= '+' && c <= '.')) {
        return true;
    }
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '^': case '_': case '`':
    case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isBoundaryChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_';
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale.
std::string lowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A length as plain decimal digits that fit in 64 bits: no sign, no blank.
bool readLength(const std::string& text, std::uint64_t& value)
{
    if (text.empty()) {
        return false;
    }
    std::uint64_t number = 0;
    for (const char character : text) {
        const unsigned char c = static_cast<unsigned char>(character);
        if (!isDigit(c)) {
            return false;
        }
        const unsigned digit = c - '0';
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a 5 still fits and gives the 64-bit maximum, while a 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    value = number;
    return true;
}

// Compares names exactly, case included, unlike interpretHeader, which lowers them first. The
// pointer leads into req.headers and holds only while that list is unchanged.
const std::string* lastHeader(const request& req, const char* name)
{
    const std::string* found = nullptr;
    for (const auto& h : req.headers) {
        if (h.name == name) {
            found = &h.value;
        }
    }
    return found;
}

// Checks a part's disposition: `form-data; name="N"` optionally followed by `; filename="F"`, ending
// the text. Fills name and file name on success.
bool readDisposition(const std::string& disposition, std::string& name, std::string& filename)
{
    static const std::string lead = "form-data; name=\"";
    static const std::string fileLead = "; filename=\"";
    // A candidate that fails any check below is dropped and the search resumes one character
    // later, so the outputs are written only once a whole match has been found.
    for (std::size_t at = disposition.find(lead); at != std::string::npos; at = disposition.find(lead, at + 1)) {
        std::size_t begin = at + lead.size();
        std::size_t end = disposition.find('"', begin);
        if (end == std::string::npos || end == begin) {
            continue;
        }
        std::size_t rest = end + 1;
        if (rest == disposition.size()) {
            name = disposition.substr(begin, end - begin);
            filename.clear();
            return true;
        }
        if (disposition.compare(rest, fileLead.size(), fileLead) != 0) {
            continue;
        }
        std::size_t fileBegin = rest + fileLead.size();
        std::size_t fileEnd = disposition.find('"', fileBegin);
        // The closing quote must be the last character of the text, and an empty file name is
        // refused just as an empty name is.
        if (fileEnd == std::string::npos || fileEnd == fileBegin || fileEnd + 1 != disposition.size()) {
            continue;
        }
        name = disposition.substr(begin, end - begin);
        filename = disposition.substr(fileBegin, fileEnd - fileBegin);
        return true;
    }
    return false;
}

// The boundary the content type names after "multipart/form-data; boundary=", or empty.
std::string boundaryOf(const std::string& contentType)
{
    static const std::string lead = "multipart/form-data; boundary=";
    for (std::size_t at = contentType.find(lead); at != std::string::npos; at = contentType.find(lead, at + 1)) {
        std::size_t begin = at + lead.size();
        std::size_t end = begin;
        while (end < contentType.size() && isBoundaryChar(static_cast<unsigned char>(contentType[end]))) {
            ++end;
        }
        // The value ends at the first character outside the boundary set. If it starts with one,
        // such as a quote, nothing is collected and the search goes on.
        if (end > begin) {
            return contentType.substr(begin, end - begin);
        }
    }
    return std::string();
}

}  // namespace

// Starts in state 15, the beginning of a header line, because a piece has no request line. length
// must be the exact number of bytes that will be fed, since the countdown alone tells where the
// data ends.
request_parser request_parser::forPart(std::uint64_t length)
{
    request_parser parser;
    parser._state = 15;
    parser._partBytesLeft = length;
    parser._part = true;
    return parser;
}

// Callers must stop at the first good or bad, as parse does. No final state is entered, so a
// further byte after a complete body would be appended to the content and the body parsed a second
// time.
request_parser::result_type request_parser::consume(request& req, char input)
{
    const unsigned char c = static_cast<unsigned char>(input);
    // The count covers request line, headers and body together. It is compared before it is
    // raised, so byte 131073 compares 131072 and passes, and the next one is bad.
    if (_characters++ > maxCharacters) {
        return bad;
    }
    // Counted down before the switch, so inside the states zero means that the current byte is the
    // last of the piece.
    if (_partBytesLeft != 0) {
        --_partBytesLeft;
    }

    switch (_state) {
    case 0:
        if (!isToken(c)) {
            return bad;
        }
        _methodText.push_back(input);
        _state = 1;
        return indeterminate;
    case 1:
        if (c == ' ') {
            if (_methodText == "GET") {
                req.method = request::GET;
            } else if (_methodText == "POST") {
                req.method = request::POST;
            } else if (_methodText == "PUT") {
                req.method = request::PUT;
            } else if (_methodText == "DELETE") {
                req.method = request::DELETE;
            }
            // An unrecognised method is not an error here: req.method keeps its value and parsing
            // goes on.
            _state = 2;
            return indeterminate;
        }
        if (!isToken(c)) {
            return bad;
        }
        _methodText.push_back(input);
        return indeterminate;
    case 2:
        if (c == ' ') {
            _state = 5;
        } else if (isControl(c)) {
            return bad;
        } else if (c == '?') {
            // The '?' goes into uri only; neither path nor queryString contains it.
            req.uri.push_back(input);
            _state = 3;
        } else {
            req.path.push_back(input);
            req.uri.push_back(input);
        }
        return indeterminate;
    case 3:
        // A name that reaches the end of the target without '=' stays in queryString but is not
        // stored as a parameter. An '&' has no special meaning in this state and becomes part of
        // the name.
        if (c == ' ') {
            _state = 5;
        } else if (isControl(c)) {
            return bad;
        } else if (c == '=') {
            req.queryString.push_back(input);
            req.uri.push_back(input);
            _state = 4;
        } else {
            _queryName.push_back(input);
            req.queryString.push_back(input);
            req.uri.push_back(input);
        }
        return indeterminate;
    case 4:
        if (c == ' ') {
            // The last pair is stored only if both its name and value are non-empty, whereas a
            // pair ended by '&' is stored even when one is empty. For "a=&b=" the map gets "a"
            // with an empty value and no "b".
            if (!_queryName.empty() && !_queryValue.empty() && !storeQueryParameter(req)) {
                return bad;
            }
            _state = 5;
        } else if (isControl(c)) {
            return bad;
        } else if (c == '&') {
            if (!storeQueryParameter(req)) {
                return bad;
            }
            _queryName.clear();
            _queryValue.clear();
            req.queryString.push_back(input);
            req.uri.push_back(input);
            _state = 3;
        } else {
            // A further '=' lands here as well, so "a=b=c" gives "a" the value "b=c".
            _queryValue.push_back(input);
            req.queryString.push_back(input);
            req.uri.push_back(input);
        }
        return indeterminate;
    case 5: case 6: case 7: case 8: {
        static const char expected[] = "HTTP";
        // States 5 to 8 index the letters H, T, T, P, so these four numbers must stay consecutive
        // and be followed by 9.
        if (c != static_cast<unsigned char>(expected[_state - 5])) {
            return bad;
        }
        ++_state;
        return indeterminate;
    }
    case 9:
        if (c != '/') {
            return bad;
        }
        req.httpVersionMajor = 0;
        req.httpVersionMinor = 0;
        _state = 10;
        return indeterminate;
    case 10:
    case 11:
        // The dot is accepted only in state 11, after at least one digit. The minor number below
        // uses states 12 and 13 in the same way for its closing CR.
        if (_state == 11 && c == '.') {
            _state = 12;
            return indeterminate;
        }
        if (!isDigit(c)) {
            return bad;
        }
        req.httpVersionMajor = req.httpVersionMajor * 10 + (c - '0');
        _state = 11;
        return indeterminate;
    case 12:
    case 13:
        if (_state == 13 && c == '\r') {
            _state = 14;
            return indeterminate;
        }
        if (!isDigit(c)) {
            return bad;
        }
        req.httpVersionMinor = req.httpVersionMinor * 10 + (c - '0');
        _state = 13;
        return indeterminate;
    case 14:
        if (c != '\n') {
            return bad;
        }
        _state = 15;
        return indeterminate;
    case 15:
        // A line that begins with a blank would continue the previous header (folding): refused.
        if (c == '\r') {
            _state = 21;
            return indeterminate;
        }
        // The CR of the closing blank line was handled above, so a request with exactly 100
        // headers still completes; only the first byte of another header is refused.
        if (!isToken(c) || req.headers.size() >= maxHeaderLines) {
            return bad;
        }
        req.headers.push_back(header{std::string(1, input), std::string()});
        _state = 17;
        return indeterminate;
    case 17:
        if (c == ':') {
            _state = 18;
            return indeterminate;
        }
        if (!isToken(c)) {
            return bad;
        }
        req.headers.back().name.push_back(input);
        return indeterminate;
    case 18:
        // Exactly one blank must follow the colon. Any more blanks become part of the value, which
        // is stored untrimmed.
        if (c != ' ') {
            return bad;
        }
        _state = 19;
        return indeterminate;
    case 19:
        if (c == '\r') {
            // The value is complete at its CR, so the header is interpreted here. Checking the
            // length now bounds the reserve made in state 21.
            if (!interpretHeader(req) || _contentLength > maxContentLength) {
                return bad;
            }
            _state = 20;
            return indeterminate;
        }
        // Tab counts as a control character, so a value containing one is refused.
        if (isControl(c)) {
            return bad;
        }
        req.headers.back().value.push_back(input);
        return indeterminate;
    case 20:
        if (c != '\n') {
            return bad;
        }
        _state = 15;
        return indeterminate;
    case 21:
        if (c != '\n') {
            return bad;
        }
        if (_part) {
            // A part's bytes after its blank line are its data, whatever its headers say.
            if (_partBytesLeft == 0) {
                return good;
            }
            _state = 22;
            return indeterminate;
        }
        if (_contentLength >= 1) {
            req.content.reserve(static_cast<std::size_t>(_contentLength));
            _state = 22;
            return indeterminate;
        }
        return good;
    case 22:
        req.content.push_back(input);
        if (_part) {
            return _partBytesLeft != 0 ? indeterminate : good;
        }
        // The counter starts at 1 and names the byte just stored. With a length of 3, the first
        // two bytes raise it to 2 and then 3, and the third finds 3 < 3 false and goes on to
        // parseBody.
        if (_bodyCounter < _contentLength) {
            ++_bodyCounter;
            return indeterminate;
        }
        return parseBody(req) ? good : bad;
    default:
        return bad;
    }
}

// Runs once for each completed header line, which is the last entry in req.headers. False makes
// the whole request bad.
bool request_parser::interpretHeader(request& req)
{
    const header& h = req.headers.back();
    if (_part) {
        // A part's headers are looked up by name afterwards; none of them steers this parser.
        return true;
    }
    const std::string name = lowerAscii(h.name);
    if (name == "content-length") {
        // Two lengths could be read differently by two readers: refused, as is any transfer coding.
        if (_contentLengthSeen) {
            return false;
        }
        _contentLengthSeen = true;
        return readLength(h.value, _contentLength);
    }
    if (name == "transfer-encoding") {
        return false;
    }
    if (name == "content-type") {
        // A repeated Content-Type or Authorization header replaces the earlier value, while
        // cookies from several Cookie headers add up in the same map.
        req.contentType = h.value;
    } else if (name == "cookie") {
        return parseCookies(req, h.value);
    } else if (name == "authorization") {
        req.authorization = h.value;
    }
    return true;
}

bool request_parser::storeQueryParameter(request& req)
{
    req.queryParameters[_queryName] = _queryValue;
    // Checked after the insertion, and a repeated name adds no entry, so it is the 1001st distinct
    // name that fails.
    return req.queryParameters.size() <= maxParameters;
}

// Through consume this runs only for a body of at least one byte. A content type that is neither
// form kind succeeds with the raw bytes left in content.
bool request_parser::parseBody(request& req)
{
    if (req.isFormUrlEncoded()) {
        return parseFormUrlEncoded(req);
    }
    if (req.isMultipart()) {
        return parseMultipart(req);
    }
    return true;
}

// Decodes in one pass: text collects the current run, '=' turns it into the name, and '&' stores
// the pair. The switch looks at raw characters, so an escaped "%26" (2 * 16 + 6 = 38, '&') becomes
// data and does not split the field.
bool request_parser::parseFormUrlEncoded(request& req)
{
    const std::string& content = req.content;
    if (content.empty()) {
        return false;
    }
    std::string name;
    std::string text;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        switch (c) {
        // A raw blank is dropped; only '+' and "%20" produce one.
        case ' ':
            break;
        case '%':
            if (i + 2 < content.size()) {
                const int high = Velto::hexDigitValue(content[i + 1]);
                const int low = Velto::hexDigitValue(content[i + 2]);
                if (high >= 0 && low >= 0) {
                    text.push_back(static_cast<char>(high * 16 + low));
                    // Together with the loop's own ++i this skips both hex digits. The break
                    // leaves the switch, not the loop, so the literal '%' below is added only for
                    // an incomplete or invalid escape.
                    i += 2;
                    break;
                }
            }
            text.push_back('%');
            break;
        case '+':
            text.push_back(' ');
            break;
        case '=':
            // At the first '=' of a pair name is still empty, so the swap also leaves text empty,
            // ready for the value.
            name.swap(text);
            break;
        case '&':
            if (req.formFields.size() >= maxParameters) {
                return false;
            }
            req.formFields.push_back(header{name, text});
            name.clear();
            text.clear();
            break;
        default:
            text.push_back(c);
            break;
        }
    }
    // The last pair has no '&' to store it. It is kept only if it has a name, so "a=1&" yields one
    // field, not two.
    if (!name.empty()) {
        if (req.formFields.size() >= maxParameters) {
            return false;
        }
        req.formFields.push_back(header{name, text});
    }
    return true;
}

// First cuts the content into the ranges between delimiters, then parses each non-empty range as a
// part. One range without a valid disposition fails the whole body, and so does a body without any
// part.
bool request_parser::parseMultipart(request& req)
{
    const std::string boundary = boundaryOf(req.contentType);
    if (boundary.empty()) {
        return false;
    }
    // The delimiter is "--" and the boundary, with an optional CR LF before it and an optional "--",
    // CR and LF after it; found by plain search.
    const std::string marker = "--" + boundary;
    const std::string& content = req.content;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // begin, end
    std::size_t pieceBegin = 0;
    std::size_t at = content.find(marker);
    while (at != std::string::npos) {
        std::size_t matchBegin = at;
        // The CR LF before a delimiter belongs to the delimiter, not to the data. Requiring at >=
        // pieceBegin + 2 keeps the test from reaching back into the line end of the previous
        // delimiter.
        if (at >= pieceBegin + 2 && content.compare(at - 2, 2, "\r\n") == 0) {
            matchBegin = at - 2;
        }
        std::size_t matchEnd = at + marker.size();
        if (content.compare(matchEnd, 2, "--") == 0) {
            matchEnd += 2;
        }
        if (matchEnd < content.size() && content[matchEnd] == '\r') {
            ++matchEnd;
        }
        if (matchEnd < content.size() && content[matchEnd] == '\n') {
            ++matchEnd;
        }
        // For boundary B and content "--B", CR LF, "X", CR LF, "--B--", CR LF, the first match
        // adds the empty range 0 to 0 and sets pieceBegin to 5. The second, at 8, adds 5 to 6,
        // which is just the X, and moves pieceBegin to 15, the end.
        pieces.emplace_back(pieceBegin, matchBegin);
        pieceBegin = matchEnd;
        at = content.find(marker, pieceBegin);
    }
    // Bytes after the last delimiter form a piece like any other and so need a disposition too.
    if (pieceBegin < content.size()) {
        pieces.emplace_back(pieceBegin, content.size());
    }

    bool appended = false;
    for (const auto& piece : pieces) {
        // Skips the empty range in front of an opening delimiter, which would otherwise fail the
        // disposition check.
        if (piece.second <= piece.first) {
            continue;
        }
        if (req.parts.size() >= maxParameters) {
            return false;
        }
        const std::uint64_t length = piece.second - piece.first;
        // A separate request receives the piece's headers and data, so they do not mix with those
        // of the outer request.
        request partRequest;
        request_parser parser = forPart(length);
        parser.parse(partRequest, content.begin() + static_cast<std::ptrdiff_t>(piece.first),
                     content.begin() + static_cast<std::ptrdiff_t>(piece.second));

        form_part part;
        if (const std::string* v = lastHeader(partRequest, "Content-Type")) {
            part.contentType = *v;
        }
        if (const std::string* v = lastHeader(partRequest, "Content-Disposition")) {
            part.contentDisposition = *v;
        }
        if (const std::string* v = lastHeader(partRequest, "Content-Transfer-Encoding")) {
            part.transferEncoding = *v;
        }
        if (!readDisposition(part.contentDisposition, part.name, part.filename)) {
            return false;
        }
        part.data = std::move(partRequest.content);
        req.parts.push_back(std::move(part));
        appended = true;
    }
    return appended;
}

bool request_parser::parseCookies(request& req, const std::string& value)
{
    // Each ';'-separated entry is a name, '=' and a value; the name is the run of name characters
    // right before the first '=', the value everything after it (trailing blanks kept).
    std::size_t begin = 0;
    // Uses <= so that an empty value or one ending in ';' gives a last empty entry, which has no
    // '=' and is skipped. begin then becomes size + 1 and ends the loop.
    while (begin <= value.size()) {
        std::size_t end = value.find(';', begin);
        if (end == std::string::npos) {
            end = value.size();
        }
        // Only this entry is searched, so many entries cost one pass over the value.
        std::size_t equals = static_cast<std::size_t>(
            std::find(value.begin() + static_cast<std::ptrdiff_t>(begin),
                      value.begin() + static_cast<std::ptrdiff_t>(end), '=') -
            value.begin());
        if (equals < end) {
            std::size_t nameBegin = equals;
            // Walks back from '=' and never past the start of the entry. For " x=1=2" it stops at
            // the blank, giving the name "x" and the value "1=2".
            while (nameBegin > begin && isCookieNameChar(static_cast<unsigned char>(value[nameBegin - 1]))) {
                --nameBegin;
            }
            if (nameBegin < equals) {
                req.cookies[value.substr(nameBegin, equals - nameBegin)] = value.substr(equals + 1, end - equals - 1);
                // The map holds the cookies of all Cookie headers so far and a repeated name
                // replaces its value, so the limit counts distinct names across the request.
                if (req.cookies.size() > maxCookies) {
                    return false;
                }
            }
        }
        begin = end + 1;
    }
    return true;
}

// Walks all headers, parameters and cookies on each call, so its cost grows with them. Form fields
// and parts are not in the sum; through consume they appear only with the last body byte.
std::size_t request_parser::heldBytes(const request& req) const
{
    // The strings' capacities, and a rough price for each node and entry of the maps and lists.
    constexpr std::size_t entryCost = 128;
    std::size_t held = _methodText.capacity() + _queryName.capacity() + _queryValue.capacity() + req.path.capacity() +
                       req.uri.capacity() + req.queryString.capacity() + req.contentType.capacity() +
                       req.content.capacity() + req.authorization.capacity();
    for (const header& h : req.headers) {
        held += sizeof(header) + h.name.capacity() + h.value.capacity();
    }
    for (const auto& pair : req.queryParameters) {
        held += entryCost + pair.first.capacity() + pair.second.capacity();
    }
    for (const auto& pair : req.cookies) {
        held += entryCost + pair.first.capacity() + pair.second.capacity();
    }
    return held;
}

}  // namespace server
}  // namespace http
