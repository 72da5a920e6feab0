/*
 * Holds one HTTP answer and turns it into the bytes of a response. Pages fill in status, body,
 * cookies and extra headers through the setters or the fields; toBuffers then settles the final
 * status and body, builds the header list and returns buffers that point into it. Status lines and
 * stock bodies come from one constant table, which also supplies the substitute for unknown codes.
 * Since the buffers refer to the reply's own strings and to static text, the reply has to stay
 * alive and unchanged until the write is done.
 */
#include "http/server/reply.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace http {
namespace server {

namespace {

struct status_entry {
    int status;
    std::string line;
    std::string title;
    std::string heading;
};

// Built at program start, read by every thread.
const std::vector<status_entry>& statusTable()
{
    // A function-local static lives until the program ends, so references to its rows and buffers
    // over its status lines stay valid while a write runs.
    static const std::vector<status_entry> table = {
        {200, "HTTP/1.0 200 OK\r\n", "", ""},
        {201, "HTTP/1.0 201 Created\r\n", "Created", "201 Created"},
        {202, "HTTP/1.0 202 Accepted\r\n", "Accepted", "202 Accepted"},
        {204, "HTTP/1.0 204 No Content\r\n", "No Content", "204 Content"},
        {300, "HTTP/1.0 300 Multiple Choices\r\n", "Multiple Choices", "300 Multiple Choices"},
        {301, "HTTP/1.0 301 Moved Permanently\r\n", "Moved Permanently", "301 Moved Permanently"},
        {302, "HTTP/1.0 302 Moved Temporarily\r\n", "Moved Temporarily", "302 Moved Temporarily"},
        {304, "HTTP/1.0 304 Not Modified\r\n", "Not Modified", "304 Not Modified"},
        {400, "HTTP/1.0 400 Bad Request\r\n", "Bad Request", "400 Bad Request"},
        {401, "HTTP/1.0 401 Unauthorized\r\n", "Unauthorized", "401 Unauthorized"},
        {403, "HTTP/1.0 403 Forbidden\r\n", "Forbidden", "403 Forbidden"},
        {404, "HTTP/1.0 404 Not Found\r\n", "Not Found", "404 Not Found"},
        {406, "HTTP/1.0 406 Not Acceptable\r\n", "Not Acceptable", "406 Not Acceptable"},
        {413, "HTTP/1.0 413 Request Entity Too Large\r\n", "Request Entity Too Large", "413 Request Entity Too Large"},
        {422, "HTTP/1.0 422 Unprocessable Entity\r\n", "Unprocessable Entity", "422 Unprocessable Entity"},
        {500, "HTTP/1.0 500 Internal Server Error\r\n", "Internal Server Error", "500 Internal Server Error"},
        {501, "HTTP/1.0 501 Not Implemented\r\n", "Not Implemented", "501 Not Implemented"},
        {502, "HTTP/1.0 502 Bad Gateway\r\n", "Bad Gateway", "502 Bad Gateway"},
        {503, "HTTP/1.0 503 Service Unavailable\r\n", "Service Unavailable", "503 Service Unavailable"},
    };
    return table;
}

// Remembers the 500 row while scanning, so an unknown status such as 418 or the unset -1 ends up
// there. The table must keep its 500 row: without it the last line would dereference a null
// pointer.
const status_entry& entryOf(int status)
{
    const status_entry* internalError = nullptr;
    for (const auto& entry : statusTable()) {
        if (entry.status == status) {
            return entry;
        }
        if (entry.status == 500) {
            internalError = &entry;
        }
    }
    return *internalError;
}

// Kept at namespace scope because the buffers refer to these strings instead of copying them;
// locals of toBuffers would be gone before the write.
const std::string nameValueSeparator = ": ";
const std::string crlf = "\r\n";

// "Thu, 01-Jan-1970 00:00:00 GMT" for 0: English names, four-digit year, independent of the locale.
std::string httpDate(std::int64_t secondsSinceEpoch)
{
    // Starts at Thursday because day 0, 1970-01-01, was one, so the day number modulo 7 is the
    // index directly.
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t dayNumber = secondsSinceEpoch / 86400;
    std::int64_t secondOfDay = secondsSinceEpoch % 86400;
    // Division truncates toward zero, so times before 1970 need a correction: -1 gives day 0 and
    // second -1, which becomes day -1 and second 86399, the last second of 1969-12-31.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --dayNumber;
    }
    std::int64_t weekday = dayNumber % 7;
    if (weekday < 0) {
        weekday += 7;
    }
    // Civil date of a day count (days from 1970-01-01), proleptic Gregorian calendar.
    std::int64_t z = dayNumber + 719468;
    // An era is 400 years, or 146097 days, counted from 1 March of year 0; the shift of 719468
    // moves day 0 onto that scale. For 1970-01-01, z is 719468, the era 4 and the day of the era
    // 135080.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    // The corrections take out leap days before dividing by 365. Day 135080 gives (135080 - 92 + 3
    // - 0) / 365 = 369, hence year 1969 counted from March.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t year = yearOfEra + era * 400;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Years here begin in March, which puts the leap day last and lets one formula cover the month
    // lengths. Day 306 gives mp 10, day 1 and month 1; January and February belong to the next
    // civil year, so 1969 becomes 1970.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) {
        ++year;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%s, %02d-%s-%04lld %02d:%02d:%02d GMT", days[weekday], static_cast<int>(day),
                  months[month - 1], static_cast<long long>(year), static_cast<int>(secondOfDay / 3600),
                  static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
    return text;
}

}  // namespace

