/*
 * Draws bytes from RAND_bytes and writes them as hex; both failures end in an empty text, which
 * callers have to test for.
 */
#include "velto/crypto/RandomHex.h"

#include <vector>

#include <boost/algorithm/hex.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "velto/base/Log.h"

namespace {
Velto::log::Logger lg("---");
}

std::string genRandHexString(std::size_t n)
{
    int count = 0;
    try {
        // The checked cast comes before the buffer, so an oversized count is refused without
        // allocating it.
        count = boost::numeric_cast<int>(n);
    } catch (const boost::numeric::positive_overflow& e) {
        VELTO_LOG(lg, ERROR) << "Positive overflow: Casting size_t to int. " << e.what();
        return std::string();
    }
    std::vector<unsigned char> bytes(n);
    if (RAND_bytes(bytes.data(), count) != 1) {
        VELTO_LOG(lg, DEBUG) << "genRandHexString: Error generating random bytes. Error code: " << ERR_get_error();
        return std::string();
    }
    std::string text;
    // Two digits a byte: 32 bytes make 64 characters.
    text.reserve(2 * n);
    boost::algorithm::hex(bytes.begin(), bytes.end(), std::back_inserter(text));
    return text;
}
