#pragma once
// A console for a module's pages in the tests: a router that keeps the pages the module adds, a frame of
// the notification areas, the page script and the body, and counts of what the pages asked of it. It
// implements only the interface a module's pages see, so their tests need no product.
#include <memory>
#include <string>

#include "http/server/reply.h"
#include "velto/web/ConsoleSite.h"
#include "velto/web/NotificationArea.h"
#include "velto/web/PageTemplate.h"
#include "velto/web/WebSite.h"

namespace OrvaneTest {

class FakeConsoleSite : public Velto::WebSite, public Velto::ConsoleSite {
public:
    FakeConsoleSite()
        : Velto::WebSite("Orvane"),
          _frame("@@@NOTIFICATIONAREA_PERSIST@@@@@@NOTIFICATIONAREA_NPERSIST@@@@@@SCRIPTS@@@@@@CONTENT@@@"),
          _notifications(&_frame, "NOTIFICATIONAREA_PERSIST", "NOTIFICATIONAREA_NPERSIST")
    {
        // The home page: the frame alone.
        addPage(
            "/",
            [this](const http::server::request*, http::server::reply* reply, std::shared_ptr<Velto::Session> session) {
                renderFrame(std::string(), reply, session);
            },
            "text/html");
    }

    void addModulePage(const std::string& path, PageHandler handler) override
    {
        addPage(path, std::move(handler), "text/html");
    }
    Velto::NotificationArea& notificationArea() override { return _notifications; }
    Velto::PageTemplate& pageFrame() override { return _frame; }
    void renderFrame(const std::string& body, http::server::reply* reply,
                     const std::shared_ptr<Velto::Session>&) override
    {
        _frame.setMarkup("CONTENT", body, Velto::PageTemplate::ONE_SHOT);
        reply->content = _frame.render();
    }
    void setConfigStatus(bool pending) override
    {
        _pending = pending;
        ++statusChanges;
    }
    void updateCaptureStatusNotice() override { ++captureNotices; }
    std::string policyIndicator(const std::string& source) override { return "[" + source + "]"; }
    std::string policyDescription() override { return "[policy markers]"; }

    bool pending() const { return _pending; }
    bool hasPage(const std::string& path) const { return pages.count(path) != 0; }

    int statusChanges = 0;
    int captureNotices = 0;

private:
    Velto::PageTemplate _frame;
    Velto::NotificationArea _notifications;
    bool _pending = false;
};

}  // namespace OrvaneTest
