/*
 * Pins down how render() replaces names between triple at signs. A one-shot value hides the
 * persistent one for a single rendering, names without a value vanish, and inserted text is not
 * searched for placeholders again.
 */
#include <string>

#include <gtest/gtest.h>

#include "velto/web/PageTemplate.h"

namespace {

using Velto::PageTemplate;

TEST(PageTemplateTest, OneShotValuesServeOneRenderOverPersistentOnes)
{
    PageTemplate page("a@@@X@@@b");
    page.set("X", "1", PageTemplate::PERSISTENT);
    EXPECT_EQ(page.render(), "a1b");
    page.set("X", "2", PageTemplate::ONE_SHOT);
    EXPECT_EQ(page.render(), "a2b");
    EXPECT_EQ(page.render(), "a1b");
}

TEST(PageTemplateTest, PlaceholderSyntax)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // A name may hold letters, digits, a colon and an underscore, but no hyphen, and its case
    // counts. With four at signs in front, the first is plain text and the match starts at the
    // second, which gives "@x".
    const Case cases[] = {
        {"a@@@NONE@@@b", "ab"},
        {"@@@@X@@@", "@x"},
        {"@@@a-b@@@", "@@@a-b@@@"},
        {"@@@@@@", "@@@@@@"},
        {"@@@a:b_1@@@", "k"},
        {"@@@x@@@", "lower"},
        {"@@@X@@@@@@X@@@", "xx"},
        {"@@@X@@ @@@X@@@", "@@@X@@ x"},
        {"no placeholder", "no placeholder"},
        {"", ""},
    };
    for (const Case& c : cases) {
        PageTemplate page(c.text);
        page.set("X", "x", PageTemplate::PERSISTENT);
        page.set("x", "lower", PageTemplate::PERSISTENT);
        page.set("a:b_1", "k", PageTemplate::PERSISTENT);
        EXPECT_EQ(page.render(), c.expected) << c.text;
    }
}

TEST(PageTemplateTest, ValuesAreEscapedAndNeverExpanded)
{
    PageTemplate page(std::string("<p>@@@A@@@</p><p>@@@B@@@</p>"));
    // set() escapes its value and setMarkup() does not, yet in both the placeholder inside the
    // value stays as text.
    page.set("A", "<script>alert('x')</script> & \"q\" @@@B@@@", PageTemplate::PERSISTENT);
    page.setMarkup("B", "<b>@@@A@@@</b>", PageTemplate::PERSISTENT);
    EXPECT_EQ(page.render(),
              "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot; @@@B@@@</p>"
              "<p><b>@@@A@@@</b></p>");
}

TEST(PageTemplateTest, KindsAndNumbers)
{
    PageTemplate page(std::string("@@@N@@@"));
    page.set("N", 4294967295u, PageTemplate::PERSISTENT);
    EXPECT_EQ(page.render(), "4294967295");
    // Kinds other than the two constants are ignored, and the earlier value stays.
    page.set("N", "ignored", 2);
    page.setMarkup("N", "ignored", -1);
    EXPECT_EQ(page.render(), "4294967295");
    const char bytes[] = "x@@@N@@@y-not-included";
    // The length of 9 covers "x@@@N@@@y" and ends the template before the rest.
    PageTemplate fromBytes(bytes, 9);
    fromBytes.set("N", 7u, PageTemplate::ONE_SHOT);
    EXPECT_EQ(fromBytes.render(), "x7y");
}

}  // namespace
