#pragma once
// The incremental parser of one console request: a plain state machine that takes one character per
// step and needs no look-ahead, so a request may arrive split across any number of reads.
//
// Besides the request line and headers it fills the query parameters, the cookies, the Authorization
// value and the body's form fields or multipart parts. It bounds what one request may cost: at most
// 131073 characters in all, a body of at most 131072 bytes, no regular expression and no recursion
// over the request's bytes. Folded header lines, a repeated Content-Length and any Transfer-Encoding
// are bad. A connection owns one parser, never reset; it logs nothing.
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
    static void parseCookies(request& req, const std::string& value);

private:
    bool interpretHeader(request& req);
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
