#pragma once
// The messages shown at the top of the console's pages: notices, warnings, errors and confirmations.
// The area writes its messages as HTML blocks into two keys of the page-frame template: one for the
// messages that stay on every page until they are removed, one for those shown with the next page only.
// A next-page message is gone once a page has shown it: it never comes back beside a later message.
// Message texts are escaped; the blocks around them are the area's own markup.
//
// Owned by the console's site together with the template it writes into (which must outlive it). No
// lock: the owner guards it when pages run on several threads.
#include <deque>
#include <string>

#include "velto/web/PageTemplate.h"

namespace Velto {

class NotificationArea {
public:
    enum Level { SUCCESS = 0, NOTICE = 1, WARNING = 2, ERROR = 4 };

    struct Message {
        std::string text;  // may hold several lines separated by line feeds
        int level;
        bool persistent;
    };

    // Binds the area to the template and shows two empty areas until the first message.
    NotificationArea(PageTemplate* pageTemplate, const std::string& persistentKey, const std::string& oneShotKey);

    // An error goes in front of every other message, any other level at the back.
    void add(const std::string& text, int level, bool persistent);
    // Replaces the messages that are not persistent by this one.
    void setMessage(const std::string& text, int level);
    // Removes the messages of a level; the template keeps what it shows until the next add,
    // setMessage or clear.
    void removeLevel(int level);
    // Removes every message and empties both areas.
    void clear();

    const std::deque<Message>& getMessages() const { return messages; }

private:
    void render();
    void dropNextPageMessages();

    PageTemplate* pageTemplate;
    std::string persistentKey;
    std::string oneShotKey;
    std::deque<Message> messages;
};

}  // namespace Velto
