#pragma once
// Text routines of the CEF, LEEF and syslog renderings: each appends one field to a caller's buffer,
// escaped by the rules of the format it goes into. Stateless; any thread.
//
// CEF: header fields escape "\" and "|"; extension values escape "\" and "=" and write a line feed as
// \n and a carriage return as \r, so a multi-line message stays one CEF line that a collector turns
// back into lines. A line break in a header field has no escape in CEF and becomes a space.
// LEEF 1.0: header fields escape "\" and "|"; attribute values are separated by TAB, so a TAB, carriage
// return or line feed inside a value becomes a space. "=" and "|" in a value need no escape (a
// collector splits an attribute at its first "=").
#include <string>

namespace Velto {

// Appends one CEF field: header mode (true) or extension-value mode (false).
void appendEscapedCEF(std::string& out, const std::string& text, bool headerMode);
// The same as a new text.
std::string escapeCEF(const std::string& text, bool headerMode);

// Appends one LEEF header field (vendor, product, version, event id).
void appendLeefHeaderField(std::string& out, const std::string& text);

// Appends key "=" value TAB, the value escaped as a LEEF attribute value.
void appendLeefAttribute(std::string& out, const std::string& key, const std::string& value);
// The same as a new text.
std::string leefAttribute(const std::string& key, const std::string& value);

// Appends the text with every carriage return, line feed and TAB written as a space: the last LEEF
// attribute value (no TAB follows it). An empty text appends nothing.
void writeSingleLine(std::string& out, const std::string& text);

// Appends a text of a followed file that the log reader did not cut itself (the file's path, an NCR
// journal record) by the rule it applies to the line records it cuts: every carriage return dropped,
// every line feed written as a space, so the text cannot end the line early in the formats that
// write the body as it is (VELTO and the syslog forms, and so the file outputs).
void appendRecordText(std::string& out, const std::string& text);

// Appends a syslog header field (RFC 5424 HOSTNAME, APP-NAME, MSGID; the RFC 3164 HOSTNAME): every
// byte outside printable ASCII 33..126 (blank, control, every byte of a multi-byte UTF-8 character)
// becomes "_", at most `maxLength` bytes are written, and an empty text is written as the nil value
// "-", so a receiver always finds the field.
void appendSyslogField(std::string& out, const std::string& text, std::string::size_type maxLength);

}  // namespace Velto