std::string FrameOptions::headerValue() const
{
    return policy == 1 ? "sameorigin" : "deny";
}

reply::reply()
{
    reset();
}

// The default member initialisers run first, so the assignment works on a valid, empty reply.
reply::reply(reply&& other) noexcept
{
    *this = std::move(other);
}

reply& reply::operator=(reply&& other) noexcept
{
    // Without this check a self-move would end in reset() and wipe the reply. After a real move,
    // buffers obtained from the source are no longer usable, as short strings keep their text
    // inside the object; call toBuffers on the destination.
    if (this != &other) {
        status = other.status;
        frameOptions = std::move(other.frameOptions);
        extraHeaders = std::move(other.extraHeaders);
        cookies = std::move(other.cookies);
        content = std::move(other.content);
        authenticate = std::move(other.authenticate);
        refresh = std::move(other.refresh);
        location = std::move(other.location);
        secure = other.secure;
        strictTransport = other.strictTransport;
        maxAge = other.maxAge;
        contentType = std::move(other.contentType);
        headerList = std::move(other.headerList);
        other.reset();
    }
    return *this;
}

void reply::reset()
{
    status = -1;
    frameOptions = FrameOptions();
    extraHeaders.clear();
    cookies.clear();
    content.clear();
    authenticate.clear();
    refresh.clear();
    location.clear();
    secure = false;
    strictTransport = true;
    maxAge = 0;
    contentType.clear();
    headerList.clear();
}

reply reply::stockReply(int status)
{
    reply rep;
    rep.status = status;
    rep.content = stockBody(status);
    return rep;
}

void reply::redirect(const std::string& target)
{
    location = target;
    status = 302;
    content = stockBody(302);
}

void reply::setRefresh(const std::string& target)
{
    refresh = "15;url=" + target;
}

// Overwrites an earlier status, so a page that wants a code other than 200 sets it afterwards.
void reply::setContentType(const std::string& type)
{
    status = 200;
    contentType = type;
}

void reply::setJson(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    // write_json throws if it cannot write the tree; the fields are assigned after it, so the
    // reply then keeps its previous state.
    boost::property_tree::write_json(out, tree, true);
    content = out.str();
    status = 200;
    contentType = "application/json; charset=utf-8";
    maxAge = 0;
}

void reply::setNoCache()
{
    maxAge = 0;
}

void reply::setFrameOptions(const FrameOptions& options)
{
    frameOptions = options;
}

void reply::setSecure()
{
    secure = true;
}

void reply::setStrictTransport()
{
    strictTransport = true;
}

