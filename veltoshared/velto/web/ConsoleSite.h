#pragma once
// What a module's console pages need from the console they are shown in: a place in its page table,
// its notification area, its page frame, the pending-changes state, the capture notice and the
// markup of the policy layers. The product's site implements it; a module's pages see nothing else of
// the site.
//
// Every operation is called on the thread serving a request, under the site's request lock, or while
// the site is being built (addModulePage).
#include <memory>
#include <string>

#include "velto/web/NotificationArea.h"
#include "velto/web/PageTemplate.h"
#include "velto/web/WebSite.h"

namespace Velto {

class ConsoleSite {
public:
    virtual ~ConsoleSite() = default;

    // Registers the page (text/html) while the site is being built.
    virtual void addModulePage(const std::string& path, WebSite::PageHandler handler) = 0;
    virtual NotificationArea& notificationArea() = 0;
    // The frame every page is drawn in; its one-shot SCRIPTS key carries the page's script.
    virtual PageTemplate& pageFrame() = 0;
    // Renders the body into the frame and the frame into the reply.
    virtual void renderFrame(const std::string& body, http::server::reply* reply,
                             const std::shared_ptr<Session>& session) = 0;
    // Marks the configuration changed and not yet applied (true) or applied.
    virtual void setConfigStatus(bool pending) = 0;
    // Refreshes the service's capture-failure notice; every settings page calls it first.
    virtual void updateCaptureStatusNotice() = 0;
    // The marker of the layer (source) that supplies a value.
    virtual std::string policyIndicator(const std::string& source) = 0;
    // The legend of the policy markers under every settings form.
    virtual std::string policyDescription() = 0;
};

}  // namespace Velto
