// The upgrade directory's store, the digest table, signed release metafiles and the manifest that
// matches them with the stored installers.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "fakes/CryptoTestLog.h"
#include "fakes/TempDir.h"
#include "velto/base/common.h"
#include "velto/crypto/Digest.h"
#include "velto/remote/upgrade/Manifest.h"

namespace {

namespace fs = boost::filesystem;

// Used both by signer() and by metafile(), so that a text is verified with the prefix it was
// signed with.
constexpr char kPrefix[] = "12345678901234567890123456789";

// Lets a unique_ptr own an OpenSSL key, which must be released by its own function and not by
// delete.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string publicPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string base64(const std::string& bytes)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    // Keeps the output on one line. A metafile is read line by line, and a wrapped signature would
    // spill over its Verification-Code line.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    b64 = BIO_push(b64, mem);
    BIO_write(b64, bytes.data(), static_cast<int>(bytes.size()));
    // Writes the last group with its padding; without it the end of the text would be missing. A
    // 2048-bit signature of 256 bytes gives 344 characters.
    BIO_flush(b64);
    char* data = nullptr;
    const long length = BIO_get_mem_data(mem, &data);
    std::string text(data, static_cast<std::size_t>(length));
    // Frees the whole chain, the memory BIO included, so the text has to be copied first.
    BIO_free_all(b64);
    return text;
}

// The release signer of the tests: an RSA key made here.
class TestSigner {
public:
    TestSigner() : _key(EVP_RSA_gen(2048)) {}

    Velto::ReleaseSigner signer() const { return {publicPem(_key.get()), kPrefix}; }

    // The PKCS#1 type 1 block of the bytes (no DigestInfo), Base64.
    std::string sign(const std::string& bytes) const
    {
        // No digest algorithm is set on the context, which is why OpenSSL pads the bytes as they
        // are. With this key they can be at most 256 - 11 = 245 bytes.
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(_key.get(), nullptr);
        EVP_PKEY_sign_init(context);
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
        std::size_t length = 0;
        // A null output only asks for the size needed; the second call signs and sets the length
        // really written.
        EVP_PKEY_sign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        std::string out(length, '\0');
        EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EVP_PKEY_CTX_free(context);
        out.resize(length);
        return base64(out);
    }

    std::string metafile(const std::string& body) const
    {
        // The body must end with a line break, because the code line is joined straight on to it.
        // The signature covers the body but not the code line itself.
        return body + "Verification-Code=" + sign(Velto::verificationDigest(kPrefix, body)) + "\n";
    }

private:
    KeyPtr _key;
};

// The default static name is in lower case on purpose of the tests' lookups: a parsed release
// carries it as "MYAGENT".
std::string metaBody(const std::string& installer, const std::string& name = "myagent",
                     const std::string& version = "5.9.0")
{
    return "PRODUCT_NAME=Velto Enterprise Orvane For Windows\nPRODUCT_NAME_STATIC=" + name +
           "\nEXECUTABLE_NAME=setup.exe\nVERSION=" + version + "\nBUILD_DATE=2026-01-02\nSHA512=" +
           Velto::sha512Hex(installer) + "\n";
}

// Writes through the file system and not through the store, so a test can also place files outside
// the root. The stream is closed at the end of its statement, so the content can be read on
// return.
void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << content;
}

// Turns an expected exception into its text, so that one comparison checks both that it was thrown
// and what it says.
std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(FileSystemStore, NamesStayBelowTheRoot)
{
    Velto::FileSystemStore store("/up");
    EXPECT_EQ(store.resolvePath("a/b.txt"), fs::path("/up/a/b.txt"));
    // A backslash counts as a separator, and one leading separator is dropped.
    EXPECT_EQ(store.resolvePath("\\x.txt"), fs::path("/up/x.txt"));
    EXPECT_EQ(store.resolvePath("a\\b.txt"), fs::path("/up/a/b.txt"));
    // Empty, "." and ".." parts are refused wherever they stand, and "/" because no name is left.
    // The message repeats the name as it was given, backslashes included.
    for (const std::string name : {"..", "a/../b", "./a", "a//b", "", "/", "..\\etc\\passwd"}) {
        EXPECT_EQ(errorOf([&] { store.resolvePath(name); }), "Not a name inside the store: " + name) << name;
    }
}

