/*
 * Exports the agent's settings as JSON and imports a posted document in their place. Both
 * directions pass through an AgentJSONConfigFormatter wrapped in a BufferSource, which holds the
 * text in memory. An import runs in a fixed order: remember the current certificate, import, save,
 * then reload and restart. A failure at any of the first steps ends in an error document before a
 * restart is requested.
 */
#include "orvane/console/pages/ConfigApi.h"

#include <boost/property_tree/ptree.hpp>

#include "orvane/console/PageOperations.h"
#include "velto/agent/AgentSettings.h"
#include "velto/base/Log.h"
#include "velto/documents/AgentJSONConfigFormatter.h"
#include "velto/documents/BufferSource.h"
#include "velto/documents/Formatter.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/Validatable.h"

namespace Velto {

namespace {

log::Logger lg("---");

constexpr char kInvalidSettings[] = "Invalid Settings provided";
constexpr char kSaveFailed[] = "The settings could not be saved; nothing was changed";

// A document the client got wrong (not JSON, no version or another one, no configuration) is the
// client's error: 400 with the reason, which names what is wrong and never repeats the document.
void refuseDocument(AgentWebSite::Reply reply, const std::string& reason)
{
    VELTO_LOG(lg, WARNING) << "Configuration request refused: " << reason;
    boost::property_tree::ptree result;
    makeStatusDocument(result, false, reason);
    reply->setJson(result);
    reply->status = 400;
}

}  // namespace

ConfigApi::ConfigApi(AgentWebSite& site, AgentSettings* settings) : _site(site), _settings(settings) {}

void ConfigApi::configApi(AgentWebSite::Request request, AgentWebSite::Reply reply, AgentWebSite::SessionPtr)
{
    // Tested before the method is looked at, so reading the configuration is guarded as well as
    // replacing it.
    if (!AgentWebSite::fromOwnOrigin(*request)) {
        VELTO_LOG(lg, WARNING) << "Configuration request refused: it came from another site";
        *reply = http::server::reply::stockReply(403);
        return;
    }
    switch (request->method) {
    case http::server::request::GET: get(reply); break;
    case http::server::request::POST: post(*request, reply); break;
    default: *reply = http::server::reply::stockReply(400); break;
    }
}

void ConfigApi::get(AgentWebSite::Reply reply)
{
    AgentJSONConfigFormatter formatter(_settings);
    BufferSource document(formatter);
    if (!_settings->exportTo(document)) {
        throw std::runtime_error("the settings document could not be written");
    }
    reply->content = document.getText();
    reply->setContentType("application/json; charset=utf-8");
}

void ConfigApi::post(const http::server::request& request, AgentWebSite::Reply reply)
{
    boost::property_tree::ptree result;
    AgentJSONConfigFormatter formatter(_settings);
    BufferSource document(formatter);
    document.setText(request.content);
    std::string message = kInvalidSettings;
    // Must come before the import, which may replace WebCertID; afterwards the id used until now
    // could no longer be read from the live settings.
    _site.setRememberedCertificateId(
        _settings->lockedGetString(Section::Certificate, CertificateKey::WebCertID));

    bool applied = false;
    try {
        bool imported = false;
        try {
            // Two kinds of failure part here. A document that cannot be read is answered at once
            // with 400. A ValidationException passes these handlers, reaches the outer catch and
            // supplies the message for the error document below. A plain false keeps the general
            // "Invalid Settings" text.
            imported = _settings->importFrom(document, true, false);
        } catch (const FormatterException& e) {
            refuseDocument(reply, e.what());
            return;
        } catch (const boost::property_tree::ptree_error& e) {
            refuseDocument(reply, e.what());
            return;
        }
        if (imported) {
            applied = _settings->save();
            if (!applied) {
                message = kSaveFailed;
                // The imported tree waits in the writable layer for the next save: read the sources
                // back so that no later save writes what this request reports as refused.
                _settings->load(SettingsSource::ReadAll);
                VELTO_LOG(lg, ERROR) << "Configuration import refused: the settings could not be saved";
            }
        }
    } catch (const ValidationException& e) {
        message = e.what();
    }

    if (!applied) {
        makeStatusDocument(result, false, message);
        reply->setJson(result);
        return;
    }
    reply->content = "No content";
    reply->setContentType("text/html; charset=utf-8");
    // The first request to set the restart flag reloads the settings and then restarts, in that
    // order, and keeps the plain "No content" reply. If the flag was already set, the import is
    // still saved, but no second restart is asked for and a success document replaces that reply.
    if (_site.tryBeginRestart()) {
        _settings->load(SettingsSource::ReadAll);
        _site.restartService();
        return;
    }
    makeStatusDocument(result, true, std::string());
    reply->setJson(result);
}

}  // namespace Velto
