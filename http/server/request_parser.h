#pragma once
// The incremental parser of one console request: a plain state machine that takes one character per
// step and needs no look-ahead, so a request may arrive split across any number of reads.
//
// Besides the request line and headers it fills the query parameters, the cookies, the Authorization
// value and the body's form fields or multipart parts. It bounds what one request may cost: at most
// 131073 characters in all, a body of at most 131072 bytes, 100 header lines, 50 cookies, 1,000 query
// parameters and 1,000 form fields or parts (a short line or pair costs far more to keep than its
// bytes), no regular expression and no recursion over the request's bytes. Folded header lines, a
// repeated Content-Length, one that is not plain decimal digits and any Transfer-Encoding are bad. A
// connection owns one parser, never reset; it logs nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "http/server/request.h"

namespace http {
namespace server {

class request_parser {
public:
    enum result_type { good, bad, indeterminate };

    // Characters a request may have before the next one makes it bad, and the largest body.
    static constexpr std::uint64_t maxCharacters = 0x20000;
    static constexpr std::uint64_t maxContentLength = 0x20000;
    static constexpr std::size_t maxHeaderLines = 100;
    static constexpr std::size_t maxCookies = 50;
    static constexpr std::size_t maxParameters = 1000;

    request_parser() = default;

    // Feeds [begin, end) to consume and stops at the first decided result. Returns the result and the
    // position after the last character consumed (end when undecided).
    template <typename InputIterator>
    std::pair<result_type, InputIterator> parse(request& req, InputIterator begin, InputIterator end)
    {
        while (begin != end) {
            result_type result = consume(req, *begin++);
            if (result != indeterminate) {
                return std::make_pair(result, begin);
            }
        }
        return std::make_pair(indeterminate, begin);
    }

    // One step of the machine.
    result_type consume(request& req, char input);

    // Body readers; true on success. Public so the forms' tests can drive them directly.
    bool parseBody(request& req);
    bool parseFormUrlEncoded(request& req);
    bool parseMultipart(request& req);
    // False when the request would hold more than maxCookies cookies.
    static bool parseCookies(request& req, const std::string& value);

    // Roughly the memory the request and this parser hold now, for the server's cap on what
    // unfinished requests may hold together.
    std::size_t heldBytes(const request& req) const;

private:
    bool interpretHeader(request& req);
    // Stores the query pair read so far; false past maxParameters.
    bool storeQueryParameter(request& req);
    // The parser of one multipart piece: its headers by the machine, everything after the blank line
    // as data.
    static request_parser forPart(std::uint64_t length);

    std::string _methodText;
    std::string _queryName;
    std::string _queryValue;
    std::uint64_t _bodyCounter = 1;
    std::uint64_t _contentLength = 0;
    std::uint64_t _partBytesLeft = 0;
    std::uint64_t _characters = 0;
    int _state = 0;
    bool _contentLengthSeen = false;
    bool _part = false;
};

}  // namespace server
}  // namespace http
