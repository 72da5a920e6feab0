/*
 * Checks how messages reach a page through two placeholders: persistent ones fill the first and
 * stay, the others fill the second and are gone after one rendering. The area writes its blocks
 * into the template it points to, so most tests add messages to the area and then read the result
 * from page.render(). Removing a level changes only the list until the next write, while clearing
 * shows on the page at once.
 */
#include <string>

#include <gtest/gtest.h>

#include "velto/web/NotificationArea.h"
#include "velto/web/PageTemplate.h"

namespace {

using Velto::NotificationArea;
using Velto::PageTemplate;

// The look of a message whose level has no block of its own; the tests use it for levels 0 and 3.
const std::string kSuccess = "<i class='fa fa-check'></i> Success";
const std::string kTriangle = "<i class='fa fa-exclamation-triangle'></i> ";

// Builds the expected markup of one message. The lines go in unchanged, so callers pass them
// already escaped and with their line breaks.
std::string block(const std::string& css, const std::string& label, const std::string& lines)
{
    return "<div class=\"notification-area " + css + "\"><span> " + label + "&nbsp;</span>" + lines + "</div>";
}

class NotificationAreaTest : public ::testing::Test {
protected:
    // The page is declared before the area because the area's constructor takes its address;
    // members are built in this order and destroyed in reverse.
    PageTemplate page{std::string("[@@@P@@@][@@@N@@@]")};
    NotificationArea area{&page, "P", "N"};
};

TEST_F(NotificationAreaTest, EmptyAreasBeforeAnyMessage)
{
    EXPECT_EQ(page.render(), "[][]");
}

TEST_F(NotificationAreaTest, NextPageMessageShowsOnce)
{
    area.add("Saved", 0, false);
    EXPECT_EQ(page.render(), "[][" + block("default", kSuccess, "Saved<br/>") + "]");
    EXPECT_EQ(page.render(), "[][]");
}

TEST_F(NotificationAreaTest, LevelsAndOrder)
{
    // The blocks come out by level as 4, 2, 1 and then 3, which is shown like a success. Within
    // level 4 the latest comes first, so e2 stands before e1.
    area.add("e1", 4, true);
    area.add("e2", 4, true);
    area.add("w", 2, true);
    area.add("n", 1, true);
    area.add("three", 3, true);
    EXPECT_EQ(page.render(), "[" + block("critical", kTriangle + "Error", "e2<br/>") +
                                 block("critical", kTriangle + "Error", "e1<br/>") +
                                 block("warning", kTriangle + "Warning", "w<br/>") +
                                 block("info", kTriangle + "Notice", "n<br/>") +
                                 block("default", kSuccess, "three<br/>") + "][]");
}

TEST_F(NotificationAreaTest, LinesAndEscaping)
{
    // Level 1 keeps the order of adding. Each line feed ends a line, so the one at the end of "c"
    // leaves an extra break, and an empty message still yields one.
    area.add("a\nb", 1, true);
    area.add("c\n", 1, true);
    area.add("", 1, true);
    area.add("<script>\"x\" 'y' 5% & z", 1, true);
    EXPECT_EQ(page.render(), "[" + block("info", kTriangle + "Notice", "a<br/>b<br/>") +
                                 block("info", kTriangle + "Notice", "c<br/><br/>") +
                                 block("info", kTriangle + "Notice", "<br/>") +
                                 block("info", kTriangle + "Notice",
                                       "&lt;script&gt;&quot;x&quot; &#39;y&#39; 5&#37; &amp; z<br/>") +
                                 "][]");
}

TEST_F(NotificationAreaTest, SetMessageKeepsPersistentOnesAndOneOther)
{
    area.add("kept", 2, true);
    area.add("old", 0, false);
    // Replaces the waiting message that is not persistent and leaves the persistent one alone; the
    // new text goes to the second placeholder.
    area.setMessage("new", 0);
    ASSERT_EQ(area.getMessages().size(), 2u);
    EXPECT_EQ(area.getMessages()[0].text, "kept");
    EXPECT_EQ(area.getMessages()[1].text, "new");
    EXPECT_EQ(page.render(), "[" + block("warning", kTriangle + "Warning", "kept<br/>") + "][" +
                                 block("default", kSuccess, "new<br/>") + "]");
}

TEST_F(NotificationAreaTest, RemoveLevelTakesEffectAtTheNextWrite)
{
    area.add("policy", 2, true);
    // The page still holds the blocks written by the last add, so the warning shows once more.
    // Adding "other" rewrites both placeholders and drops it.
    area.removeLevel(2);
    EXPECT_EQ(page.render(), "[" + block("warning", kTriangle + "Warning", "policy<br/>") + "][]");
    area.add("other", 0, false);
    EXPECT_EQ(page.render(), "[][" + block("default", kSuccess, "other<br/>") + "]");
}

// A message for the next page is gone once a page has shown it: a message added after that page is
// shown alone, beside the persistent ones.
TEST_F(NotificationAreaTest, ANextPageMessageShownOnceIsNotShownWithTheNextOne)
{
    area.add("pending", 1, true);
    area.add("Saved", 0, false);
    // This rendering uses up "Saved". Without it, "Saved" and "Refused" would wait for the same
    // page and appear together.
    page.render();
    area.add("Refused", 4, false);
    EXPECT_EQ(page.render(), "[" + block("info", kTriangle + "Notice", "pending<br/>") + "][" +
                                 block("critical", kTriangle + "Error", "Refused<br/>") + "]");
    // The list itself is ordered by level, so "Refused" at 4 comes before the older "pending" at
    // 1.
    ASSERT_EQ(area.getMessages().size(), 2u);
    EXPECT_EQ(area.getMessages()[0].text, "Refused");
    EXPECT_EQ(area.getMessages()[1].text, "pending");
    // Messages added for the same page are shown together.
    area.add("one", 2, false);
    area.add("two", 0, false);
    EXPECT_EQ(page.render(), "[" + block("info", kTriangle + "Notice", "pending<br/>") + "][" +
                                 block("warning", kTriangle + "Warning", "one<br/>") +
                                 block("default", kSuccess, "two<br/>") + "]");
}

TEST_F(NotificationAreaTest, ClearShowsTwoEmptyAreas)
{
    area.add("p", 2, true);
    area.add("n", 0, false);
    // Unlike removeLevel, this takes effect without a further add.
    area.clear();
    EXPECT_TRUE(area.getMessages().empty());
    EXPECT_EQ(page.render(), "[][]");
}

}  // namespace
