#pragma once
// Conversions between the OpenSSL objects of the agent's TLS code, PEM texts and the certificate
// contexts of the machine certificate store, and the few certificate facts the store lists.
//
// Free functions without state: any thread may call them. None throws; a failure gives the empty or
// null result and, where it is worth telling, an ERROR record on the "Cert" channel.
#include <string>

#include <openssl/types.h>

#include "velto/platform/certstore/WinCertificateStore.h"

namespace Velto {

// The RSA private key as unencrypted PEM text in the PKCS#1 form ("RSA PRIVATE KEY"); empty when the
// key is null or not an RSA key, or cannot be written.
std::string convertRSAtoPEM(EVP_PKEY* key);

// The certificate as PEM text ("CERTIFICATE"); empty on failure.
std::string convertX509toPEM(X509* certificate);

// The public key value in upper-case hexadecimal: the RSA modulus or the DSA public value; empty for
// other key types.
std::string getPublicKey(X509* certificate);

// The issuer's one-line name (at most 255 characters) without a leading "/CN=".
std::string getIssuerName(X509* certificate);

// True when the current time lies in the validity period: from notBefore up to, not including,
// notAfter.
bool isCurrentlyValid(X509* certificate);

// A new X509 object (the caller frees it) of a context in X.509 ASN.1 encoding; null otherwise.
X509* toX509(Platform::WinCrypt::PCCERT_CONTEXT context);

// A new certificate context (released with CertFreeCertificateContext) of the certificate; null on
// failure.
Platform::WinCrypt::PCCERT_CONTEXT toCertContext(X509* certificate);

}  // namespace Velto