std::vector<boost::asio::const_buffer> reply::toBuffers()
{
    // Starting from an empty list keeps a second call from repeating headers. It also invalidates
    // the buffers of the previous call.
    headerList.clear();
    if (!location.empty()) {
        content = stockBody(302);
    }
    // Applies just to a reply whose status was left unset; a page that set 200 over a plain
    // connection keeps it. Both body replacements must come before Content-Length is computed, or
    // the length would not match the body sent.
    if (strictTransport && !secure && status == -1) {
        content = stockBody(301);
        status = 301;
    }

    headerList.push_back(header{"Content-Length", std::to_string(content.size())});
    if (!location.empty()) {
        headerList.push_back(header{"Location", location});
    }
    if (!authenticate.empty()) {
        headerList.push_back(header{"WWW-Authenticate", authenticate});
    }
    if (strictTransport) {
        headerList.push_back(header{"Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload"});
    }
    headerList.push_back(header{"X-Frame-Options", frameOptions.headerValue()});
    if (maxAge != 0) {
        headerList.push_back(header{"Cache-Control", "max-age=" + std::to_string(maxAge)});
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // Gives the same lifetime as an absolute date for caches that don't understand max-age:
        // with maxAge 3600 it lies one hour after now.
        headerList.push_back(header{"Expires", httpDate(now + maxAge)});
    } else {
        headerList.push_back(header{"Cache-Control", "no-cache, no-store, must-revalidate"});
        headerList.push_back(header{"Pragma", "no-cache"});
        headerList.push_back(header{"Expires", "0"});
    }
    headerList.push_back(header{"X-Content-Type-Options", "nosniff"});
    headerList.push_back(header{"X-XSS-Protection", "1; mode=block"});
    for (const auto& c : cookies) {
        std::string value = c.name + "=" + c.value + "; Path=" + c.path + "; Expires=" + httpDate(c.expiry);
        if (secure) {
            value += "; secure";
        }
        // HTTPOnly keeps the cookie out of reach of scripts in the page.
        value += "; HTTPOnly";
        headerList.push_back(header{"Set-Cookie", value});
    }
    if (!refresh.empty()) {
        headerList.push_back(header{"Refresh", refresh});
    }
    for (const auto& h : extraHeaders) {
        headerList.push_back(h);
    }
    headerList.push_back(header{"Content-Type", contentType.empty() ? "text/html; charset=utf-8" : contentType});

    // Taken once headerList is complete, because a later push_back could reallocate the vector and
    // leave the buffers pointing at freed strings.
    std::vector<boost::asio::const_buffer> buffers;
    // Four buffers per header, plus the status line, the blank line and the content: 10 headers
    // need 43.
    buffers.reserve(headerList.size() * 4 + 3);
    buffers.push_back(boost::asio::buffer(statusLine(status)));
    for (const auto& h : headerList) {
        buffers.push_back(boost::asio::buffer(h.name));
        buffers.push_back(boost::asio::buffer(nameValueSeparator));
        buffers.push_back(boost::asio::buffer(h.value));
        buffers.push_back(boost::asio::buffer(crlf));
    }
    buffers.push_back(boost::asio::buffer(crlf));
    buffers.push_back(boost::asio::buffer(content));
    return buffers;
}

const std::string& statusLine(int status)
{
    return entryOf(status).line;
}

std::string stockBody(int status)
{
    const status_entry& entry = entryOf(status);
    // Tests the row found, not the argument: 200 has an empty body, whereas an unknown code has
    // landed on the 500 row and gets its page.
    if (entry.status == 200) {
        return std::string();
    }
    return "<html><head><title>" + entry.title + "</title></head><body><h1>" + entry.heading + "</h1></body></html>";
}

std::string mimeTypeForExtension(const std::string& extension)
{
    static const std::pair<const char*, const char*> table[] = {
        {"gif", "image/gif"},          {"htm", "text/html; charset=utf-8"}, {"html", "text/html; charset=utf-8"},
        {"jpg", "image/jpeg"},         {"png", "image/png"},                {"json", "application/json"},
        {"css", "text/css"},           {"ico", "image/x-icon"},             {"ttf", "application/x-font-ttf"},
        {"js", "application/javascript"}, {"svg", "image/svg+xml"},
    };
    for (const auto& entry : table) {
        // Compares the text, since one side is a std::string. An extension has to match a row in
        // full, so "jpeg" falls through to "text/plain" although "jpg" is listed.
        if (extension == entry.first) {
            return entry.second;
        }
    }
    return "text/plain";
}

}  // namespace server
}  // namespace http
