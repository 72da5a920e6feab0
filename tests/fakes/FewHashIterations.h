#pragma once
// Makes new password hashes cheap for the object's life: a few PBKDF2 iterations instead of the
// designed count. What a hash's text form holds and what it matches do not depend on the count; the
// designed count itself is checked on its own.
#include "velto/crypto/PasswordAuth.h"

namespace OrvaneTest {

class FewHashIterations {
public:
    // 0x3E8: a count of several hex digits, as the designed one has.
    static constexpr int count = 1000;

    FewHashIterations() { PasswordAuth::setNewHashIterations(count); }
    ~FewHashIterations() { PasswordAuth::setNewHashIterations(PasswordAuth::defaultIterations); }
    FewHashIterations(const FewHashIterations&) = delete;
    FewHashIterations& operator=(const FewHashIterations&) = delete;
};

}  // namespace OrvaneTest
