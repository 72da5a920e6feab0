#pragma once
// The answer to one console request, while pages build it and while the connection writes it.
//
// Every reply carries the console's security headers: Strict-Transport-Security (unless switched off),
// X-Frame-Options, the cache headers, X-Content-Type-Options and X-XSS-Protection. `toBuffers` builds the
// exact bytes as a gather list that points into the reply's own texts, so a reply must not change
// until its write has completed. A reply belongs to one connection and is touched only by that
// connection's handlers. The status lines, stock bodies and the MIME table are constants any thread
// may read.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "http/server/request.h"

namespace http {
namespace server {

// The X-Frame-Options policy the site copies into every reply: "sameorigin" for policy 1, "deny"
// otherwise; the text is kept for the site and not written.
struct FrameOptions {
    int policy = 0;
    std::string text;

    std::string headerValue() const;
};

// A cookie to set; expiry in seconds since 1970-01-01 00:00:00 UTC.
struct cookie {
    std::string name;
    std::string value;
    std::string path;
    std::int64_t expiry = 0;
};

class reply {
public:
    reply();
    reply(const reply&) = delete;
    reply& operator=(const reply&) = delete;
    reply(reply&& other) noexcept;
    // Takes over every field of the source, the header list included, and leaves the source empty.
    reply& operator=(reply&& other) noexcept;

    // Every field back to its initial value.
    void reset();

    // A fresh reply with the status and its stock body.
    static reply stockReply(int status);

    // Status 302 to the target with the stock 302 body.
    void redirect(const std::string& target);
    // Makes the browser load the target after 15 seconds.
    void setRefresh(const std::string& target);
    // Status 200 with that content type.
    void setContentType(const std::string& type);
    // The tree as indented JSON, status 200, "application/json; charset=utf-8", not cacheable.
    void setJson(const boost::property_tree::ptree& tree);
    void setNoCache();
    void setFrameOptions(const FrameOptions& options);
    void setSecure();
    void setStrictTransport();

    // Builds the header list and returns the buffers to write: status line, headers, blank line,
    // content. They point into this reply and the constant status lines.
    std::vector<boost::asio::const_buffer> toBuffers();

    // -1: not set yet.
    int status = -1;
    FrameOptions frameOptions;
    // Headers added by pages, written after the fixed ones and before Content-Type.
    std::vector<header> extraHeaders;
    std::vector<cookie> cookies;
    std::string content;
    std::string authenticate;
    std::string refresh;
    std::string location;
    // Sent over TLS: cookies get "; secure".
    bool secure = false;
    bool strictTransport = true;
    // Cache lifetime in seconds; 0 is not cacheable.
    int maxAge = 0;
    // Empty: "text/html; charset=utf-8".
    std::string contentType;
    // The headers as toBuffers wrote them; hold the texts while the write runs.
    std::vector<header> headerList;
};

// The status line of a status; the 500 line for any status not known (-1 included).
const std::string& statusLine(int status);
// The stock body of a status; the 500 body for any status not known.
std::string stockBody(int status);
// The MIME type of a file extension without its dot (exact, case-sensitive); "text/plain" otherwise.
std::string mimeTypeForExtension(const std::string& extension);

}  // namespace server
}  // namespace http
