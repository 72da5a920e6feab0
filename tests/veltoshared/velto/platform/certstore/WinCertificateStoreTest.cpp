#include "velto/platform/certstore/WinCertificateStore.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "fakes/CertificateTestSupport.h"
#include "velto/platform/files/StateDirectory.h"

using namespace Velto::Platform::WinCrypt;
using OrvaneTest::CertSpec;
using OrvaneTest::TestAuthority;

namespace {

namespace fs = boost::filesystem;

HCERTSTORE openSystemStore(const char* name)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name);
}

PCCERT_CONTEXT contextOf(X509* cert)
{
    const std::vector<unsigned char> der = OrvaneTest::derOf(cert);
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
}

std::string thumbprintOf(PCCERT_CONTEXT context)
{
    BYTE hash[20];
    DWORD length = sizeof hash;
    EXPECT_TRUE(CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &length));
    char text[64];
    DWORD textLength = sizeof text;
    EXPECT_TRUE(CryptBinaryToStringA(hash, length, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF, text, &textLength));
    std::string hex(text, textLength);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

std::vector<std::string> commonNames(HCERTSTORE store)
{
    std::vector<std::string> names;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        char name[256];
        CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
        names.emplace_back(name);
    }
    return names;
}

// A certificate with its own key, self-signed, named cn.
OrvaneTest::X509Ptr selfSigned(const std::string& cn, long serial = 1)
{
    static OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    CertSpec spec = OrvaneTest::subjectOnly(cn);
    spec.serial = serial;
    return OrvaneTest::makeCertificate(spec, key.get());
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

}  // namespace

// Every test works in a state directory of its own.
// Key pairs are small (see SmallRsaKeys) unless a test puts the designed generator back.
class WinCertificateStoreLayerTest : public ::testing::Test {
protected:
    OrvaneTest::SmallRsaKeys _keys;

private:
};

// ---------------------------------------------------------------------------------------------------
// Stores

TEST_F(WinCertificateStoreLayerTest, CertificatesAreFilesNamedByThumbprintAndEnumerateInCreationOrder)
{
    HCERTSTORE store = openSystemStore("my");  // the name is matched without regard to case
    ASSERT_NE(nullptr, store);
    std::vector<std::string> thumbprints;
    for (const char* name : {"charlie", "alpha", "bravo"}) {
        auto cert = selfSigned(name, static_cast<long>(thumbprints.size() + 1));
        PCCERT_CONTEXT context = contextOf(cert.get());
        ASSERT_NE(nullptr, context);
        ASSERT_TRUE(CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_NEW, nullptr));
        thumbprints.push_back(thumbprintOf(context));
        CertFreeCertificateContext(context);
    }
    EXPECT_EQ((std::vector<std::string>{"charlie", "alpha", "bravo"}), commonNames(store));

    const std::string directory = Velto::Platform::stateDirectory() + "/certstore/LocalMachine/MY";
    for (const std::string& thumbprint : thumbprints) {
        ASSERT_EQ(40u, thumbprint.size());
        EXPECT_TRUE(fs::is_regular_file(directory + "/" + thumbprint + ".pem")) << thumbprint;
        EXPECT_TRUE(fs::is_regular_file(directory + "/" + thumbprint + ".meta")) << thumbprint;
        std::ifstream pem(directory + "/" + thumbprint + ".pem");
        std::string first;
        std::getline(pem, first);
        EXPECT_EQ("-----BEGIN CERTIFICATE-----", first);
    }
    CertCloseStore(store, 0);

    // A second handle (as another process would) sees the same store in the same order.
    HCERTSTORE again = openSystemStore("MY");
    EXPECT_EQ((std::vector<std::string>{"charlie", "alpha", "bravo"}), commonNames(again));
    CertCloseStore(again, 0);
}

