#pragma once
// The certificate-store and CryptoAPI interface the product is written against, shaped like the Win32
// calls it uses: opaque store handles, certificate contexts carrying their DER bytes, key containers
// reached through provider handles, chain contexts with Windows trust-status flags, BOOL results with
// the failure code kept for GetLastError.
//
// Storage, under the platform state directory:
// - a system store is the directory certstore/<location>/<store name>/ ("LocalMachine" for the local
//   machine; "MY", "Root" and "CA" are matched without regard to case). Each certificate is one PEM
//   file named by its SHA-1 thumbprint (40 lower-case hexadecimal digits, ".pem") with a metadata file
//   beside it (".meta": creation sequence, friendly name, key container, enhanced key usage).
//   Enumeration follows creation order; replacing a certificate keeps its place.
// - a key container is one PEM private key (PKCS#8, unencrypted) in keys/<container>.pem; the
//   directory is a state directory (0700, refused when others can write it) and the files are
//   created 0600, never through a symbolic link. Key, certificate and metadata files are read only
//   when they are regular files of the agent's account with one link (others are treated as
//   missing or unreadable).
//   A container holds one key pair, the key-exchange (AT_KEYEXCHANGE) key.
// - a memory store (CERT_STORE_PROV_MEMORY) lives only as long as its handle.
//
// Chain building and the SSL policy use OpenSSL: the trust anchors are the certificates of
// certstore/LocalMachine/Root/ and the system CA directory (SSL_CERT_DIR or OpenSSL's default); the
// host check is X509_check_host / X509_check_ip_asc. OpenSSL's verification errors are reported as
// the Windows CERT_TRUST_* flags and the policy errors as the Windows CERT_E_* codes.
//
// Contexts and store handles are reference counted as on Windows: a context keeps its store alive, and
// a context handed to CertEnumCertificatesInStore or CertDeleteCertificateFromStore is released by that
// call. Every call may be made from any thread; the last error is per thread. The calls never throw.
#include <cstdint>
#include <functional>
#include <string>

#include <openssl/types.h>

#include "velto/platform/core/WinTypes.h"

