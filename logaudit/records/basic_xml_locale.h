#pragma once
// The match of an NCR journal in UTF-16 (see WatchMatch.h).
#include <cstdint>
#include <memory>
#include <string>

#include "logaudit/records/XMLMatchUTF8.h"

namespace LogAudit {

template <typename CharT>
class basic_xml_locale;

// NCR journal records in UTF-16: the bytes are taken as code units, the records found in their UTF-8
// form; the leftover is kept in the file's own bytes. Little-endian unless made big-endian.
template <>
class basic_xml_locale<char16_t> : public XMLMatchUTF8 {
public:
    basic_xml_locale(const std::string& tagName, std::int32_t maxSize, const std::shared_ptr<WatchDirective>& directive,
                     std::shared_ptr<const std::string> pathText, bool bigEndian = false);
    ~basic_xml_locale() override;

    bool scan(const std::string& text, std::string& leftover) override;

private:
    bool _bigEndian;
};

}  // namespace LogAudit