TEST_F(WinCertificateStoreLayerTest, AddDispositions)
{
    HCERTSTORE store = openSystemStore("MY");
    auto first = selfSigned("first", 1);
    auto second = selfSigned("second", 2);
    PCCERT_CONTEXT a = contextOf(first.get());
    PCCERT_CONTEXT b = contextOf(second.get());
    ASSERT_TRUE(CertAddCertificateContextToStore(store, a, CERT_STORE_ADD_NEW, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, b, CERT_STORE_ADD_NEW, nullptr));

    EXPECT_FALSE(CertAddCertificateContextToStore(store, a, CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(CRYPT_E_EXISTS, GetLastError());

    // Replacing keeps the certificate's place and takes the new properties.
    std::u16string friendly = u"Renamed";
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((friendly.size() + 1) * 2), reinterpret_cast<BYTE*>(friendly.data())};
    ASSERT_TRUE(CertSetCertificateContextProperty(a, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    PCCERT_CONTEXT stored = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store, a, CERT_STORE_ADD_REPLACE_EXISTING, &stored));
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(store, stored->hCertStore);
    CertFreeCertificateContext(stored);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), commonNames(store));

    PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, context);
    WCHAR name[32];
    DWORD length = sizeof name;
    ASSERT_TRUE(CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, name, &length));
    EXPECT_EQ(u"Renamed", std::u16string(name));
    EXPECT_EQ((friendly.size() + 1) * 2, length);
    CertFreeCertificateContext(context);

    CertFreeCertificateContext(a);
    CertFreeCertificateContext(b);
    CertCloseStore(store, 0);
}

TEST_F(WinCertificateStoreLayerTest, DeletingDuringAWalkKeepsThePlace)
{
    HCERTSTORE store = openSystemStore("MY");
    for (long i = 1; i <= 3; ++i) {
        auto cert = selfSigned("cert" + std::to_string(i), i);
        PCCERT_CONTEXT context = contextOf(cert.get());
        ASSERT_TRUE(CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_NEW, nullptr));
        CertFreeCertificateContext(context);
    }
    std::vector<std::string> walked;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        char name[64];
        CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
        walked.emplace_back(name);
        if (walked.back() == "cert2") {
            EXPECT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(context)));
            // Deleting it again fails; the context is released either way.
            EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(context)));
            EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());
        }
    }
    EXPECT_EQ((std::vector<std::string>{"cert1", "cert2", "cert3"}), walked);
    EXPECT_EQ((std::vector<std::string>{"cert1", "cert3"}), commonNames(store));
    CertCloseStore(store, 0);
}

TEST_F(WinCertificateStoreLayerTest, CertificateAddedAfterDeletingTheLastIsStillAhead)
{
    HCERTSTORE store = openSystemStore("MY");
    for (long i = 1; i <= 2; ++i) {
        auto cert = selfSigned("cert" + std::to_string(i), i);
        PCCERT_CONTEXT context = contextOf(cert.get());
        ASSERT_TRUE(CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_NEW, nullptr));
        CertFreeCertificateContext(context);
    }
    std::vector<std::string> walked;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        char name[64];
        CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
        walked.emplace_back(name);
        if (walked.back() == "cert2") {
            ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(context)));
            auto cert = selfSigned("cert3", 3);
            PCCERT_CONTEXT added = contextOf(cert.get());
            ASSERT_TRUE(CertAddCertificateContextToStore(store, added, CERT_STORE_ADD_NEW, nullptr));
            CertFreeCertificateContext(added);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"cert1", "cert2", "cert3"}), walked);
    CertCloseStore(store, 0);
}

