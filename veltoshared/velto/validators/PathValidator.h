#pragma once
// Validators of file-system paths.
//
// PathValidator judges a path written the agent's way ("\" or "/" separators, with or without a drive
// letter or a network prefix) with its own parsing, then, when asked, consults the file system. Its
// kind says what the path must name: 0 a file, 1 a directory, 2 either (decided on the file system at
// the first validation, which then keeps the resolved kind), 3 a file name whose existence is not
// examined. With wildcards allowed, a path whose directory part holds "*" is cut just after its first
// "*" (the cut text replaces the value) and judged as a directory that need not exist.
//
// The two root-path validators check the syntax of a Windows directory under a drive and of a Unix
// directory below the root.
#include <cstdint>
#include <string>

#include "velto/validators/Validatable.h"

namespace Velto {

class PathValidator : public Validatable {
public:
    enum Kind : std::int32_t { KIND_FILE = 0, KIND_DIRECTORY = 1, KIND_FILE_OR_DIRECTORY = 2, KIND_FILE_NAME = 3 };
    enum EmptyRule : std::int32_t { EMPTY_ACCEPTED = 0, EMPTY_REJECTED = 1 };

    // A file path: kind file, no wildcards, an empty value accepted, existence tested.
    PathValidator();
    // The given kind and rules, no wildcards.
    PathValidator(const std::string& value, std::int32_t kind, std::int32_t emptyRule, bool checkExistence);
    // A file or a directory, wildcards allowed, an empty value accepted, existence tested.
    explicit PathValidator(const std::string& value);

    void validate() override;

    std::int32_t kind() const { return _kind; }

private:
    std::int32_t _kind;
    bool _wildcards;
    std::int32_t _emptyRule;
    bool _checkExistence;
};

// "X:\" followed by a directory path without * : < > ? | or a double quote, no component named after
// a reserved device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, in any case, alone or before a "."), and at
// most 32767 characters.
class RootPathValidatorWindows : public Validatable {
public:
    explicit RootPathValidatorWindows(const std::string& value);
    void validate() override;
};

// "/" followed by at least two components' worth of text (a second "/"), ASCII only, at most 4096
// characters.
class RootPathValidatorUnix : public Validatable {
public:
    explicit RootPathValidatorUnix(const std::string& value);
    void validate() override;
};

}  // namespace Velto
