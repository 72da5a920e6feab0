#pragma once
// Server-side HTML forms of the web console.
//
// A page builds a Form, appends its fields, keeps a copy in the web session (FormPage.h) and renders
// the form into the page; the rendering carries a fresh one-time nonce in a hidden field. When the
// browser posts the form back, the page takes the kept copy out of the session, lets it read the
// posted values into its fields (setFromRequest) and validates it: the post must carry the nonce of the
// latest rendering, and every field runs its validators. All failures come back as one
// FormValidationException whose text the page shows in its notification area.
//
// A nonce serves one post: the validation that accepts it uses it up, so a post sent again is refused
// until the form is rendered anew. A post without a nonce is refused as well, and so is a POST form
// sent by any other method. A post that lacks a control a browser always posts (Field::expectedInPost)
// is refused whole: a missing field is never read as 0 or empty.
//
// Copies share their field objects and their nonce field (shared pointers), so the copy kept in the
// session sees what the rendered form set. No lock: a form is used on the thread serving its request,
// under the site's lock.
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "velto/validators/Validatable.h"
#include "velto/web/Field.h"
#include "velto/web/PageTemplate.h"

namespace http {
namespace server {
struct request;
}  // namespace server
}  // namespace http

namespace Velto {

// A request the site answers with the stock 400 reply: its body cannot be read as the page needs
// (a JSON form body that is malformed or nested deeper than a form's flat members).
class BadRequestException : public std::runtime_error {
public:
    explicit BadRequestException(const std::string& message) : std::runtime_error(message) {}
};

class Form : public Validatable {
public:
    enum Method { GET = 0, POST = 1 };

    Form(const std::string& name, const std::string& action);
    ~Form() override;
    Form(const Form&) = default;
    Form& operator=(const Form&) = default;
    Form(Form&&) = default;
    Form& operator=(Form&&) = default;

    using Validatable::setValue;
    // A form has no value of its own: does nothing.
    void setValue(const std::string& text) override;
    // Refuses a post without the nonce of the latest rendering (and uses that nonce up), then a post
    // that lacks a field a browser always posts, then runs every field's validators; throws
    // FormValidationException listing what failed.
    void validate() override;

    // The form's HTML with a fresh nonce.
    std::string render();
    // Takes the posted values of a URL-encoded or JSON body into the fields. Check boxes read as "0"
    // unless posted. Throws BadRequestException for a JSON body that cannot be read.
    void setFromRequest(const http::server::request& request);
    // Lays the fields out in this template: each field's HTML replaces the placeholder of its name.
    void setTemplate(PageTemplate pageTemplate);

    // The first field of exactly that name, or an empty pointer.
    std::shared_ptr<Field> getField(const std::string& name) const;
    // Every field whose name begins with the text (numbered rows: "KOV1_"), in form order.
    std::vector<std::shared_ptr<Field>> getFields(const std::string& prefix) const;

    std::string name;
    std::string action;
    int method = POST;
    std::vector<std::shared_ptr<Field>> fields;
    std::shared_ptr<Field> pressedButton;
    PageTemplate layout;
    bool hasLayout = false;
    std::shared_ptr<HiddenField> nonce;
    // False once a post carried a nonce other than the latest rendering's.
    bool verified = true;
    // True once this post carried the latest rendering's nonce.
    bool noncePosted = false;
    // The nonce text the post carried (empty without one).
    std::string postedNonce;
    // The names the post carried.
    std::set<std::string> postedNames;
    std::string trailer;  // markup the page builds, written before the nonce

private:
    void takePostedValue(const std::string& fieldName, const std::string& posted, bool recordButton);
};

// The failure of a form: the nonce message, or one message per failed field.
class FormValidationException : public ValidationException {
public:
    explicit FormValidationException(const Form& form);
    FormValidationException(const Form& form, const std::string& message);
    ~FormValidationException() override;

    // The message when there is one; otherwise one line "name: message" per failed field.
    const char* what() const noexcept override;

    std::map<std::shared_ptr<Field>, std::string> fieldErrors;
    Form form;

private:
    std::string message;
    mutable std::string text;
};

// The message of a post whose nonce does not match the latest rendering.
extern const char* const kNonceMessage;
// The beginning of the message of a post that lacks fields of its form (their names follow).
extern const char* const kIncompletePostMessage;

}  // namespace Velto