TEST_F(WinCertificateStoreLayerTest, FindByHashAndMemoryStore)
{
    HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(nullptr, memory);
    auto one = selfSigned("one", 1);
    auto two = selfSigned("two", 2);
    PCCERT_CONTEXT a = contextOf(one.get());
    PCCERT_CONTEXT b = contextOf(two.get());
    ASSERT_TRUE(CertAddCertificateContextToStore(memory, a, CERT_STORE_ADD_NEW, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(memory, b, CERT_STORE_ADD_NEW, nullptr));

    BYTE hash[20];
    DWORD length = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(b, CERT_HASH_PROP_ID, hash, &length));
    CRYPT_HASH_BLOB blob{length, hash};
    PCCERT_CONTEXT found = CertFindCertificateInStore(memory, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(std::vector<BYTE>(b->pbCertEncoded, b->pbCertEncoded + b->cbCertEncoded),
              std::vector<BYTE>(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded));
    EXPECT_EQ(nullptr, CertFindCertificateInStore(memory, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, found));

    // A context keeps its store alive after the handle is closed.
    PCCERT_CONTEXT held = CertEnumCertificatesInStore(memory, nullptr);
    CertCloseStore(memory, 0);
    ASSERT_NE(nullptr, held);
    EXPECT_TRUE(CertDeleteCertificateFromStore(held));

    CertFreeCertificateContext(a);
    CertFreeCertificateContext(b);
}

TEST_F(WinCertificateStoreLayerTest, BadArgumentsFail)
{
    EXPECT_EQ(nullptr, openSystemStore("../escape"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, 0x00010000, "MY"));
    const BYTE garbage[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, garbage, sizeof garbage));
    EXPECT_EQ(CRYPT_E_ASN1_BADTAG, GetLastError());
}

// ---------------------------------------------------------------------------------------------------
// Names and texts

TEST_F(WinCertificateStoreLayerTest, StrToNameEncodesX500Text)
{
    struct Case {
        const char* text;
        const char* oneline;  // null: must fail
    } cases[] = {
        {"CN=Velto Agent", "/CN=Velto Agent"},
        {"C=US, O=Example, CN=host", "/C=US/O=Example/CN=host"},
        {"CN=\"Agent, Velto\"", "/CN=Agent, Velto"},
        {"CN=a;OU=b", "/CN=a/OU=b"},
        {"CN=Velto, Agent", nullptr},
        {"Velto Agent", nullptr},
        {"XX=value", nullptr},
        {"CN=\"unterminated", nullptr},
    };
    for (const Case& c : cases) {
        DWORD length = 0;
        const BOOL sized = CertStrToNameA(X509_ASN_ENCODING, c.text, CERT_X500_NAME_STR, nullptr, nullptr, &length, nullptr);
        if (!c.oneline) {
            EXPECT_FALSE(sized) << c.text;
            EXPECT_EQ(CRYPT_E_INVALID_X500_STRING, GetLastError()) << c.text;
            continue;
        }
        ASSERT_TRUE(sized) << c.text;
        std::vector<BYTE> encoded(length);
        DWORD small = length - 1;
        EXPECT_FALSE(CertStrToNameA(X509_ASN_ENCODING, c.text, CERT_X500_NAME_STR, nullptr, encoded.data(), &small, nullptr));
        EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
        ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, c.text, CERT_X500_NAME_STR, nullptr, encoded.data(), &length, nullptr));
        const unsigned char* p = encoded.data();
        X509_NAME* name = d2i_X509_NAME(nullptr, &p, length);
        ASSERT_NE(nullptr, name) << c.text;
        char oneline[256];
        X509_NAME_oneline(name, oneline, sizeof oneline);
        EXPECT_STREQ(c.oneline, oneline);
        X509_NAME_free(name);
    }
}

TEST_F(WinCertificateStoreLayerTest, BinaryToStringHex)
{
    const BYTE data[] = {0x00, 0xab, 0x10};
    DWORD length = 0;
    ASSERT_TRUE(CryptBinaryToStringA(data, 3, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF, nullptr, &length));
    EXPECT_EQ(9u, length);
    char text[16];
    length = sizeof text;
    ASSERT_TRUE(CryptBinaryToStringA(data, 3, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF, text, &length));
    EXPECT_EQ("00 ab 10", std::string(text, length));
    length = sizeof text;
    ASSERT_TRUE(CryptBinaryToStringA(data, 3, CRYPT_STRING_HEX, text, &length));
    EXPECT_EQ("00 ab 10\r\n", std::string(text, length));
    length = 4;
    EXPECT_FALSE(CryptBinaryToStringA(data, 3, CRYPT_STRING_HEX, text, &length));
    EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
}

