/*
 * Turns a network adapter into text and back. The two writers validate first and then share
 * format; the setting form is the one fromString reads back, the display form is not. Parsed text
 * replaces the object's fields, its address list included, and a missing part raises
 * ValidationException in both directions.
 */
#include "velto/host/NetworkAdapter.h"

#include "velto/validators/HostValidator.h"
#include "velto/validators/Validatable.h"

namespace Velto {

namespace {

std::string dhcpDigit(boost::logic::tribool dhcp)
{
    if (dhcp) {
        return "1";
    }
    // An indeterminate tribool fails both tests, so the unknown state falls through to 2; a plain
    // else here would write it as 0.
    if (!dhcp) {
        return "0";
    }
    return "2";
}

std::string dhcpWord(boost::logic::tribool dhcp)
{
    if (dhcp) {
        return "DHCP";
    }
    if (!dhcp) {
        return "STATIC";
    }
    return "";
}

}  // namespace

void NetworkAdapter::validate(const std::string& address) const
{
    if (address.empty()) {
        throw ValidationException("NetworkAdapter : IP not given");
    }
    if (name.empty()) {
        throw ValidationException("NetworkAdapter : Name not given");
    }
    if (description.empty()) {
        throw ValidationException("NetworkAdapter : Description not given");
    }
}

std::string NetworkAdapter::toSettingString(const std::string& address) const
{
    validate(address);
    return format(address, false);
}

std::string NetworkAdapter::toDisplayString(const std::string& address) const
{
    validate(address);
    return format(address, true);
}

std::string NetworkAdapter::format(const std::string& address, bool display) const
{
    if (display) {
        return description + " " + dhcpWord(dhcp) + " " + address;
    }
    return name + "|" + description + "|" + dhcpDigit(dhcp) + "|" + address;
}

void NetworkAdapter::fromString(const std::string& text)
{
    std::string::size_type bar = text.find('|');
    if (bar == std::string::npos || bar == 0) {
        throw ValidationException("Invalid NetworkAdapter : name not found");
    }
    name = text.substr(0, bar);
    std::string rest = text.substr(bar + 1);

    bar = rest.find('|');
    if (bar == std::string::npos || bar == 0) {
        throw ValidationException("Invalid NetworkAdapter : description not found");
    }
    description = rest.substr(0, bar);
    rest = rest.substr(bar + 1);

    bar = rest.find('|');
    if (bar == std::string::npos || bar == 0) {
        throw ValidationException("Invalid NetworkAdapter : DHCP information not found");
    }
    const std::string flag = rest.substr(0, bar);
    if (flag == "0") {
        dhcp = false;
    } else if (flag == "1") {
        dhcp = true;
    } else {
        // Takes in the 2 that dhcpDigit writes for unknown, and any other text.
        dhcp = boost::logic::indeterminate;
    }
    rest = rest.substr(bar + 1);
    if (rest.empty()) {
        throw ValidationException("Invalid NetworkAdapter : IP not found");
    }

    HostValidator validator(HostValidator::ADDRESS, false);
    validator.setValue(rest);
    validator.validate();

    // The validator drops blanks from the text it accepted; convert that text, so an address it
    // accepted never fails the conversion.
    const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(validator.value);
    // Reached only once the address has converted, so a refused one leaves the old list in place.
    addresses.clear();
    addresses.push_back(address);
}

}  // namespace Velto
