/*
 * Turns numeric error codes into readable text by two separate routes. Windows codes are looked up
 * in a fixed table built into the program, so their wording does not depend on the host. Errno
 * values are passed to the C library instead. The two report a missing text differently: the table
 * lookup gives a null pointer, the errno route an empty string, and callers have to test for the
 * one that fits.
 */
#include "velto/platform/core/WinErrors.h"

#include <cstring>
#include <unordered_map>

namespace Velto {
namespace Platform {

const char* windowsErrorText(std::uint32_t code)
{
    // Built once, on the first call, which C++ makes safe between threads, and only read
    // afterwards. The values point to string literals, so a returned text stays valid for the life
    // of the program and must not be freed. Keys are unsigned: a result held as a signed 32-bit
    // number, such as -2146893802, converts to 0x80090016 and is found under that key.
    static const std::unordered_map<std::uint32_t, const char*> texts = {
        // System error codes.
        {0, "The operation completed successfully."},
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {8, "Not enough memory resources are available to process this command."},
        {13, "The data is invalid."},
        {29, "The system cannot write to the specified device."},
        {30, "The system cannot read from the specified device."},
        {87, "The parameter is incorrect."},
        {122, "The data area passed to a system call is too small."},
        {123, "The filename, directory name, or volume label syntax is incorrect."},
        {124, "The system call level is not correct."},
        {126, "The specified module could not be found."},
        {127, "The specified procedure could not be found."},
        {161, "The specified path is invalid."},
        {170, "The requested resource is in use."},
        {183, "Cannot create a file when that file already exists."},
        {234, "More data is available."},
        {259, "No more data is available."},
        {1011, "The configuration registry key could not be opened."},
        {1016,
         "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
         "write out, or flush, one of the files that contain the system's image of the registry."},
        {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
        {1052, "The requested control is not valid for this service."},
        {1056, "An instance of the service is already running."},
        {1060, "The specified service does not exist as an installed service."},
        {1061, "The service cannot accept control messages at this time."},
        {1062, "The service has not been started."},
        {1063, "The service process could not connect to the service controller."},
        {1065, "The database specified does not exist."},
        {1067, "The process terminated unexpectedly."},
        {1072, "The specified service has been marked for deletion."},
        {1073, "The specified service already exists."},
        {1083, "The executable program that this service is configured to run in does not implement the service."},
        // CryptoAPI.
        {0x80090005, "Bad Data."},
        {0x80090008, "Invalid algorithm specified."},
        {0x80090009, "Invalid flags specified."},
        {0x8009000A, "Invalid type specified."},
        {0x8009000B, "Key not valid for use in specified state."},
        {0x8009000D, "Key does not exist."},
        {0x8009000F, "Object already exists."},
        {0x80090015, "Provider's public key is invalid."},
        {0x80090016, "Keyset does not exist"},
        {0x80090020, "An internal error occurred."},
        {0x80092004, "Cannot find object or property."},
        {0x80092005, "The object or property already exists."},
        {0x8009200B, "Cannot find the certificate and private key for decryption."},
        {0x80092010, "The certificate is revoked."},
        {0x80092013,
         "The revocation function was unable to check revocation because the revocation server was offline."},
        {0x80092023, "The string contains an invalid X500 name attribute key, oid, value or delimiter."},
        {0x8009310B, "ASN1 bad tag value met."},
        // Trust and certificate policy.
        {0x80096004, "The signature of the certificate cannot be verified."},
        {0x80096019, "A certificate's basic constraint extension has not been observed."},
        {0x800B0101,
         "A required certificate is not within its validity period when verifying against the current system "
         "clock or the timestamp in the signed file."},
        {0x800B0103, "A certificate that can only be used as an end-entity is being used as a CA or vice versa."},
        {0x800B0106, "A certificate is being used for a purpose other than the ones specified by its CA."},
        {0x800B0109,
         "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
         "provider."},
        {0x800B010A, "A certificate chain could not be built to a trusted root authority."},
        {0x800B010F, "The certificate's CN name does not match the passed value."},
        {0x800B0110, "The certificate is not valid for the requested usage."},
    };
    // Codes match whole, with no facility bits stripped: 5 is found, but 0x80070005, which wraps
    // the same error in an HRESULT, gives null. Test the result before building a string from it.
    const auto it = texts.find(code);
    return it == texts.end() ? nullptr : it->second;
}

std::string systemErrorText(int error)
{
    char buffer[256];
    // This is the GNU form of strerror_r, which returns the text and may leave buffer unused, so
    // the returned pointer is what counts. The form that returns an int would not compile here.
    // buffer lives on this thread's stack, which is why the text leaves the function as a
    // std::string copy.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    // For a number it does not know, the library makes up a text such as "Unknown error 9999".
    // Comparing the first 13 characters, the length of "Unknown error", catches it whatever number
    // follows, so the caller sees an empty string instead.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        return std::string();
    }
    return text;
}

}  // namespace Platform
}  // namespace Velto