TEST_F(WinCertificateStoreLayerTest, SimpleDisplayName)
{
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    struct Case {
        std::vector<std::pair<std::string, std::string>> subject;
        std::string expected;
    } cases[] = {
        {{{"C", "US"}, {"CN", "first"}, {"CN", "second"}}, "first"},
        {{{"O", "Org"}, {"OU", "Unit"}}, "Unit"},
        {{{"C", "US"}}, ""},
    };
    for (const Case& c : cases) {
        CertSpec spec;
        spec.subject = c.subject;
        auto cert = OrvaneTest::makeCertificate(spec, key.get());
        PCCERT_CONTEXT context = contextOf(cert.get());
        char name[256];
        EXPECT_EQ(c.expected.size() + 1, CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name));
        EXPECT_EQ(c.expected, name);
        char tiny[3];
        EXPECT_LE(CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, tiny, sizeof tiny), 3u);
        CertFreeCertificateContext(context);
    }
}

// ---------------------------------------------------------------------------------------------------
// Key containers

TEST_F(WinCertificateStoreLayerTest, KeyContainerIsAPrivateFileInAPrivateDirectory)
{
    // The designed generator: a real 2048-bit key.
    Velto::Platform::WinCrypt::setRsaKeyGenerator(nullptr);
    HCRYPTPROV prov = nullptr;
    EXPECT_FALSE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
    EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());

    ASSERT_TRUE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    HCRYPTKEY key = nullptr;
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(NTE_NO_KEY, GetLastError());
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0x08000001, &key));
    CryptDestroyKey(key);
    EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, 0x08000001, &key));
    EXPECT_EQ(NTE_EXISTS, GetLastError());
    CryptReleaseContext(prov, 0);

    const std::string keys = Velto::Platform::stateDirectory() + "/keys";
    EXPECT_EQ(0700u, modeOf(keys));
    EXPECT_EQ(0600u, modeOf(keys + "/Box.pem"));
    std::ifstream file(keys + "/Box.pem");
    std::string first;
    std::getline(file, first);
    EXPECT_EQ("-----BEGIN PRIVATE KEY-----", first);
    // Nothing else (no temporary file) is left in the directory.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(keys), fs::directory_iterator()));

    ASSERT_TRUE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(key, nullptr, PRIVATEKEYBLOB, 0, nullptr, &size));
    std::vector<BYTE> blob(size);
    ASSERT_TRUE(CryptExportKey(key, nullptr, PRIVATEKEYBLOB, 0, blob.data(), &size));
    DWORD derSize = 0;
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, blob.data(), 0, nullptr, nullptr, &derSize));
    std::vector<BYTE> der(derSize);
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, blob.data(), 0, nullptr, der.data(), &derSize));
    const unsigned char* p = der.data();
    EVP_PKEY* rsa = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, derSize);
    ASSERT_NE(nullptr, rsa);
    EXPECT_EQ(2048, EVP_PKEY_get_bits(rsa));
    EVP_PKEY_free(rsa);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    // Opening again as a new container fails; deleting removes it.
    EXPECT_FALSE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    EXPECT_EQ(NTE_EXISTS, GetLastError());
    EXPECT_TRUE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET));
    EXPECT_FALSE(fs::exists(keys + "/Box.pem"));
}

TEST_F(WinCertificateStoreLayerTest, KeysComeFromTheInstalledGeneratorWithTheLengthAskedFor)
{
    const struct {
        const char* container;
        DWORD flags;
        unsigned requested;  // 0: refused before any key is made
    } cases[] = {
        {"Default", 0, 2048},
        {"Exportable2048", 0x08000001, 2048},
        {"Bits1024", 0x04000000, 1024},
        {"Bits4096", 0x10000000, 4096},
        {"TooShort", 0x02000000, 0},
        {"TooLong", 0x40010000, 0},
    };
    std::vector<unsigned> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        HCRYPTPROV prov = nullptr;
        ASSERT_TRUE(CryptAcquireContextA(&prov, c.container, nullptr, PROV_RSA_FULL,
                                         CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
        HCRYPTKEY key = nullptr;
        EXPECT_EQ(c.requested != 0, CryptGenKey(prov, AT_KEYEXCHANGE, c.flags, &key) != 0);
        if (c.requested != 0) {
            expected.push_back(c.requested);
            CryptDestroyKey(key);
        } else {
            EXPECT_EQ(NTE_BAD_FLAGS, GetLastError());
        }
        CryptReleaseContext(prov, 0);
    }
    EXPECT_EQ(expected, _keys.requested());

    // A generator that fails makes no key file.
    Velto::Platform::WinCrypt::setRsaKeyGenerator([](unsigned) -> EVP_PKEY* { return nullptr; });
    HCRYPTPROV prov = nullptr;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "Failing", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, nullptr));
    EXPECT_EQ(NTE_FAIL, GetLastError());
    CryptReleaseContext(prov, 0);
    EXPECT_FALSE(fs::exists(Velto::Platform::stateDirectory() + "/keys/Failing.pem"));
}

