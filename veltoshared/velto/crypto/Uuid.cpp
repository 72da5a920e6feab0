/*
 * Fills 16 bytes at random, then overwrites the six bits that mark version and variant, leaving
 * 122 random ones.
 */
#include "velto/crypto/Uuid.h"

#include <stdexcept>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace Velto {

std::string generateUuid()
{
    boost::uuids::uuid id{};
    if (RAND_bytes(id.data, static_cast<int>(id.size())) != 1) {
        throw std::runtime_error("generateUuid: Error generating random bytes. Error code: " +
                                 std::to_string(ERR_get_error()));
    }
    // RFC 4122 version 4 (random) and variant 10xx.
    id.data[6] = static_cast<unsigned char>((id.data[6] & 0x0F) | 0x40);
    // The byte ends up between 80 and BF hex: FF becomes BF, 00 becomes 80.
    id.data[8] = static_cast<unsigned char>((id.data[8] & 0x3F) | 0x80);
    return boost::uuids::to_string(id);
}

}  // namespace Velto
