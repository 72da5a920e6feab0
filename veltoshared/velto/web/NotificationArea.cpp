/*
 * Keeps a list of messages and redraws it as HTML into two template keys whenever a message is
 * added. The template's one-shot value doubles as the sign that no page has been rendered since
 * the last write, and add() relies on it to drop messages already shown. Code that changes the
 * list without calling render() leaves the template showing the older state.
 */
#include "velto/web/NotificationArea.h"

#include <algorithm>

#include "velto/base/common.h"

namespace Velto {

namespace {

const char* cssWord(int level)
{
    switch (level) {
    case NotificationArea::NOTICE: return "info";
    case NotificationArea::WARNING: return "warning";
    case NotificationArea::ERROR: return "critical";
    // SUCCESS and values outside the enum both end here, and label() treats them the same way.
    default: return "default";
    }
}

const char* label(int level)
{
    switch (level) {
    case NotificationArea::NOTICE: return "<i class='fa fa-exclamation-triangle'></i> Notice";
    case NotificationArea::WARNING: return "<i class='fa fa-exclamation-triangle'></i> Warning";
    case NotificationArea::ERROR: return "<i class='fa fa-exclamation-triangle'></i> Error";
    default: return "<i class='fa fa-check'></i> Success";
    }
}

std::string block(const NotificationArea::Message& message)
{
    std::string html = "<div class=\"notification-area ";
    html += cssWord(message.level);
    html += "\"><span> ";
    html += label(message.level);
    html += "&nbsp;</span>";
    // Each line is escaped by itself so that the breaks between them stay markup: "a\nb" becomes
    // "a<br/>b<br/>". A text ending in a line feed gets one more, empty line; start then equals
    // the text's size, which substr accepts.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = message.text.find('\n', start);
        html += xmlEscape(message.text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        html += "<br/>";
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    html += "</div>";
    return html;
}

}  // namespace

NotificationArea::NotificationArea(PageTemplate* pageTemplate, const std::string& persistentKey,
                                   const std::string& oneShotKey)
    : pageTemplate(pageTemplate), persistentKey(persistentKey), oneShotKey(oneShotKey)
{
    // The empty persistent value under the one-shot key is what shows once a render has used up
    // that key's one-shot value.
    pageTemplate->setMarkup(persistentKey, "", PageTemplate::PERSISTENT);
    pageTemplate->setMarkup(oneShotKey, "", PageTemplate::PERSISTENT);
}

void NotificationArea::add(const std::string& text, int level, bool persistent)
{
    // A page rendered since the last message has shown the next-page ones (a refused save must not
    // show the success of the save before it).
    if (!pageTemplate->holdsOneShot(oneShotKey)) {
        dropNextPageMessages();
    }
    if (level == ERROR) {
        // Errors therefore stand newest first: a notice A followed by errors B and C is shown as
        // C, B, A.
        messages.push_front(Message{text, level, persistent});
    } else {
        messages.push_back(Message{text, level, persistent});
    }
    render();
}

void NotificationArea::setMessage(const std::string& text, int level)
{
    dropNextPageMessages();
    add(text, level, false);
}

void NotificationArea::dropNextPageMessages()
{
    // remove_if only moves the kept messages forward, in their order; erase then cuts off the
    // leftover tail.
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [](const Message& message) { return !message.persistent; }),
                   messages.end());
}

void NotificationArea::removeLevel(int level)
{
    // Persistent and next-page messages of the level both go.
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [level](const Message& message) { return message.level == level; }),
                   messages.end());
}

void NotificationArea::clear()
{
    messages.clear();
    pageTemplate->setMarkup(persistentKey, "", PageTemplate::PERSISTENT);
    pageTemplate->setMarkup(oneShotKey, "", PageTemplate::PERSISTENT);
    // A next-page area written before the clear is not shown either.
    pageTemplate->setMarkup(oneShotKey, "", PageTemplate::ONE_SHOT);
}

void NotificationArea::render()
{
    std::string persistentArea;
    std::string nextPageArea;
    for (const Message& message : messages) {
        (message.persistent ? persistentArea : nextPageArea) += block(message);
    }
    // Written even when the area is empty: this replaces a block still waiting for a page, and
    // marks the key as unserved so that the next add() keeps what is pending.
    pageTemplate->setMarkup(oneShotKey, nextPageArea, PageTemplate::ONE_SHOT);
    pageTemplate->setMarkup(persistentKey, persistentArea, PageTemplate::PERSISTENT);
}

}  // namespace Velto