TEST_F(WinCertificateStoreLayerTest, KeyDirectoryReadableByOthersIsMadePrivateWritableIsRefused)
{
    const std::string keys = Velto::Platform::stateDirectory() + "/keys";
    ASSERT_EQ(0, ::mkdir(keys.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(keys.c_str(), 0755));
    HCRYPTPROV prov = nullptr;
    EXPECT_FALSE(CryptAcquireContextA(&prov, "Missing", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
    EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());
    EXPECT_EQ(0700u, modeOf(keys));

    ASSERT_EQ(0, ::chmod(keys.c_str(), 0777));
    EXPECT_FALSE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ(0777u, modeOf(keys));
    EXPECT_FALSE(fs::exists(keys + "/Box.pem"));
}

TEST_F(WinCertificateStoreLayerTest, KeyAndCertificateFilesThatAreNotOursAreRefused)
{
    // A real container and a stored certificate, then their files replaced by planted ones.
    HCRYPTPROV prov = nullptr;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, nullptr));
    CryptReleaseContext(prov, 0);
    const std::string keys = Velto::Platform::stateDirectory() + "/keys";
    const std::string keyFile = keys + "/Box.pem";
    const std::string original = Velto::Platform::stateDirectory() + "/original.pem";
    ASSERT_EQ(0, ::rename(keyFile.c_str(), original.c_str()));

    enum class Plant { SymbolicLink, HardLink, ForeignOwner };
    for (const Plant plant : {Plant::SymbolicLink, Plant::HardLink, Plant::ForeignOwner}) {
        SCOPED_TRACE(static_cast<int>(plant));
        ::unlink(keyFile.c_str());
        if (plant == Plant::SymbolicLink) {
            ASSERT_EQ(0, ::symlink(original.c_str(), keyFile.c_str()));
        } else if (plant == Plant::HardLink) {
            ASSERT_EQ(0, ::link(original.c_str(), keyFile.c_str()));
        } else {
            fs::copy_file(original, keyFile);
            if (::geteuid() != 0 || ::chown(keyFile.c_str(), 65534, 65534) != 0) {
                continue;  // giving a file away needs root
            }
        }
        EXPECT_FALSE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
        EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());
    }
    // The file itself, singly linked and ours, opens.
    ::unlink(keyFile.c_str());
    ASSERT_EQ(0, ::rename(original.c_str(), keyFile.c_str()));
    ASSERT_TRUE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
    CryptReleaseContext(prov, 0);

    // A certificate whose files are hard links to someone else's is not listed.
    OrvaneTest::X509Ptr cert = selfSigned("linked");
    ASSERT_TRUE(OrvaneTest::addToSystemStore("MY", cert.get()));
    const std::string store = Velto::Platform::stateDirectory() + "/certstore/LocalMachine/MY";
    std::string meta;
    for (const auto& entry : fs::directory_iterator(store)) {
        if (entry.path().extension() == ".meta") {
            meta = entry.path().string();
        }
    }
    ASSERT_FALSE(meta.empty());
    HCERTSTORE handle = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY");
    ASSERT_NE(nullptr, handle);
    PCCERT_CONTEXT found = CertEnumCertificatesInStore(handle, nullptr);
    EXPECT_NE(nullptr, found);
    CertFreeCertificateContext(found);
    ASSERT_EQ(0, ::link(meta.c_str(), (Velto::Platform::stateDirectory() + "/second-name").c_str()));
    EXPECT_EQ(nullptr, CertEnumCertificatesInStore(handle, nullptr));
    CertCloseStore(handle, 0);
}