namespace Velto {
namespace Platform {
namespace WinCrypt {

// The platform's Win32 types, also reachable as WinCrypt::DWORD and so on.
using Platform::BOOL;
using Platform::BYTE;
using Platform::DWORD;
using Platform::FILETIME;
using Platform::LONG;
using Platform::LPCSTR;
using Platform::LPCWSTR;
using Platform::LPSTR;
using Platform::LPWSTR;
using Platform::WCHAR;
using Platform::WORD;

// ---------------------------------------------------------------------------------------------------
// Result codes (GetLastError) and their texts.

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD NTE_BAD_DATA = 0x80090005;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
constexpr DWORD NTE_NO_KEY = 0x8009000D;
constexpr DWORD NTE_EXISTS = 0x8009000F;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_FAIL = 0x80090020;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
constexpr DWORD CRYPT_E_REVOKED = 0x80092010;
constexpr DWORD CRYPT_E_REVOCATION_OFFLINE = 0x80092013;
constexpr DWORD CRYPT_E_INVALID_X500_STRING = 0x80092023;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;
constexpr DWORD TRUST_E_BASIC_CONSTRAINTS = 0x80096019;
constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
constexpr DWORD CERT_E_ROLE = 0x800B0103;
constexpr DWORD CERT_E_PURPOSE = 0x800B0106;
constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr DWORD CERT_E_CHAINING = 0x800B010A;
constexpr DWORD CERT_E_CN_NO_MATCH = 0x800B010F;
constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;

// The last error of the calling thread.
DWORD GetLastError();
void SetLastError(DWORD code);

// The message text of a code of this layer, as Windows words it (no line break); empty for a code the
// layer does not know.
std::string errorText(DWORD code);

// ---------------------------------------------------------------------------------------------------
// Certificate stores and contexts.

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Store providers.
constexpr LPCSTR CERT_STORE_PROV_MEMORY = "Memory";
constexpr LPCSTR CERT_STORE_PROV_SYSTEM_A = "System";

// Store locations (CertOpenStore flags of the system provider).
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;

// Add dispositions.
constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;

// Certificate properties.
constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
constexpr DWORD CERT_ENHKEY_USAGE_PROP_ID = 9;
constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;

// Find types.
constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;
constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;

// Name types of CertGetNameStringA.
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;

// String type of CertStrToNameA.
constexpr DWORD CERT_X500_NAME_STR = 3;

// CryptBinaryToStringA formats.
constexpr DWORD CRYPT_STRING_HEX = 0x00000004;
constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;

struct CertStore;
using HCERTSTORE = CertStore*;

struct CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPTOAPI_BLOB;
using CRYPT_HASH_BLOB = CRYPTOAPI_BLOB;
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;

// A certificate: its encoding type, its DER bytes and the store it belongs to (null for a context
// that is in no store). The bytes belong to the context.
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
using CERT_USAGE = CERT_ENHKEY_USAGE;

struct CRYPT_KEY_PROV_PARAM;

// Where a certificate's private key lives.
struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

struct CERT_EXTENSIONS;

// The current UTC time.
void GetSystemTime(SYSTEMTIME* time);

// Opens a store. CERT_STORE_PROV_SYSTEM_A with CERT_SYSTEM_STORE_LOCAL_MACHINE and the store name
// (char text) as para opens, creating when missing, the system store of that name;
// CERT_STORE_PROV_MEMORY opens a new empty store in memory. Null on failure.
HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType, std::uintptr_t cryptProv, DWORD flags,
                         const void* para);
// Releases the handle; the store lives on while contexts of it are held.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// The certificate after previous (the first when previous is null), in creation order; releases
// previous. Null at the end (GetLastError CRYPT_E_NOT_FOUND).
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
// The next certificate after previous whose SHA-1 hash equals the CRYPT_HASH_BLOB para
// (CERT_FIND_SHA1_HASH); releases previous. Null when there is none.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encodingType, DWORD findFlags,
                                          DWORD findType, const void* para, PCCERT_CONTEXT previous);
// Copies the certificate with its properties into the store. With CERT_STORE_ADD_NEW an existing
// certificate of the same hash fails with CRYPT_E_EXISTS; CERT_STORE_ADD_REPLACE_EXISTING replaces it
// in its place; CERT_STORE_ADD_USE_EXISTING keeps it. storeContext, when given, receives the stored
// context (release it).
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* storeContext);
// Deletes the certificate from its store. Releases the context whether or not the deletion succeeds.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);

// A new context over a copy of the DER bytes, in no store. Null when the bytes are no certificate.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD length);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// Properties. Reading follows the Win32 size protocol: with data null the size is returned; a buffer
// too small fails with ERROR_MORE_DATA and the size needed. CERT_SHA1_HASH_PROP_ID gives the 20 hash
// bytes; CERT_FRIENDLY_NAME_PROP_ID the UTF-16 name with its terminating zero;
// CERT_KEY_PROV_INFO_PROP_ID a CRYPT_KEY_PROV_INFO whose strings follow it in the buffer. A property
// that is not set fails with CRYPT_E_NOT_FOUND. Setting takes a CRYPT_DATA_BLOB (friendly name) or a
// CRYPT_KEY_PROV_INFO; a null data removes the property. A context of a system store writes the change
// through to the store.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* length);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD flags, const void* data);
// The enhanced key usage property (CERT_ENHKEY_USAGE_PROP_ID).
BOOL CertSetEnhancedKeyUsage(PCCERT_CONTEXT context, const CERT_ENHKEY_USAGE* usage);
// The enhanced key usage of the property, else of the certificate's extension (size protocol as above;
// the identifier texts follow the structure in the buffer). Neither: zero identifiers and
// GetLastError CRYPT_E_NOT_FOUND (good for every use).
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT context, DWORD flags, CERT_ENHKEY_USAGE* usage, DWORD* length);

// CERT_NAME_SIMPLE_DISPLAY_TYPE of the subject: the first common name, else organisational unit, else
// organisation, else e-mail address. Returns the characters written including the terminating zero
// (1 for an empty name); with out null the size needed.
DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara, LPSTR out,
                         DWORD outLength);
// Encodes an X.500 text ("CN=name, O=org"; values may be quoted) as a DER name (size protocol).
BOOL CertStrToNameA(DWORD encodingType, LPCSTR x500, DWORD strType, void* reserved, BYTE* encoded,
                    DWORD* length, LPCSTR* error);
