// The field-by-field reading of a stored entry's text that the pages show of an entry the agent cannot
// take: where a field's name counts, where a quoted value ends, and what is left unread.
#include <cstdint>
#include <string>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "logaudit/pages/PageSupport.h"

namespace {

using LogAudit::Pages::StoredFields;

TEST(StoredFieldsTest, ReadsEachFieldWhereTheTextFormWritesItsName)
{
    const struct {
        const char* text;
        boost::optional<std::string> dirFilter;
        boost::optional<std::string> fileFilter;
        boost::optional<std::int32_t> features;
    } cases[] = {
        // As the agent writes it.
        {"dirfilter=\"/var/log\"filefilter=\"*.log\"features=1", std::string("/var/log"), std::string("*.log"), 1},
        // A name inside a value is no field: it follows neither a quote nor a digit.
        {"logval=\"a dirfilter=\"b\"dirfilter=\"/a\"filefilter=\"x\"features=0", std::string("/a"), std::string("x"),
         0},
        // A quote inside a value ends it only before the next field's name.
        {"dirfilter=\"/a\"b\"filefilter=\"x\"features=2", std::string("/a\"b"), std::string("x"), 2},
        // Without the next field, a quoted value ends at the next quote.
        {"dirfilter=\"/a\"features=3", std::string("/a"), boost::none, 3},
        // A number too large for 32 bits, or none at all, is not read.
        {"dirfilter=\"/a\"filefilter=\"x\"features=99999999999", std::string("/a"), std::string("x"), boost::none},
        {"dirfilter=\"/a\"filefilter=\"x\"features=", std::string("/a"), std::string("x"), boost::none},
        // An unclosed value is not read; the fields before it are.
        {"dirfilter=\"/a\"filefilter=\"x", std::string("/a"), boost::none, boost::none},
        {"garbage", boost::none, boost::none, boost::none},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.text);
        StoredFields fields(entry.text);
        EXPECT_EQ(fields.quoted("dirfilter", "filefilter"), entry.dirFilter);
        EXPECT_EQ(fields.quoted("filefilter", "features"), entry.fileFilter);
        EXPECT_EQ(fields.number("features"), entry.features);
    }
}

TEST(StoredFieldsTest, AFieldIsLookedForAfterTheLastOneRead)
{
    StoredFields fields("criticality=3,2,7match!=\"a\"regex=1");
    EXPECT_EQ(fields.run("criticality", "0123456789,"), std::string("3,2,7"));
    EXPECT_EQ(fields.quoted("match", "regex"), boost::none);
    EXPECT_EQ(fields.quoted("match!", "regex"), std::string("a"));
    EXPECT_EQ(fields.number("regex"), 1);
    // Read already: a field is not found again.
    EXPECT_EQ(fields.run("criticality", "0123456789,"), boost::none);
}

}  // namespace