TEST_F(WinCertificateStoreLayerTest, KeyFilesAreNeverWrittenThroughSymbolicLinks)
{
    const std::string state = Velto::Platform::stateDirectory();
    const std::string keys = state + "/keys";
    ASSERT_EQ(0, ::mkdir(keys.c_str(), 0700));
    const std::string victim = state + "/victim.txt";
    {
        std::ofstream(victim) << "keep me";
    }
    ASSERT_EQ(0, ::symlink(victim.c_str(), (keys + "/Trap.pem").c_str()));

    HCRYPTPROV prov = nullptr;
    EXPECT_FALSE(CryptAcquireContextA(&prov, "Trap", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
    EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());
    EXPECT_FALSE(CryptAcquireContextA(&prov, "Trap", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    EXPECT_EQ(NTE_EXISTS, GetLastError());

    // A link planted between creating the container and writing its key is not followed either.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "Late", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    ASSERT_EQ(0, ::symlink(victim.c_str(), (keys + "/Late.pem").c_str()));
    HCRYPTKEY key = nullptr;
    EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, 0x08000001, &key));
    EXPECT_EQ(NTE_EXISTS, GetLastError());
    CryptReleaseContext(prov, 0);

    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ("keep me", content);

    // A keys directory that is a symbolic link is refused.
    fs::remove_all(keys);
    const std::string elsewhere = state + "/elsewhere";
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), keys.c_str()));
    EXPECT_FALSE(CryptAcquireContextA(&prov, "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(WinCertificateStoreLayerTest, ContainerNamesAreChecked)
{
    HCRYPTPROV prov = nullptr;
    for (const char* name : {"", "..", "a/b", "../keys"}) {
        EXPECT_FALSE(CryptAcquireContextA(&prov, name, nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET))
            << name;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    EXPECT_FALSE(CryptAcquireContextA(&prov, "Box", "Other Provider", PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
    EXPECT_EQ(NTE_BAD_TYPE, GetLastError());
}

TEST_F(WinCertificateStoreLayerTest, CertificatePrivateKeyIsFoundThroughItsProperty)
{
    HCRYPTPROV prov = nullptr;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "Pair", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0x08000001, nullptr));
    CryptReleaseContext(prov, 0);

    DWORD length = 0;
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, "CN=pair", CERT_X500_NAME_STR, nullptr, nullptr, &length, nullptr));
    std::vector<BYTE> name(length);
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, "CN=pair", CERT_X500_NAME_STR, nullptr, name.data(), &length, nullptr));
    CERT_NAME_BLOB subject{length, name.data()};
    std::u16string container = u"Pair";
    CRYPT_KEY_PROV_INFO info{container.data(), nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET, 0, nullptr, AT_KEYEXCHANGE};
    PCCERT_CONTEXT cert = CertCreateSelfSignCertificate(nullptr, &subject, 0, &info, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, cert);

    DWORD keySpec = 0;
    BOOL callerFree = 0;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &prov, &keySpec,
                                                  &callerFree));
    EXPECT_EQ(AT_KEYEXCHANGE, keySpec);
    EXPECT_TRUE(callerFree);
    CryptReleaseContext(prov, 0);

    // The property read back with its strings.
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    const auto* read = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    EXPECT_EQ(u"Pair", std::u16string(read->pwszContainerName));
    EXPECT_EQ(nullptr, read->pwszProvName);
    EXPECT_EQ(CRYPT_MACHINE_KEYSET, read->dwFlags);

    // Another certificate pointing at the same container does not hold its key.
    auto other = selfSigned("other");
    PCCERT_CONTEXT foreign = contextOf(other.get());
    ASSERT_TRUE(CertSetCertificateContextProperty(foreign, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(foreign, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &prov, &keySpec,
                                                   &callerFree));
    EXPECT_EQ(NTE_BAD_PUBLIC_KEY, GetLastError());
    // And one without the property has no key at all.
    ASSERT_TRUE(CertSetCertificateContextProperty(foreign, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(foreign, 0, nullptr, &prov, &keySpec, &callerFree));
    EXPECT_EQ(CRYPT_E_NO_KEY_PROPERTY, GetLastError());
    CertFreeCertificateContext(foreign);
    CertFreeCertificateContext(cert);
}

TEST_F(WinCertificateStoreLayerTest, EnhancedKeyUsagePropertyOrExtension)
{
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    CertSpec spec = OrvaneTest::subjectOnly("usage");
    spec.extendedKeyUsage = "clientAuth";
    auto cert = OrvaneTest::makeCertificate(spec, key.get());
    PCCERT_CONTEXT context = contextOf(cert.get());

    auto usageOf = [&]() {
        DWORD size = 0;
        EXPECT_TRUE(CertGetEnhancedKeyUsage(context, 0, nullptr, &size));
        std::vector<BYTE> buffer(size);
        EXPECT_TRUE(CertGetEnhancedKeyUsage(context, 0, reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data()), &size));
        const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(buffer.data());
        std::vector<std::string> oids;
        for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
            oids.emplace_back(usage->rgpszUsageIdentifier[i]);
        }
        return oids;
    };
    EXPECT_EQ(std::vector<std::string>{"1.3.6.1.5.5.7.3.2"}, usageOf());
    char oid[] = "1.3.6.1.5.5.7.3.1";
    LPSTR oids[] = {oid};
    CERT_ENHKEY_USAGE usage{1, oids};
    ASSERT_TRUE(CertSetEnhancedKeyUsage(context, &usage));
    EXPECT_EQ(std::vector<std::string>{"1.3.6.1.5.5.7.3.1"}, usageOf());
    CertFreeCertificateContext(context);
}

