#pragma once
// The one way every console page takes a post of its form.
//
// A page builds its form on every request and, when it shows it, keeps a copy in the session under a
// key of its own (the form's action, the page's path): a post finds only the form of the page it is
// sent to. A post is taken in these steps:
//   - the session keeps no form of this page, or the post carries the nonce of a form another page
//     handed out: the session is invalid for this post; the page is drawn afresh with its warning and
//     nothing is written;
//   - otherwise the kept form reads the posted values and validates them (Form::validate): the nonce
//     of the latest rendering, every field a browser always posts, every field's validators;
//   - then the page's own step runs on the form: it checks what spans several fields and writes the
//     keys whole or not at all (a ValidationException it throws is shown as the error, nothing
//     written).
//
// Used on the thread serving a request, under the site's request lock (the session is that request's).
#include <functional>
#include <memory>
#include <string>

#include "velto/web/Form.h"
#include "velto/web/NotificationArea.h"
#include "velto/web/Session.h"

namespace http {
namespace server {
struct request;
}  // namespace server
}  // namespace http

namespace Velto {

// "Your session has become invalid, please try again".
extern const char* const kSessionInvalidMessage;

// The session key under which the page at the path keeps its form.
std::string formKeyOf(const std::string& page);
// Keeps a copy of the form under the key of its page (its action).
void keepForm(Session& session, const Form& form);
// A copy of the form the page at the path keeps, or null when it keeps none.
std::unique_ptr<Form> keptForm(const Session& session, const std::string& page);

// The form the page at the path keeps, with the post's values read into it, ready for its validation;
// null when the session is invalid for this post (no form of the page, or the post carries the nonce
// of another page's form). Throws BadRequestException for a body that cannot be read.
std::unique_ptr<Form> postedForm(const Session& session, const http::server::request& request,
                                 const std::string& page);

// What became of a post.
enum class PostOutcome {
    SessionInvalid,  // the session warning is shown; `form` is still the fresh one
    Refused,         // the error is shown; `form` holds the post for another try
    Shown,           // the page took the post and shows the form again
    Answered,        // the page answered the request itself (a redirect)
};

// Takes a post to the page of `form` (built afresh by the page): on an invalid session the warning is
// shown and `form` stays as built; otherwise the kept form with the post replaces `form`, is
// validated, and `accept` runs on it, returning true once it has answered the request. A
// ValidationException from the validation or from `accept` is shown as the error. `prepare`, when
// given, runs on the posted form before its validation (a validator that depends on another field).
PostOutcome acceptPostedForm(Session& session, const http::server::request& request, NotificationArea& notices,
                             std::unique_ptr<Form>& form, const std::function<bool(Form&)>& accept,
                             const std::function<void(Form&)>& prepare = nullptr);

}  // namespace Velto