// Hexadecimal text of bytes: lower-case pairs separated by single blanks, ended by CR LF unless
// CRYPT_STRING_NOCRLF. length is in characters; with out null it receives the size needed including
// the terminating zero, otherwise the characters written without it.
BOOL CryptBinaryToStringA(const BYTE* data, DWORD dataLength, DWORD flags, LPSTR out, DWORD* length);

// ---------------------------------------------------------------------------------------------------
// Key containers and keys.

struct CryptProv;
struct CryptKey;
using HCRYPTPROV = CryptProv*;
using HCRYPTKEY = CryptKey*;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
constexpr DWORD CRYPT_SILENT = 0x00000040;
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
constexpr DWORD PRIVATEKEYBLOB = 0x7;
constexpr DWORD CRYPT_ACQUIRE_COMPARE_KEY_FLAG = 0x00000004;
constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x00000040;
// Structure type of CryptEncodeObjectEx: an RSA private key as PKCS#1 RSAPrivateKey DER.
constexpr LPCSTR PKCS_RSA_PRIVATE_KEY = "PKCS_RSA_PRIVATE_KEY";

// Opens the container (key file) of that name; with CRYPT_NEWKEYSET makes a new, empty one instead
// (NTE_EXISTS when it exists; its key file is written by CryptGenKey); with CRYPT_DELETEKEYSET removes
// it and gives no handle. A missing or unreadable container fails with NTE_BAD_KEYSET. Only
// PROV_RSA_FULL and the default provider (null name) are known.
BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
// Generates the container's AT_KEYEXCHANGE RSA key pair (bit length in the upper 16 bits of flags,
// 2048 when 0) and writes the key file (0600, created exclusively). Fails with NTE_EXISTS when the
// container already has a key.
BOOL CryptGenKey(HCRYPTPROV prov, DWORD algId, DWORD flags, HCRYPTKEY* key);

// Where CryptGenKey's key pairs come from: a function given the bit length asked for, returning a new
// RSA key (one reference, for the caller) or null on failure. Unset, or set to null, a fresh key of that
// length is generated, as designed. Tests install one that makes small keys so that they run fast;
// the product never sets it. Process-wide; install it before keys are generated on other threads.
using RsaKeyGenerator = std::function<EVP_PKEY*(unsigned bits)>;
void setRsaKeyGenerator(RsaKeyGenerator generator);
// The container's key of that key spec (AT_KEYEXCHANGE); NTE_NO_KEY when it has none.
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);
// PRIVATEKEYBLOB export (size protocol). The blob is this layer's own form (the key's PKCS#1 DER);
// CryptEncodeObjectEx with PKCS_RSA_PRIVATE_KEY turns it into the standard encoding.
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* length);
// Encodes a structure (PKCS_RSA_PRIVATE_KEY over a PRIVATEKEYBLOB) as DER (size protocol; flags and
// encodePara must be 0 / null).
BOOL CryptEncodeObjectEx(DWORD encodingType, LPCSTR structType, const void* structInfo, DWORD flags,
                         const void* encodePara, void* encoded, DWORD* length);
// The provider holding the certificate's private key, found through its CERT_KEY_PROV_INFO_PROP_ID
// (CRYPT_E_NO_KEY_PROPERTY when it has none). With CRYPT_ACQUIRE_COMPARE_KEY_FLAG the container's key
// must be the certificate's (NTE_BAD_PUBLIC_KEY otherwise). *callerFree is TRUE: release the provider.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* reserved, HCRYPTPROV* prov,
                                       DWORD* keySpec, BOOL* callerFree);

// A self-signed certificate over the key that keyProvInfo names (or prov's key when keyProvInfo is null):
// subject and issuer the encoded name, a random positive 128-bit serial number, signature algorithm
// "1.2.840.113549.1.1.11" (SHA-256 with RSA) or "1.2.840.113549.1.1.5" (SHA-1 with RSA), valid from
// start (now when null) to end (a year after the start when null), version 3, no extensions. The
// context is in no store and carries keyProvInfo as its CERT_KEY_PROV_INFO_PROP_ID.
PCCERT_CONTEXT CertCreateSelfSignCertificate(HCRYPTPROV prov, const CERT_NAME_BLOB* subject, DWORD flags,
                                             const CRYPT_KEY_PROV_INFO* keyProvInfo,
                                             const CRYPT_ALGORITHM_IDENTIFIER* signatureAlgorithm,
                                             const SYSTEMTIME* start, const SYSTEMTIME* end,
                                             const CERT_EXTENSIONS* extensions);

