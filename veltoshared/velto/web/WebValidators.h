#pragma once
// Validators of the texts that describe a watched log source: its directory, its file-name format
// ("*" wildcards and at most one "%" date marker) and a plain name. The log-source form attaches them
// to its fields and the log module runs them on its stored sources. Each refuses a value with a
// ValidationException whose text is meant for the administrator.
//
// Plain values used by one thread at a time.
#include <string>

#include "velto/validators/RegexMatchValidator.h"
#include "velto/validators/Validatable.h"

namespace Velto {

// Refuses a directory text holding any of ? < > | " =.
class DirFilterValidator : public Validatable {
public:
    DirFilterValidator();
    ~DirFilterValidator() override;
    void validate() override;

private:
    std::string forbiddenChars;
};

// Refuses a file-name format holding any of < > : " \ / | =, two asterisks in a row or more than one
// percent sign.
class FileFilterValidator : public Validatable {
public:
    FileFilterValidator();
    ~FileFilterValidator() override;
    void validate() override;
};

// Accepts letters, digits, periods, underscores and hyphens only (the empty text included).
class SimpleFileNameValidator : public RegexMatchValidator {
public:
    SimpleFileNameValidator();
    ~SimpleFileNameValidator() override;
    void validate() override;
};

}  // namespace Velto
