#pragma once
// Version numbers of the manager's API, of master configurations and of upgrade releases.
//
// A `Version` is a copyable value: major "." minor, an optional "." patch and an optional suffix
// that starts with "-" ("3.2", "3.2.1", "3.2.1-rc_2"). It is parsed from that text, printed back in
// the same shape, and compared for equality; whether the patch was written does not take part in
// the comparison, so 3.2 equals 3.2.0. Any thread may use it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Velto {

class Version {
public:
    // A version with the patch present.
    Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string suffix = std::string());

    // Parses the text form. Throws std::runtime_error "Invalid Version:<text>" when the text is not
    // of the form above (no white space anywhere), and boost::bad_lexical_cast when a number does
    // not fit in 64 bits.
    explicit Version(const std::string& text);

    // major "." minor, then "." patch when the patch was given, then the suffix.
    std::string toString() const;

    std::uint64_t getMajor() const { return _major; }
    std::uint64_t getMinor() const { return _minor; }
    std::uint64_t getPatch() const { return _patch; }
    std::string getSuffix() const { return _suffix; }

    bool operator==(const Version& other) const;
    bool operator!=(const Version& other) const { return !(*this == other); }

private:
    void parse(const std::string& text);

    bool _hasPatch = false;
    std::uint64_t _major = 0;
    std::uint64_t _minor = 0;
    std::uint64_t _patch = 0;   // 0 when absent
    std::string _suffix;        // with its leading "-"; empty when absent
};

// One range of versions the agent supports: lowest, highest.
using VersionRange = std::pair<Version, Version>;

// The ranges the agent announces to the manager when it registers: exactly one, 5.8.0 to
// 999.999.999. Built once, on first use.
const std::vector<VersionRange>& supportedVersions();

}  // namespace Velto