// ---------------------------------------------------------------------------------------------------
// Chains and policies.

using HCERTCHAINENGINE = std::uintptr_t;
constexpr HCERTCHAINENGINE HCCE_CURRENT_USER = 0;
constexpr HCERTCHAINENGINE HCCE_LOCAL_MACHINE = 1;

constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

constexpr DWORD CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL = 0x00000004;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;

// Error status flags of a chain.
constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
constexpr DWORD CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x00000200;
constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x00000800;
constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x00001000;
constexpr DWORD CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT = 0x00002000;
constexpr DWORD CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x00004000;
constexpr DWORD CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x00008000;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
constexpr DWORD CERT_TRUST_CTL_IS_NOT_TIME_VALID = 0x00020000;
constexpr DWORD CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID = 0x00040000;
constexpr DWORD CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE = 0x00080000;
constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;
constexpr DWORD CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY = 0x02000000;
constexpr DWORD CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x04000000;
constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x08000000;

// Information status flags of a chain.
constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x00000001;
constexpr DWORD CERT_TRUST_HAS_KEY_MATCH_ISSUER = 0x00000002;
constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;
constexpr DWORD CERT_TRUST_HAS_PREFERRED_ISSUER = 0x00000100;
constexpr DWORD CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY = 0x00000200;
constexpr DWORD CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS = 0x00000400;
constexpr DWORD CERT_TRUST_IS_PEER_TRUSTED = 0x00000800;
constexpr DWORD CERT_TRUST_HAS_CRL_VALIDITY_EXTENDED = 0x00001000;
constexpr DWORD CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE = 0x00002000;
constexpr DWORD CERT_TRUST_IS_COMPLEX_CHAIN = 0x00010000;

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};

struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};

struct ChainData;

// A built chain: the trust status of the whole chain and the number of certificates in it (the layer's
// own field in place of the Windows simple-chain array).
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    ChainData* data;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// Builds the chain of the certificate to the trust anchors at time (now when null), taking issuers
// that are no anchors from additionalStore. Every verification problem is a flag of
// TrustStatus.dwErrorStatus (all of them, not only the first); the requested usage, when it names
// "1.3.6.1.5.5.7.3.1", is OpenSSL's SSL-server purpose, otherwise the end certificate's extended key
// usage must hold one (OR) or all (AND) of the identifiers. With a revocation flag, the CRLs found in
// the trust directories are consulted; a certificate for which no CRL is found is not an error, as
// there is no URL retrieval. Fails (FALSE) only when no chain can be attempted at all.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additionalStore, const CERT_CHAIN_PARA* chainPara, DWORD flags,
                             void* reserved, PCCERT_CHAIN_CONTEXT* chainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext);

constexpr LPCSTR CERT_CHAIN_POLICY_SSL = "SSL";
constexpr DWORD AUTHTYPE_CLIENT = 1;
constexpr DWORD AUTHTYPE_SERVER = 2;

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwAuthType;
    DWORD fdwChecks;
    LPWSTR pwszServerName;
};

struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};

struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};

// The SSL policy: the chain's trust errors as policy errors (CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING,
// CERT_E_EXPIRED, CRYPT_E_REVOKED, CERT_E_WRONG_USAGE, TRUST_E_CERT_SIGNATURE, TRUST_E_BASIC_CONSTRAINTS,
// CRYPT_E_REVOCATION_OFFLINE), then, for a server with a server name, the name check
// (X509_check_host without wildcards, or X509_check_ip_asc for an address; CERT_E_CN_NO_MATCH). The
// result is in status->dwError (0 when the chain passes); the call itself fails only for bad arguments.
BOOL CertVerifyCertificateChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chainContext,
                                      const CERT_CHAIN_POLICY_PARA* policyPara,
                                      CERT_CHAIN_POLICY_STATUS* policyStatus);

}  // namespace WinCrypt
}  // namespace Platform
}  // namespace Velto