TEST(FileSystemStore, ReadsListsAndRemovesRegularFilesOnly)
{
    OrvaneTest::TempDir dir;
    Velto::FileSystemStore store(dir.path() / "up");
    // A root that does not exist yet lists as empty instead of failing.
    EXPECT_TRUE(store.list().empty());
    EXPECT_FALSE(store.rootIsFile());
    store.createRoot();
    // Repeated to show that creating an existing root is no error.
    store.createRoot();
    writeFile(dir.path() / "up" / "sub" / "f.bin", "abc");
    writeFile(dir.path() / "outside.txt", "secret");
    // A link inside the root to a file outside it: it must not be listed, read or written through,
    // or the store would reach beyond its root.
    fs::create_symlink(dir.path() / "outside.txt", dir.path() / "up" / "link.txt");

    EXPECT_EQ(store.list(), std::vector<fs::path>{fs::path("sub/f.bin")});
    EXPECT_TRUE(store.exists("sub/f.bin"));
    // A directory does not count as an existing file.
    EXPECT_FALSE(store.exists("sub"));
    EXPECT_EQ(store.read("sub\\f.bin"), "abc");
    EXPECT_EQ(errorOf([&] { store.read("missing.bin"); }), "Path Does Not exist: missing.bin");
    EXPECT_EQ(errorOf([&] { store.read("link.txt"); }), "Error opening file store.");
    EXPECT_EQ(errorOf([&] { store.remove("missing.bin"); }),
              "File does not exist: " + (dir.path() / "up" / "missing.bin").string());
    store.write("new.bin", "xyz");
    EXPECT_EQ(store.read("new.bin"), "xyz");
    EXPECT_THROW(store.write("link.txt", "overwritten"), std::runtime_error);
    store.remove("sub/f.bin");
    EXPECT_FALSE(store.exists("sub/f.bin"));

    Velto::FileSystemStore onFile(dir.path() / "outside.txt");
    EXPECT_TRUE(onFile.rootIsFile());
}

TEST(HashStore, DigestsNameTheFirstFileWithThem)
{
    OrvaneTest::TempDir dir;
    Velto::FileSystemStore files(dir.path());
    // Long enough that a digest taken from just the beginning would be noticed.
    files.write("a.bin", std::string(200000, 'a'));
    files.write("b.bin", "same");
    files.write("c.bin", "same");
    Velto::HashStore hashes(files);
    hashes.update();
    const auto a = hashes.getHashes("a.bin");
    // One digest per file, SHA-512, is what the store computes until the hash types are set.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.at(Velto::SHA512), Velto::sha512Hex(std::string(200000, 'a')));
    EXPECT_TRUE(hashes.hasHash(Velto::sha512Hex("same")));
    const fs::path first = hashes.findHash(Velto::sha512Hex("same"));
    // Either of the two equal files may be met first, so the test asks which one was chosen and
    // expects the other to have no digests of its own.
    const fs::path second = first == fs::path("b.bin") ? fs::path("c.bin") : fs::path("b.bin");
    EXPECT_TRUE(hashes.getHashes(second).empty());
    EXPECT_EQ(errorOf([&] { hashes.findHash("00"); }), "Hash Not Found");

    // With 3 the store computes both SHA-256 and SHA-512; the digests change at the next update().
    hashes.setHashTypes(3);
    hashes.update();
    EXPECT_EQ(hashes.getHashes("a.bin").size(), 2u);
    EXPECT_EQ(hashes.getHashes("a.bin").at(Velto::SHA256), Velto::sha256Hex(std::string(200000, 'a')));
}

// The fixture is built anew for each test, and so is the key.
class ReleaseTest : public ::testing::Test {
protected:
    TestSigner signer;
};

TEST_F(ReleaseTest, ASignedMetafileGivesItsRelease)
{
    const std::string installer = "installer bytes";
    const auto release = Velto::Release::verify(signer.metafile(metaBody(installer)), signer.signer());
    EXPECT_EQ(release->productName, "Velto Enterprise Orvane For Windows");
    EXPECT_EQ(release->staticName, "MYAGENT");
    EXPECT_EQ(release->executableName, "setup.exe");
    EXPECT_EQ(release->version.toString(), "5.9.0");
    EXPECT_EQ(release->buildDate, "2026-01-02");
    EXPECT_EQ(release->payloadDigests.at(Velto::SHA512), Velto::sha512Hex(installer));
    EXPECT_EQ(release->uniqueIdentifier(), "MYAGENT5.9.0");

    // Carriage returns are not part of the signed text.
    std::string crlf;
    // Turns each "\n" into "\r\n", the code line's too. The signature was made over the text
    // without them, so verification has to leave them out.
    for (char c : signer.metafile(metaBody(installer))) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    EXPECT_NO_THROW(Velto::Release::verify(crlf, signer.signer()));
}

