#pragma once
// A parsed HTTP request of the web console, as the site and the forms see it.
//
// Filled by `request_parser` from the bytes one connection reads; the connection stores the peer's
// address in it. A request belongs to one connection and is touched only by that connection's
// handlers, one at a time (the request handler reads it from inside the read completion).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace http {
namespace server {

// A name and a value: a request header, a form field or a reply header.
struct header {
    std::string name;
    std::string value;
};

// One part of a multipart form body. `data` is the part's bytes after its blank line, taken as data.
struct form_part {
    std::string contentType;
    std::string contentDisposition;
    std::string transferEncoding;
    std::string data;
    std::string name;
    std::string filename;
};

struct request {
    // Method numbers; 0 for any other method.
    static constexpr std::uint32_t GET = 1;
    static constexpr std::uint32_t POST = 2;
    static constexpr std::uint32_t PUT = 4;
    static constexpr std::uint32_t DELETE = 8;

    std::uint32_t method = 0;
    // The target up to the first '?', as received (not percent-decoded).
    std::string path;
    // The whole target as received.
    std::string uri;
    // What follows the first '?'.
    std::string queryString;
    // Query names and values as received; a later name replaces an earlier one.
    std::map<std::string, std::string> queryParameters;
    std::uint32_t httpVersionMajor = 0;
    std::uint32_t httpVersionMinor = 0;
    // Every header line in arrival order, names as sent.
    std::vector<header> headers;
    // The last "content-type" value.
    std::string contentType;
    std::string content;
    // The pairs of a URL-encoded body in body order, duplicates kept.
    std::vector<header> formFields;
    std::map<std::string, std::string> cookies;
    std::vector<form_part> parts;
    // The peer's IP address text.
    std::string remoteAddress;
    // The last "authorization" value.
    std::string authorization;

    // The value of the last header of that name, whatever its case; null when there is none.
    const std::string* lastHeader(const char* name) const;

    // Exact, case-sensitive prefix tests of the content type.
    bool isFormUrlEncoded() const;
    bool isJson() const;
    bool isMultipart() const;

    // Reads the content as a JSON document. Throws boost::property_tree::json_parser_error for
    // malformed JSON and for a document nested deeper than two levels (a form body is flat; the
    // depth is checked before the reader sees the text).
    void contentAsJson(boost::property_tree::ptree& tree) const;
};

// Percent-decoding with '+' as a blank. False on a bad escape; the output then holds what was decoded
// so far.
bool urlDecode(const std::string& in, std::string& out);

}  // namespace server
}  // namespace http
