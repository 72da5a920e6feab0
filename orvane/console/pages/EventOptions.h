#pragma once
// The event options of the destinations page: the checksum appended to every event and the event
// source id (none, a free text, or a value read from a registry path). These helpers work on the
// page's form: they arm the id input's validator for the posted type before the form is validated,
// and recover the posted type, text and error after a failed validation so the page shows them again.
//
// Plain functions over a form; used by the page handler under the site's request lock.
#include <cstdint>
#include <string>

namespace Velto {

class Form;

// The event source id's allowed characters and length, as the page tells the administrator.
inline constexpr char kEventSourceIdAllowedCharacters[] = "a-zA-Z0-9,:&_~!@%/.*?+-()^$";
inline constexpr char kEventSourceIdMaximumLength[] = "128";

// The section's HTML put in place of the first "@@@EventOptions@@@" of the page text.
std::string insertEventOptions(const std::string& pageText);
// Gives "EventSourceIdInput" the validator of the posted "EventSourceIdType": none (the input is
// emptied) and free text get the free-text check, a registry path the registry-path check. A type
// that is not a number gets the free-text check (the type's own select then refuses the post).
void updateValidatorEventSourceIdInput(Form& form);
// The posted type and text, and the input's own validation error (the message up to its first ":",
// followed by ".").
void updateInitialEvtSourceIdInfo(Form& form, std::int32_t& type, std::string& value, std::string& error);

}  // namespace Velto