// ---------------------------------------------------------------------------------------------------
// Chains and the SSL policy

namespace {

struct ChainResult {
    DWORD errorStatus = 0xffffffff;
    DWORD infoStatus = 0xffffffff;
    DWORD policyError = 0xffffffff;
};

ChainResult buildChain(X509* cert, const std::string& host, const char* usage = "1.3.6.1.5.5.7.3.1")
{
    ChainResult result;
    PCCERT_CONTEXT context = contextOf(cert);
    char oid[64];
    std::snprintf(oid, sizeof oid, "%s", usage);
    LPSTR oids[] = {oid};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = oids;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, context, nullptr, nullptr, &para,
                                        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain));
    if (chain) {
        result.errorStatus = chain->TrustStatus.dwErrorStatus;
        result.infoStatus = chain->TrustStatus.dwInfoStatus;
        std::u16string server(host.begin(), host.end());
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA), AUTHTYPE_SERVER, 0, server.data()};
        CERT_CHAIN_POLICY_PARA policy{sizeof(CERT_CHAIN_POLICY_PARA), 0, &ssl};
        CERT_CHAIN_POLICY_STATUS status{};
        EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status));
        result.policyError = status.dwError;
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(context);
    return result;
}

}  // namespace

TEST_F(WinCertificateStoreLayerTest, ChainStatusCarriesTheWindowsTrustFlags)
{
    TestAuthority root;
    ASSERT_TRUE(OrvaneTest::addToSystemStore("Root", root.certificate.get()));
    TestAuthority stranger("Stranger CA", 200);
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();

    CertSpec good = OrvaneTest::subjectOnly("localhost");
    good.altNames = "DNS:localhost,IP:127.0.0.1";
    good.extendedKeyUsage = "serverAuth";
    CertSpec expired = good;
    expired.notBefore = -10L * 24 * 3600;
    expired.notAfter = -24L * 3600;
    CertSpec clientOnly = good;
    clientOnly.extendedKeyUsage = "clientAuth";

    struct Case {
        const char* what;
        OrvaneTest::X509Ptr cert;
        std::string host;
        DWORD errorStatus;
        DWORD infoStatus;
        DWORD policyError;
    };
    Case cases[] = {
        {"issued by the trusted root", root.issue(good, key.get()), "localhost", 0, 0, 0},
        {"address host", root.issue(good, key.get()), "127.0.0.1", 0, 0, 0},
        {"wrong host", root.issue(good, key.get()), "other.example", 0, 0, CERT_E_CN_NO_MATCH},
        {"expired", root.issue(expired, key.get()), "localhost", CERT_TRUST_IS_NOT_TIME_VALID, 0, CERT_E_EXPIRED},
        {"self-signed", OrvaneTest::makeCertificate(good, key.get()), "localhost", CERT_TRUST_IS_UNTRUSTED_ROOT,
         CERT_TRUST_IS_SELF_SIGNED, CERT_E_UNTRUSTEDROOT},
        {"self-signed and expired", OrvaneTest::makeCertificate(expired, key.get()), "localhost",
         CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_SELF_SIGNED, CERT_E_UNTRUSTEDROOT},
        {"unknown issuer", stranger.issue(good, key.get()), "localhost", CERT_TRUST_IS_PARTIAL_CHAIN, 0, CERT_E_CHAINING},
        {"wrong usage", root.issue(clientOnly, key.get()), "localhost", CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 0,
         CERT_E_WRONG_USAGE},
    };
    for (const Case& c : cases) {
        const ChainResult result = buildChain(c.cert.get(), c.host);
        EXPECT_EQ(c.errorStatus, result.errorStatus) << c.what;
        EXPECT_EQ(c.infoStatus, result.infoStatus) << c.what;
        EXPECT_EQ(c.policyError, result.policyError) << c.what;
    }

    // Another requested usage is checked against the end certificate's extended key usage.
    EXPECT_EQ(0u, buildChain(root.issue(clientOnly, key.get()).get(), "localhost", "1.3.6.1.5.5.7.3.2").errorStatus);
    EXPECT_EQ(CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
              buildChain(root.issue(good, key.get()).get(), "localhost", "1.3.6.1.5.5.7.3.2").errorStatus);
}

