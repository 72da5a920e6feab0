/*
 * Builds certificate chains with OpenSSL behind the Win32 calling conventions and judges them in
 * two steps. CertGetCertificateChain gathers trust anchors and intermediates, runs the
 * verification with a callback that turns errors into trust-status bits, and hands out a context
 * that owns the chain's certificates. CertVerifyCertificateChainPolicy then reduces those bits to
 * one error code and, if there is none, compares the server name. It works on that context alone,
 * so it has to run before CertFreeCertificateChain. For both calls a true return means that the
 * work was done; the verdict is in dwErrorStatus and dwError.
 */
#include "velto/platform/certstore/WinCertificateStoreInternal.h"

#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "velto/base/common.h"

namespace Velto {
namespace Platform {
namespace WinCrypt {

using namespace detail;

// ---------------------------------------------------------------------------------------------------
// Chains and policies

struct ChainData {
    // Each pointer owns one reference, so the chain outlives the verification context it was taken
    // from.
    std::vector<X509Ptr> certificates;  // end certificate first
};

namespace {

constexpr const char* kServerAuthentication = "1.3.6.1.5.5.7.3.1";

// The trust-status flags of one OpenSSL verification error; 0 for errors that are not ours to report.
DWORD trustFlags(int error)
{
    switch (error) {
    case X509_V_OK:
    // This case leaves no bit, so a missing CRL does not fail a chain that verifies otherwise,
    // even with revocation checking on.
    case X509_V_ERR_UNABLE_TO_GET_CRL:  // no CRL found: there is no URL retrieval to ask
        return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_CERT_REJECTED:
        return CERT_TRUST_IS_EXPLICIT_DISTRUST;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    case X509_V_ERR_INVALID_EXTENSION:
        return CERT_TRUST_INVALID_EXTENSION;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
        return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_PERMITTED_VIOLATION:
        return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    case X509_V_ERR_EXCLUDED_VIOLATION:
        return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
    default:
        // Anything else is a reason not to trust the chain.
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    }
}

// Collects the bits for one verification. It lives on the stack of CertGetCertificateChain and
// reaches the callback through the context's app data, so it must exist until X509_verify_cert
// returns.
struct VerifyState {
    DWORD errorStatus = 0;
};

// Verification goes on through every error so that the status names all of them, as the Windows chain
// engine's does; the decision is taken from the collected flags, never from OpenSSL's return value alone.
int collectErrors(int ok, X509_STORE_CTX* context)
{
    // OpenSSL also calls back with ok set for certificates that pass; these add nothing.
    if (!ok) {
        if (auto* state = static_cast<VerifyState*>(X509_STORE_CTX_get_app_data(context))) {
            state->errorStatus |= trustFlags(X509_STORE_CTX_get_error(context));
        }
    }
    // Returning 1 tells OpenSSL to carry on. An expired end certificate without a known issuer
    // therefore ends up with both CERT_TRUST_IS_PARTIAL_CHAIN and CERT_TRUST_IS_NOT_TIME_VALID.
    return 1;
}

// Copies a store's certificates to one of two targets: the anchors when trusted is given,
// otherwise the untrusted stack, which must then not be null. Entries that cannot be loaded or
// decoded are skipped, so one bad record does not stop the others.
void addStoreCertificates(CertStore* store, X509_STORE* trusted, STACK_OF(X509)* untrusted)
{
    for (const auto& entry : listStore(store)) {
        std::optional<StoredCert> cert = loadFromStore(store, entry.second);
        X509Ptr x509 = cert ? decodeCertificate(cert->der) : nullptr;
        if (!x509) {
            continue;
        }
        if (trusted) {
            X509_STORE_add_cert(trusted, x509.get());  // takes its own reference
        } else if (sk_X509_push(untrusted, x509.get()) > 0) {
            // The stack takes over the pointer without adding a reference, so ownership is given
            // up here. If the push fails, x509 still owns the certificate and frees it.
            x509.release();
        }
    }
}

std::string systemCADirectory()
{
    const char* fromEnvironment = std::getenv(X509_get_default_cert_dir_env());
    // An environment variable that is set but empty counts as unset.
    return (fromEnvironment && *fromEnvironment) ? fromEnvironment : X509_get_default_cert_dir();
}

// The end certificate's extended key usage against the requested identifiers (absent: every use).
bool usageMatches(X509* cert, const CERT_USAGE_MATCH& requested)
{
    // A caller that names no usage accepts every certificate.
    if (requested.Usage.cUsageIdentifier == 0) {
        return true;
    }
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (!usage) {
        return true;
    }
    size_t matched = 0;
    for (DWORD i = 0; i < requested.Usage.cUsageIdentifier; ++i) {
        // The 1 accepts dotted numbers only, not OpenSSL's short or long names. An identifier that
        // does not parse gives null and counts as unmatched.
        ASN1_OBJECT* wanted = OBJ_txt2obj(requested.Usage.rgpszUsageIdentifier[i], 1);
        for (int j = 0; wanted && j < sk_ASN1_OBJECT_num(usage); ++j) {
            if (OBJ_cmp(wanted, sk_ASN1_OBJECT_value(usage, j)) == 0) {
                ++matched;
                // Stopping at the first hit counts each requested identifier once at most, which
                // the comparison of totals below relies on.
                break;
            }
        }
        ASN1_OBJECT_free(wanted);
    }
    EXTENDED_KEY_USAGE_free(usage);
    // With two identifiers requested and one of them in the certificate, matched is 1: an AND
    // request fails (1 is not 2), while an OR request passes.
    return requested.dwType == USAGE_MATCH_TYPE_AND ? matched == requested.Usage.cUsageIdentifier : matched > 0;
}

bool isAddress(const std::string& host)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buffer[16];
    return ::inet_pton(AF_INET6, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET, host.c_str(), buffer) == 1;
}

// The host check shared with the product's: an address against the IP entries of the subject
// alternative names, a name against their DNS entries (no wildcards); the subject's common name only
// when the certificate has no alternative name of that kind.
bool hostMatches(X509* cert, const std::string& host)
{
    // With an embedded zero, c_str() would show the address check a shorter host than data() and
    // size() show the name check.
    if (host.empty() || host.find('\0') != std::string::npos) {
        return false;
    }
    if (isAddress(host)) {
        if (X509_check_ip_asc(cert, host.c_str(), 0) == 1) {
            return true;
        }
        // With a subject alternative name extension, whatever its entries, a failed address match
        // is final. Without one the address text goes on to X509_check_host, which can compare it
        // with the common name.
        if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0) {
            return false;
        }
    }
    // X509_check_host returns negative values for internal errors, so the result is compared with
    // 1 rather than tested for non-zero.
    return X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
}

}  // namespace

BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additionalStore, const CERT_CHAIN_PARA* chainPara, DWORD flags,
                             void* /*reserved*/, PCCERT_CHAIN_CONTEXT* chainContext)
{
    // Cleared before the arguments are checked, so that the caller finds null after any failure.
    if (chainContext) {
        *chainContext = nullptr;
    }
    // Both engine handles lead to the same processing; the value is not used again.
    if (!context || !chainContext || (engine != HCCE_LOCAL_MACHINE && engine != HCCE_CURRENT_USER)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    X509Ptr leaf = decodeCertificate(contextOf(context)->der);
    if (!leaf) {
        return fail(CRYPT_E_ASN1_BADTAG);
    }

    // These owners are destroyed in reverse order. The verification context only borrows the
    // store, the stack and the leaf, so it must stay declared after them.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> trusted(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>
        untrusted(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(),
                                                                         &X509_STORE_CTX_free);
    if (!trusted || !untrusted || !verify) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The Root store is optional: if it does not open, the anchors come from the system directory
    // alone.
    if (HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root")) {
        addStoreCertificates(root, trusted.get(), nullptr);
        CertCloseStore(root, 0);
    }
    X509_STORE_load_path(trusted.get(), systemCADirectory().c_str());
    // Loading anchors is best effort. Whatever it left in OpenSSL's per-thread error queue is
    // dropped, so that later code does not take it for its own failure.
    ERR_clear_error();
    // The caller's certificates can help to complete a path but do not become anchors.
    if (additionalStore) {
        addStoreCertificates(additionalStore, nullptr, untrusted.get());
    }
    if (X509_STORE_CTX_init(verify.get(), trusted.get(), leaf.get(), untrusted.get()) != 1) {
        return fail(NTE_FAIL);
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(verify.get());
    if (time) {
        // FILETIME counts units of 100 ns from the Windows epoch. Dividing by 10,000,000 gives
        // seconds, and the subtraction moves them to the Unix epoch: 116444736010000000 ticks
        // become 11644473601 seconds, then time 1. With no time given, OpenSSL uses the current
        // time.
        const std::uint64_t ticks = (static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
        X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(ticks / 10000000ULL) - 11644473600LL);
    }
    bool serverUsage = false;
    if (chainPara) {
        for (DWORD i = 0; i < chainPara->RequestedUsage.Usage.cUsageIdentifier; ++i) {
            const char* oid = chainPara->RequestedUsage.Usage.rgpszUsageIdentifier[i];
            // One server-authentication identifier among the requested ones is enough; null
            // entries are passed over.
            serverUsage = serverUsage || (oid && std::strcmp(oid, kServerAuthentication) == 0);
        }
    }
    // The purpose makes OpenSSL check the issuers as well as the end certificate, whereas
    // usageMatches looks at the end certificate alone.
    if (serverUsage) {
        X509_STORE_CTX_set_purpose(verify.get(), X509_PURPOSE_SSL_SERVER);
    }
    if (flags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) {
        // CRL_CHECK_ALL has no effect without CRL_CHECK, so both are set. The variant that
        // excludes the root is handled like the whole chain.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    } else if (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) {
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
    }
    VerifyState state;
    // The app data and the callback must be set after X509_STORE_CTX_init, which resets both, and
    // before the verification starts.
    X509_STORE_CTX_set_app_data(verify.get(), &state);
    X509_STORE_CTX_set_verify_cb(verify.get(), collectErrors);
    const int verified = X509_verify_cert(verify.get());
    // The callback overrides ordinary errors, so a failure without bits means that something else
    // stopped the verification. This block makes sure that such a chain cannot leave with status
    // 0, not even when trustFlags maps the error to 0.
    if (verified <= 0 && state.errorStatus == 0) {
        const int error = X509_STORE_CTX_get_error(verify.get());
        state.errorStatus = error == X509_V_OK ? CERT_TRUST_IS_PARTIAL_CHAIN : trustFlags(error);
        if (state.errorStatus == 0) {
            state.errorStatus = CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        }
    }
    ERR_clear_error();
    // For server authentication the purpose set above takes the place of this comparison.
    if (chainPara && !serverUsage && !usageMatches(leaf.get(), chainPara->RequestedUsage)) {
        state.errorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }

    auto data = std::make_unique<ChainData>();
    // get1_chain returns a new stack with a reference for each certificate. Each reference passes
    // to data, so only the stack itself is freed afterwards.
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(verify.get())) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            data->certificates.emplace_back(sk_X509_value(chain, i));
        }
        sk_X509_free(chain);  // the references now belong to data
    }
    // The policy check reads the first element as the end certificate, so the chain must not be
    // empty. The extra reference is needed because leaf still releases its own.
    if (data->certificates.empty()) {
        X509_up_ref(leaf.get());
        data->certificates.emplace_back(leaf.get());
    }
    auto* result = new CERT_CHAIN_CONTEXT;
    result->cbSize = sizeof(CERT_CHAIN_CONTEXT);
    result->TrustStatus.dwErrorStatus = state.errorStatus;
    // The 0 skips the signature check, so this bit is information only; the policy check does not
    // read it.
    result->TrustStatus.dwInfoStatus = X509_self_signed(leaf.get(), 0) == 1 ? CERT_TRUST_IS_SELF_SIGNED : 0;
    result->cElement = static_cast<DWORD>(data->certificates.size());
    // From here the context owns the chain data, and CertFreeCertificateChain releases both.
    result->data = data.release();
    *chainContext = result;
    return 1;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext)
{
    // Null is accepted. The certificates are released with data, so pointers into the chain end
    // here too.
    if (chainContext) {
        delete chainContext->data;
        delete chainContext;
    }
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chainContext,
                                      const CERT_CHAIN_POLICY_PARA* policyPara,
                                      CERT_CHAIN_POLICY_STATUS* policyStatus)
{
    if (!policyOid || std::strcmp(policyOid, CERT_CHAIN_POLICY_SSL) != 0 || !chainContext || !chainContext->data ||
        chainContext->data->certificates.empty() || !policyStatus) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    policyStatus->dwError = 0;
    // An index of -1 means that no element is at fault.
    policyStatus->lChainIndex = -1;
    policyStatus->lElementIndex = -1;

    const DWORD status = chainContext->TrustStatus.dwErrorStatus;
    // The order is the priority, as the first matching row wins: a chain that is both untrusted
    // and expired reports CERT_E_UNTRUSTEDROOT. The last row matches when either of its two bits
    // is set.
    static const std::pair<DWORD, DWORD> trustErrors[] = {
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
        {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, CRYPT_E_REVOCATION_OFFLINE},
    };
    DWORD error = 0;
    for (const auto& entry : trustErrors) {
        if (status & entry.first) {
            error = entry.second;
            break;
        }
    }
    // Bits without a row, such as CERT_TRUST_IS_EXPLICIT_DISTRUST or the name-constraint bits,
    // must still fail the chain.
    if (!error && status) {
        error = CERT_E_CHAINING;
    }
    const auto* ssl = policyPara ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(policyPara->pvExtraPolicyPara)
                                 : nullptr;
    // The name is compared only for a chain without errors, so a trust error takes precedence over
    // a mismatch. Without server parameters or with an empty name, no name is compared.
    if (!error && ssl && ssl->dwAuthType == AUTHTYPE_SERVER && ssl->pwszServerName && *ssl->pwszServerName) {
        if (!hostMatches(chainContext->data->certificates.front().get(), utf16ToUtf8(ssl->pwszServerName))) {
            error = CERT_E_CN_NO_MATCH;
        }
    }
    if (error) {
        // The indices are 0 for every error, so they do not tell which certificate caused it.
        policyStatus->dwError = error;
        policyStatus->lChainIndex = 0;
        policyStatus->lElementIndex = 0;
    }
    return 1;
}

}  // namespace WinCrypt
}  // namespace Platform
}  // namespace Velto