TEST_F(ReleaseTest, MetafilesThatAreNotSignedAsTheyAreRead)
{
    const std::string body = metaBody("installer");
    const std::string good = signer.metafile(body);
    std::string tampered = good;
    // Makes the signed version "6.9.0" while the code still belongs to "5.9.0".
    tampered[tampered.find("5.9.0")] = '6';
    // A genuine signature over a digest cut to 19 bytes: the key fits, so the length check is what
    // has to refuse it.
    const std::string wrongSize =
        body + "Verification-Code=" + signer.sign(Velto::verificationDigest(kPrefix, body).substr(0, 19)) + "\n";
    TestSigner other;
    // Properly signed and complete except for a digest, so the refusal cannot come from the
    // signature.
    const std::string noDigest = signer.metafile("PRODUCT_NAME=P\nPRODUCT_NAME_STATIC=p\nEXECUTABLE_NAME=s\n"
                                                 "VERSION=1.0.0\nBUILD_DATE=d\n");
    // The second VERSION is inside the signed text; the file must be refused for the repeated key
    // although its code is right.
    const std::string repeated = signer.metafile(body + "VERSION=9.9.9\n");
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // the beginning of the message
    };
    // An empty expected error accepts any message, for cases where just the refusal matters.
    const std::vector<Case> cases = {
        {"a changed character", tampered, "Verification Code does not match - Corrupt or invalid file"},
        {"a digest line after the code", good + "SHA256=" + Velto::sha256Hex("other") + "\n",
         "Text follows the Verification-Code"},
        {"a block of 19 bytes", wrongSize, "Invalid Verfication-Code - Incorrect Size:"},
        {"another signer", other.metafile(body), "Failed to verify input:"},
        {"bad Base64", body + "Verification-Code=@@@@\n", ""},
        {"no code", body, "No such node"},
        {"no installer digest", noDigest, "The metafile signs no digest of its installer"},
        {"a key given twice", repeated, ""},
        {"no version", signer.metafile("PRODUCT_NAME=P\nPRODUCT_NAME_STATIC=p\nEXECUTABLE_NAME=s\nBUILD_DATE=d\n"
                                       "SHA512=00\n"),
         "No such node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = errorOf([&] { Velto::Release::verify(c.text, signer.signer()); });
        // Needed beside the prefix check: for a case with an empty prefix, "no error" would pass
        // that check as well.
        EXPECT_NE(error, "no error");
        // rfind from position 0 can match at the start alone, which makes it a test for a prefix.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST_F(ReleaseTest, TheManagersReleaseAnswer)
{
    boost::property_tree::ptree answer;
    std::istringstream text(R"({"version":"5.9.1","staticName":"MYAGENT","metaHash":[{"SHA512":"aa","MD5":"x"},)"
                            R"({"SHA512":"bb","SHA256":"cc"}]})");
    boost::property_tree::read_json(text, answer);
    Velto::Release release;
    release.parse(answer);
    EXPECT_EQ(release.version.toString(), "5.9.1");
    EXPECT_EQ(release.staticName, "MYAGENT");
    // The first entry that names a digest wins: "aa" stays and the later "bb" is ignored, while
    // SHA-256 is taken from the second entry.
    EXPECT_EQ(release.metaHash.at(Velto::SHA512), "aa");
    EXPECT_EQ(release.metaHash.at(Velto::SHA256), "cc");
    // The MD5 value is left out, which leaves two.
    EXPECT_EQ(release.metaHash.size(), 2u);
}

class ManifestTest : public ReleaseTest {
protected:
    OrvaneTest::TempDir dir;
    // Initialized from dir, which therefore has to be declared before it.
    Velto::FileSystemStore files{dir.path()};

    // Builds a new hash store and manifest on each call, so a test can change the files and look
    // again. Nothing here calls update(), so the tests rely on refresh() to digest the files. An
    // unknown release throws, which callers catch with errorOf().
    std::shared_ptr<Velto::Release> refreshAndFind(std::uint32_t hashTypes = 2, const std::string& version = "5.9.0")
    {
        Velto::HashStore hashes(files);
        hashes.setHashTypes(hashTypes);
        Velto::Manifest manifest(hashes, signer.signer());
        manifest.refresh();
        return manifest.find("MYAGENT", Velto::Version(version));
    }
};

TEST_F(ManifestTest, AReleaseIsValidWhenEveryDigestNamesOneStoredFile)
{
    files.write("setup.exe", "the installer");
    files.write("release-Meta.txt", signer.metafile(metaBody("the installer")));
    const auto release = refreshAndFind();
    // The signed SHA-512 is looked up among the stored files; the paths found are relative to the
    // root.
    EXPECT_TRUE(release->payloadValid);
    EXPECT_EQ(release->payloadPath, fs::path("setup.exe"));
    EXPECT_EQ(release->metafilePath, fs::path("release-Meta.txt"));
    // Hash types 2 give SHA-512 alone, hence one entry.
    EXPECT_EQ(release->metaHash.size(), 1u);
    EXPECT_EQ(errorOf([&] { refreshAndFind(2, "5.9.1"); }), "Release Not Found");
}

// In each case the metafile is genuine, so the release is found; what varies is whether its
// digests lead to one stored file.
TEST_F(ManifestTest, PayloadOutcomes)
{
    struct Case {
        const char* name;
        std::string extraDigests;
        std::uint32_t hashTypes;
        bool valid;
        std::string message;
    };
    // A digest the store cannot look up spoils the release even though its SHA-512 matches. In the
    // third case SHA-512 leads to setup.exe and SHA-256 to other.bin, so they contradict each
    // other.
    const std::vector<Case> cases = {
        {"a SHA-256 digest the store does not compute", "SHA256=" + Velto::sha256Hex("the installer") + "\n", 2, false,
         "Hash verification of payLoad failed"},
        {"both digests computed", "SHA256=" + Velto::sha256Hex("the installer") + "\n", 3, true, ""},
        {"digests of two files", "SHA256=" + Velto::sha256Hex("another file") + "\n", 3, false,
         "Hash inconsistency for binary for release"},
        {"a tampered installer", "", 2, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The added "!" changes the installer's SHA-512, so the signed digest names no stored
        // file.
        files.write("setup.exe", c.hashTypes == 2 && std::string(c.name) == "a tampered installer" ? "the installer!"
                                                                                                   : "the installer");
        // Each round writes the same three names again, so nothing from the case before is left to
        // be found.
        files.write("other.bin", "another file");
        files.write("release-Meta.txt", signer.metafile(metaBody("the installer") + c.extraDigests));
        const auto release = refreshAndFind(c.hashTypes);
        EXPECT_EQ(release->payloadValid, c.valid);
        // This case leaves its message empty in the table; the text expected for it stands here.
        if (std::string(c.name) == "a tampered installer") {
            EXPECT_EQ(release->statusMessage, "Executable not found for release");
        } else {
            EXPECT_EQ(release->statusMessage, c.message);
        }
    }
}

TEST_F(ManifestTest, OnlySignedTxtMetafilesAtAnyDepthAreScanned)
{
    // Set up before the scan so that the warning is caught.
    OrvaneTest::CryptoTestLog log;
    files.write("setup.exe", "the installer");
    // Correctly signed, but its ending is in capitals, so the scan must pass it by.
    files.write("release-Meta.TXT", signer.metafile(metaBody("the installer")));
    // The name fits but the code does not: the file is skipped with a warning and the scan does
    // not fail.
    files.write("bad-Meta.txt", metaBody("the installer") + "Verification-Code=AAAA\n");
    EXPECT_EQ(errorOf([&] { refreshAndFind(); }), "Release Not Found");
    bool warned = false;
    for (const auto& message : log.messages()) {
        warned = warned || message.rfind("Error/invalid metafile, ignoring: \"bad-Meta.txt\"", 0) == 0;
    }
    EXPECT_TRUE(warned);

    // The two unusable files are still there, so finding this one also shows that a bad metafile
    // does not keep a good one from being used.
    fs::create_directories(dir.path() / "deeper");
    files.write("deeper/release-Meta.txt", signer.metafile(metaBody("the installer")));
    EXPECT_TRUE(refreshAndFind()->payloadValid);
}

}  // namespace