TEST_F(WinCertificateStoreLayerTest, IntermediatesComeFromTheAdditionalStore)
{
    TestAuthority root;
    ASSERT_TRUE(OrvaneTest::addToSystemStore("Root", root.certificate.get()));
    OrvaneTest::KeyPtr intermediateKey = OrvaneTest::makeEcKey();
    CertSpec intermediateSpec = OrvaneTest::subjectOnly("Orvane Test Intermediate");
    intermediateSpec.certificateAuthority = true;
    auto intermediate = root.issue(intermediateSpec, intermediateKey.get());
    OrvaneTest::KeyPtr key = OrvaneTest::makeEcKey();
    CertSpec leafSpec = OrvaneTest::subjectOnly("localhost");
    leafSpec.altNames = "DNS:localhost";
    auto leaf = OrvaneTest::makeCertificate(leafSpec, key.get(), intermediate.get(), intermediateKey.get());

    EXPECT_EQ(CERT_TRUST_IS_PARTIAL_CHAIN, buildChain(leaf.get(), "localhost").errorStatus);

    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT intermediateContext = contextOf(intermediate.get());
    ASSERT_TRUE(CertAddCertificateContextToStore(extra, intermediateContext, CERT_STORE_ADD_NEW, nullptr));
    CertFreeCertificateContext(intermediateContext);
    PCCERT_CONTEXT context = contextOf(leaf.get());
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, context, nullptr, extra, nullptr, 0, nullptr, &chain));
    EXPECT_EQ(0u, chain->TrustStatus.dwErrorStatus);
    EXPECT_EQ(3u, chain->cElement);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(context);
    CertCloseStore(extra, 0);
}

TEST_F(WinCertificateStoreLayerTest, PolicyArgumentsAreChecked)
{
    CERT_CHAIN_POLICY_STATUS status{};
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, nullptr, nullptr, &status));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_FALSE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &chain));
    EXPECT_EQ(nullptr, chain);
}

TEST_F(WinCertificateStoreLayerTest, ErrorTexts)
{
    EXPECT_EQ("Keyset does not exist", errorText(NTE_BAD_KEYSET));
    EXPECT_EQ("Object already exists.", errorText(NTE_EXISTS));
    EXPECT_EQ("", errorText(0x12345678));
}
