#pragma once
// One wired or wireless network adapter of the host with its usable IPv4 addresses.
//
// The host facts (`Velto::System::getNetworkAdapters`) list the adapters; the general settings page
// offers one choice per adapter and address, whose value is the one-line setting form
// (name "|" description "|" DHCP flag "|" address) and whose label is the display form
// (description, "DHCP"/"STATIC", address). A posted choice is read back with fromString.
//
// A plain value: copied into lists and out of them, no shared state; any thread may use its own copy.
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/logic/tribool.hpp>

namespace Velto {

class NetworkAdapter {
public:
    // Validates the record for the given address text: throws ValidationException
    // "NetworkAdapter : IP not given" (empty address), "NetworkAdapter : Name not given" or
    // "NetworkAdapter : Description not given", tested in this order.
    void validate(const std::string& address) const;

    // name "|" description "|" dhcp ("1" DHCP, "0" static, "2" unknown) "|" address, after validate.
    std::string toSettingString(const std::string& address) const;

    // description " " ("DHCP" | "STATIC" | "") " " address, after validate.
    std::string toDisplayString(const std::string& address) const;

    // Reads the setting form into this record (the address becomes the only address). Throws
    // ValidationException "Invalid NetworkAdapter : name not found", "... description not found",
    // "... DHCP information not found" or "... IP not found" for a missing part, and the host
    // validator's exception for an address that is not dotted IPv4. Fields read before a failure
    // keep their new values.
    void fromString(const std::string& text);

    // The display form when display is set, the setting form otherwise; no validation.
    std::string format(const std::string& address, bool display) const;

    std::string name = "00000000-0000-0000-0000-000000000000";  // the adapter's GUID text
    std::string description;
    boost::logic::tribool dhcp = boost::logic::indeterminate;    // true DHCP, false static
    std::vector<boost::asio::ip::address_v4> addresses;          // usable addresses, in order
};

}  // namespace Velto
