/*
 * Carries a form from one request to the next through the session and turns a post into a single
 * outcome. acceptPostedForm() drives the sequence: postedForm() fetches a copy through keptForm()
 * and reads the request into it, then the form is validated and the page's callback runs. A post
 * finds a form only if keepForm() stored one earlier under the same action.
 */
#include "velto/web/FormPage.h"

#include <boost/any.hpp>

#include "velto/crypto/Digest.h"

namespace Velto {

namespace {

const char kFormKeyPrefix[] = "Form ";

bool isFormKey(const std::string& key)
{
    // The array's size counts its closing zero, so 6 - 1 = 5 characters are compared, the space
    // included.
    return key.compare(0, sizeof kFormKeyPrefix - 1, kFormKeyPrefix) == 0;
}

// Whether the nonce is the latest one of a form another page keeps.
bool issuedByAnotherPage(const Session& session, const std::string& page, const std::string& nonce)
{
    if (nonce.empty()) {
        return false;
    }
    const std::string own = formKeyOf(page);
    for (const auto& entry : session.values) {
        if (!isFormKey(entry.first) || entry.first == own) {
            continue;
        }
        // The pointer form of any_cast gives null for a value of another type, where the reference
        // form would throw.
        const Form* form = boost::any_cast<Form>(&entry.second);
        if (form == nullptr || !form->nonce) {
            continue;
        }
        const std::string issued = form->nonce->getValue();
        if (!issued.empty() && constantTimeEquals(nonce, issued)) {
            return true;
        }
    }
    return false;
}

}  // namespace

const char* const kSessionInvalidMessage = "Your session has become invalid, please try again";

std::string formKeyOf(const std::string& page)
{
    return kFormKeyPrefix + page;
}

void keepForm(Session& session, const Form& form)
{
    session.values[formKeyOf(form.action)] = form;
}

std::unique_ptr<Form> keptForm(const Session& session, const std::string& page)
{
    const auto found = session.values.find(formKeyOf(page));
    if (found == session.values.end()) {
        return nullptr;
    }
    const Form* form = boost::any_cast<Form>(&found->second);
    return form == nullptr ? nullptr : std::make_unique<Form>(*form);
}

std::unique_ptr<Form> postedForm(const Session& session, const http::server::request& request,
                                 const std::string& page)
{
    std::unique_ptr<Form> form = keptForm(session, page);
    if (form) {
        form->setFromRequest(request);
        if (form->noncePosted) {
            return form;
        }
    }
    // A nonce of another page's form: that form is no business of this page, whatever the post holds.
    if (!form || issuedByAnotherPage(session, page, form->postedNonce)) {
        return nullptr;
    }
    // Its own stale nonce, or none: the validation refuses it.
    return form;
}

PostOutcome acceptPostedForm(Session& session, const http::server::request& request, NotificationArea& notices,
                             std::unique_ptr<Form>& form, const std::function<bool(Form&)>& accept,
                             const std::function<void(Form&)>& prepare)
{
    // This runs outside the try block, so a BadRequestException goes on to the caller. The form
    // passed in must not be null, since its action selects the kept one.
    std::unique_ptr<Form> posted = postedForm(session, request, form->action);
    if (!posted) {
        notices.setMessage(kSessionInvalidMessage, NotificationArea::WARNING);
        return PostOutcome::SessionInvalid;
    }
    form = std::move(posted);
    try {
        if (prepare) {
            // The nonce has not been checked at this point, so prepare should only adjust the form
            // and leave lasting changes to accept. A ValidationException thrown here also ends as
            // Refused.
            prepare(*form);
        }
        form->validate();
        return accept(*form) ? PostOutcome::Answered : PostOutcome::Shown;
    } catch (const ValidationException& e) {
        notices.setMessage(e.what(), NotificationArea::ERROR);
        return PostOutcome::Refused;
    }
}

}  // namespace Velto
