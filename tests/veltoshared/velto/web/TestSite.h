/*
 * Registers a fixed table of pages in the constructor, so that a test picks a behaviour by its
 * path. A request enters through handleRequest, is counted, and goes on to WebSite, which hands
 * the page handler the request, the reply and the session. Handlers keep their state in
 * session->values, so what one request stores can be read by a later one with the same cookie. The
 * site reads session expiry from a clock that stands still until advance moves it.
 */
#pragma once
// A small console site for the router's tests: pages that store nothing, store a value, show and take a
// form, throw, and the refresh rule of the event-log page, on a clock the test moves.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <string>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "fakes/ManualClock.h"
#include "http/server/reply.h"
#include "http/server/request.h"
#include "velto/web/Form.h"
#include "velto/web/FormPage.h"
#include "velto/web/WebSite.h"

namespace OrvaneTest {

// The site's clock, made before the site that reads it.
struct TestSiteTime {
    // Starts at 2026-03-01 12:00:00. Tests compare literal expiry times such as 12:05:00, which is
    // this start plus 300 seconds, so they change with it.
    ManualClock time{boost::posix_time::ptime(boost::gregorian::date(2026, 3, 1), boost::posix_time::hours(12))};
};

// The order of the bases matters: they are constructed left to right, so the clock exists when
// WebSite's constructor receives time.clock(), and it is destroyed after WebSite.
class TestSite : private TestSiteTime, public Velto::WebSite {
public:
    explicit TestSite(std::size_t sessionCap = Velto::SessionStore::kDefaultCap)
        : Velto::WebSite("Orvane", time.clock(), sessionCap)
    {
        // The returned handler holds its own copy of the text, so it stays valid after the
        // constructor ends. It leaves the session untouched, so a cookieless visitor gets no
        // stored session from it.
        const auto page = [](const std::string& text) {
            return [text](const http::server::request*, http::server::reply* reply, std::shared_ptr<Velto::Session>) {
                reply->content = text;
            };
        };
        addPage("/status", page("status"), "text/html; charset=utf-8");
        addPage("/eventlog", page("eventlog"), "text/html; charset=utf-8");
        addPage("/eventlogAutoRefresh", page("refresh"), "text/html; charset=utf-8");
        setSessionTimeout("/eventlog", Velto::SessionTimeoutRule{900, "/eventlogAutoRefresh"});
        addPage("/store",
                [](const http::server::request*, http::server::reply* reply, std::shared_ptr<Velto::Session> session) {
                    session->values["Visited"] = true;
                    reply->content = "stored";
                },
                "text/plain");
        addPage("/count",
                [](const http::server::request*, http::server::reply* reply, std::shared_ptr<Velto::Session> session) {
                    // A read, a pause and a write: two requests interleaved here would lose a count.
                    const auto found = session->values.find("Count");
                    // The first request finds no entry and counts from 0. any_cast throws unless
                    // the stored type is exactly int, so the write below must keep storing an int.
                    const int count = found == session->values.end() ? 0 : boost::any_cast<int>(found->second);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    session->values["Count"] = count + 1;
                    reply->content = std::to_string(count + 1);
                },
                "text/plain");
        addPage("/login",
                [this](const http::server::request*, http::server::reply* reply,
                       std::shared_ptr<Velto::Session> session) {
                    rotateSession(session);
                    // The explicit std::string fixes the stored type; a bare literal would be held
                    // as a char pointer, and a cast to std::string would then fail.
                    session->values[Velto::Session::kUserKey] = std::string("admin");
                    reply->content = "welcome";
                },
                "text/plain");
        addPage("/form", [](const http::server::request* request, http::server::reply* reply,
                            std::shared_ptr<Velto::Session> session) { formPage(*request, *reply, *session); },
                "text/html; charset=utf-8");
        addPage("/boom",
                [](const http::server::request*, http::server::reply*, std::shared_ptr<Velto::Session> session) {
                    // Written before the throw, so a test can tell that a failed page sends no
                    // cookie even though its session was changed.
                    session->values["Visited"] = true;
                    throw std::runtime_error("page failed");
                },
                "text/plain");
        addPage("/forbidden",
                [](const http::server::request*, http::server::reply* reply, std::shared_ptr<Velto::Session> session) {
                    session->values["Visited"] = true;
                    *reply = http::server::reply::stockReply(403);
                },
                "text/plain");
        addPage("/empty", PageHandler(), "text/plain");
        addPage("/off", page("off"), "text/plain", [] { return false; });
        static const char css[] = "body{}";
        // sizeof counts the terminating null, so 7 - 1 = 6 bytes are served.
        addResource("/static.css", css, sizeof css - 1, "text/css");
        addAlias("/", "/status");
    }

    // GET shows a form with one text field and keeps it in the session; POST validates the kept form.
    static void formPage(const http::server::request& request, http::server::reply& reply, Velto::Session& session)
    {
        if (request.method == http::server::request::POST) {
            const std::unique_ptr<Velto::Form> form = Velto::postedForm(session, request, "/form");
            if (!form) {
                reply.content = "no form";
                return;
            }
            try {
                form->validate();
                reply.content = "saved " + form->getField("Name")->getValue();
            } catch (const Velto::ValidationException& e) {
                reply.content = std::string("refused: ") + e.what();
            }
            return;
        }
        Velto::Form form("f", "/form");
        auto name = std::make_shared<Velto::TextField>("Name", 0, 8);
        form.fields.push_back(name);
        // Writes to the session, so a cookieless GET gets a session cookie, which the later POST
        // needs to find this form again.
        Velto::keepForm(session, form);
        reply.content = form.render();
    }

    // Counts before delegating, so requests that WebSite refuses or that fail in their page are
    // counted too.
    void handleRequest(const http::server::request& request, http::server::reply& reply) override
    {
        ++handled;
        Velto::WebSite::handleRequest(request, reply);
    }

    // Moves the clock of the site (server threads read it).
    void advance(int seconds) { time.advance(std::chrono::seconds(seconds)); }
    using TestSiteTime::time;
    using Velto::WebSite::pages;

    // Requests that reached the site.
    std::atomic<int> handled{0};
};

}  // namespace OrvaneTest
