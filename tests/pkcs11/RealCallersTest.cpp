// The built module in the hands of real PKCS#11 hosts, on a formatted key served as
// /dev/hidraw0: pkcs11-tool, OpenSSL's pkcs11 engine, PyKCS11 and p11-kit after an install.
// Every signature is checked by OpenSSL with the public key read back from the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "pkcs11/FormattedKeys.h"

using testing::HasSubstr;

namespace {

// The token label ServeKey gives the key. The PyKCS11 script picks its slot by it, and p11-kit
// must list it.
constexpr const char* kLabel = "Callers";
// Every signature, verification and hash below is taken over these bytes, read from the data file.
constexpr const char* kData = "Signed by the key for its callers.\n";

// SetUp serves one key, generates two RSA pairs on it through pkcs11-tool, and exports each public
// half as PEM. The tests then verify against the token's own keys.
class RealCallers : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        // When the base fixture skipped, there is no key to serve.
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, kLabel));
        std::ofstream(Path("data")) << kData;
        // An RSA-1024 pair with id 10 and an RSA-2048 pair with id 20, generated on the key.
        for (const char* pair : {"--key-type rsa:1024 --id 10 --label k1024",
                                 "--key-type rsa:2048 --id 20 --label k2048"}) {
            // A status of 0 is not enough on its own: the output must also report the pair as
            // generated.
            const Output made =
                Tool(std::string("--login --pin ") + kUserPin + " --keypairgen " + pair);
            ASSERT_EQ(made.status, 0) << made.text;
            ASSERT_THAT(made.text, HasSubstr("Key pair generated"));
        }
        // Each public key is read from the token as DER (public10.der, public20.der) and converted
        // by openssl into the PEM files that PublicKey names.
        for (const char* id : {"10", "20"}) {
            const std::string der = Path(std::string("public") + id + ".der");
            ASSERT_EQ(Tool(std::string("--read-object --type pubkey --id ") + id +
                           " --output-file " + der)
                          .status,
                      0);
            ASSERT_EQ(
                Run("openssl pkey -pubin -inform DER -in " + der + " -out " + PublicKey(id)).status,
                0);
        }
    }

    std::string PublicKey(const std::string& id) const { return Path("public" + id + ".pem"); }

    // pkcs11-tool runs under HostPrefix with the built module. The module path is quoted for the
    // shell.
    Output Tool(const std::string& arguments) {
        return Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' " + arguments);
    }

    // OpenSSL's check of a signature of the data file.
    Output Verify(const std::string& digest, const std::string& id, const std::string& signature) {
        // The check uses the public key read back from the token, so "Verified OK" proves that the
        // token's private half signed.
        return Run("openssl dgst -" + digest + " -verify " + PublicKey(id) + " -signature " +
                   signature + " " + Path("data"));
    }
};

}  // namespace

TEST_F(RealCallers, Pkcs11ToolGeneratesListsSignsHashesTestsAndDeletes) {
    // The login is needed for private key objects to be listed.
    const Output listed = Tool(std::string("--login --pin ") + kUserPin + " -O");
    ASSERT_EQ(listed.status, 0) << listed.text;
    for (const char* text : {"Public Key Object; RSA 1024 bits", "Public Key Object; RSA 2048 bits",
                             "Private Key Object; RSA", "label:      k1024", "ID:         20"})
        EXPECT_THAT(listed.text, HasSubstr(text));

    // Raw PKCS#1 v1.5 over the data, then the two hash-and-sign mechanisms.
    const std::string login = std::string("--login --pin ") + kUserPin;
    const std::string raw = Path("raw.sig");
    // RSA-PKCS takes the file's bytes as they are, with no hash. That is why pkeyutl -verify
    // checks the raw data rather than a digest.
    ASSERT_EQ(Tool(login + " --sign -m RSA-PKCS --id 10 -i " + Path("data") + " -o " + raw).status,
              0);
    EXPECT_THAT(Run("openssl pkeyutl -verify -pubin -inkey " + PublicKey("10") + " -in " +
                    Path("data") + " -sigfile " + raw)
                    .text,
                HasSubstr("Signature Verified Successfully"));
    // Both hash-and-sign mechanisms use the 2048-bit pair (id 20). The openssl digest name matches
    // each mechanism's hash.
    for (const auto& [mechanism, digest] :
         {std::pair{"SHA1-RSA-PKCS", "sha1"}, std::pair{"SHA256-RSA-PKCS", "sha256"}}) {
        SCOPED_TRACE(mechanism);
        const std::string signature = Path(std::string(digest) + ".sig");
        const Output signed_ = Tool(login + " --sign -m " + mechanism + " --id 20 -i " +
                                    Path("data") + " -o " + signature);
        ASSERT_EQ(signed_.status, 0) << signed_.text;
        EXPECT_THAT(Verify(digest, "20", signature).text, HasSubstr("Verified OK"));
        // Its own verdict is in its output: the exit status is 0 either way.
        EXPECT_THAT(Tool(login + " --verify -m " + mechanism + " --id 20 -i " + Path("data") +
                         " --signature-file " + signature)
                        .text,
                    HasSubstr("Signature is valid"));
        // The same signature over a different input, the PEM file, must be reported invalid. This
        // shows the module's verification compares the data.
        EXPECT_THAT(Tool(login + " --verify -m " + mechanism + " --id 20 -i " + PublicKey("20") +
                         " --signature-file " + signature)
                        .text,
                    HasSubstr("Invalid signature"));
    }

    // No login is given, so the digest works without one. cmp exits 0 only if the token's SHA-256
    // matches openssl's byte for byte.
    const Output hashed = Tool("--hash -m SHA256 -i " + Path("data") + " -o " + Path("data.sha"));
    ASSERT_EQ(hashed.status, 0) << hashed.text;
    EXPECT_EQ(
        Run("openssl dgst -sha256 -binary " + Path("data") + " | cmp - " + Path("data.sha")).status,
        0);

    // Its self-test: every digest, signature and verification of both keys passes, a random
    // request of zero bytes among them, and it counts no error. The one mechanism that signs
    // in one part only is taken as such.
    const Output tested = Tool(login + " --test");
    // The C_SignUpdate line must appear: pkcs11-tool has to meet the single-part-only mechanism
    // and go on.
    for (const char* text :
         {"MD5: OK", "SHA-1: OK", "SHA256: OK", "SHA256-RSA-PKCS: OK", "SHA1-RSA-PKCS: OK",
          "testing key 1 (k2048)", "C_SignUpdate failed: rv = CKR_FUNCTION_NOT_SUPPORTED"})
        EXPECT_THAT(tested.text, HasSubstr(text));
    // The ERR: lines are gathered into a set, so each distinct error is shown once when the
    // expectation fails.
    std::set<std::string> errors;
    const std::regex error("ERR: ([^\n]*)");
    for (auto it = std::sregex_iterator(tested.text.begin(), tested.text.end(), error);
         it != std::sregex_iterator(); ++it)
        errors.insert((*it)[1]);
    EXPECT_THAT(errors, testing::IsEmpty()) << tested.text;
    EXPECT_THAT(tested.text, HasSubstr("No errors")) << tested.text;

    // Only the private key with id 10 is deleted. The 2048-bit private key remains, so exactly one
    // private key object is listed.
    ASSERT_EQ(Tool(login + " --delete-object --type privkey --id 10").status, 0);
    const Output left = Tool(login + " -O");
    const std::regex privateKey("Private Key Object");
    EXPECT_EQ(std::distance(std::sregex_iterator(left.text.begin(), left.text.end(), privateKey),
                            std::sregex_iterator()),
              1)
        << left.text;
    // Once its private key is gone, signing with id 10 must fail.
    EXPECT_NE(Tool(login + " --sign -m RSA-PKCS --id 10 -i " + Path("data") + " -o " + raw).status,
              0);
}

TEST_F(RealCallers, OpenSSLsPkcs11EngineSignsWithTheKey) {
    // The PIN lives in the configuration, never in a key URI, which OpenSSL echoes on error.
    const std::string config = Path("openssl.cnf");
    // openssl version -e prints the ENGINESDIR, where the engine's pkcs11.so is expected.
    const Output engines = Run("openssl version -e");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(engines.text, found, std::regex("ENGINESDIR: \"([^\"]+)\"")));
    // The configuration loads the pkcs11 engine from that folder, points it at the built module
    // and gives it the user PIN.
    std::ofstream(config) << "openssl_conf = openssl_init\n"
                          << "[openssl_init]\nengines = engine_section\n"
                          << "[engine_section]\npkcs11 = pkcs11_section\n"
                          << "[pkcs11_section]\nengine_id = pkcs11\n"
                          << "dynamic_path = " << found[1] << "/pkcs11.so\n"
                          << "MODULE_PATH = " << QXK_P11_MODULE << "\n"
                          << "PIN = " << kUserPin << "\ninit = 0\n";
    const std::string signature = Path("engine.sig");
    // OPENSSL_CONF applies to this one command only. The URI picks the private key labelled k2048,
    // so the signature is checked against id 20.
    const Output signed_ = Run(HostPrefix() + "OPENSSL_CONF='" + config +
                               "' openssl dgst -sha256 -engine pkcs11 -keyform engine -sign "
                               "'pkcs11:object=k2048;type=private' -out " +
                               signature + " " + Path("data"));
    ASSERT_EQ(signed_.status, 0) << signed_.text;
    EXPECT_THAT(Verify("sha256", "20", signature).text, HasSubstr("Verified OK"));
}

TEST_F(RealCallers, PyKCS11FindsSignsVerifiesAndDrawsRandomBytes) {
    const std::string script = Path("caller.py");
    // The script picks the slot by token label, finds both halves of k2048, and signs with
    // SHA256-RSA-PKCS. It writes the signature to a file, verifies it in the module and draws 32
    // bytes, printing each result for the checks below.
    std::ofstream(script) << R"(import sys
import PyKCS11
from PyKCS11 import LowLevel as L
module, label, pin, out = sys.argv[1:5]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = [s for s in lib.getSlotList(tokenPresent=True)
        if lib.getTokenInfo(s).label.strip() == label][0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(pin)
def find(kind):
    return session.findObjects([(PyKCS11.CKA_CLASS, kind), (PyKCS11.CKA_LABEL, "k2048")])
private, public = find(PyKCS11.CKO_PRIVATE_KEY), find(PyKCS11.CKO_PUBLIC_KEY)
print("found", len(private), len(public))
mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
data = open(sys.argv[5], "rb").read()
signature = bytes(session.sign(private[0], data, mechanism))
open(out, "wb").write(signature)
print("verified", session.verify(public[0], data, signature, mechanism))
print("random", len(session.generateRandom(32)))
session.logout()
session.closeSession()
)";
    const std::string signature = Path("python.sig");
    const Output ran = Run(HostPrefix() + "/usr/bin/python3 " + script + " '" + QXK_P11_MODULE +
                           "' " + kLabel + " " + kUserPin + " " + signature + " " + Path("data"));
    ASSERT_EQ(ran.status, 0) << ran.text;
    // One private key and one public key match class and label, so the label finds exactly the
    // pair.
    EXPECT_THAT(ran.text, HasSubstr("found 1 1"));
    EXPECT_THAT(ran.text, HasSubstr("verified True"));
    EXPECT_THAT(ran.text, HasSubstr("random 32"));
    // The module's own "verified True" is checked again by OpenSSL, on the signature file the
    // script wrote.
    EXPECT_THAT(Verify("sha256", "20", signature).text, HasSubstr("Verified OK"));
}

// An install into a prefix of the user's keeps p11-kit's module file in the prefix; as
// root p11-kit reads only the system's module folder, so a folder of the test's own is bound
// over it and given the installed file, as an administrator links it there.
TEST_F(RealCallers, P11KitListsTheInstalledModuleAndItsToken) {
    // The test's folder is bound over the system module folder, so the install and the listing
    // only ever see the test's files there.
    const std::string modules = Path("p11-kit-modules");
    std::filesystem::create_directory(modules);
    ASSERT_EQ(::mount(modules.c_str(), QXK_P11KIT_MODULE_CONFIG_DIR, nullptr, MS_BIND, nullptr), 0)
        << QXK_P11KIT_MODULE_CONFIG_DIR;
    const std::string prefix = Path("prefix");
    const std::string rules = Path("udev-rules");
    // QXK_UDEV_RULES_DIR sends the udev rules file into the test folder instead of a system
    // folder.
    const Output installed = Run("QXK_UDEV_RULES_DIR='" + rules + "' cmake --install '" +
                                 std::string(QXK_BUILD_DIR) + "' --prefix '" + prefix + "'");
    ASSERT_EQ(installed.status, 0) << installed.text;
    EXPECT_TRUE(std::filesystem::exists(rules + "/70-qxk-hid-keys.rules"));
    // The bound folder is still empty after the install, so the module file was written only under
    // the prefix.
    EXPECT_TRUE(std::filesystem::is_empty(modules)) << "nothing outside the prefix";
    std::filesystem::copy_file(prefix + "/share/p11-kit/modules/qxk40652_p11.module",
                               modules + "/qxk40652_p11.module");

    std::ifstream file(modules + "/qxk40652_p11.module");
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    // The first line of the module file must point at the library under the prefix.
    EXPECT_THAT(line, testing::MatchesRegex("module: " + prefix + "/.*pkcs11/libqxk40652_p11.so"));
#ifdef QXK_HOST_PRELOAD
    ::umount2(QXK_P11KIT_MODULE_CONFIG_DIR, MNT_DETACH);
    // The bind mount is undone before the skip, because the skip leaves the test straight away.
    GTEST_SKIP() << "p11-kit hangs at its exit with the sanitizer's runtime preloaded, even "
                    "without a module";
#endif
    // The unmount comes straight after the listing and before any assertion, so a failed assertion
    // cannot leave the bind mount in place.
    const Output listed = Run("p11-kit list-modules");
    ::umount2(QXK_P11KIT_MODULE_CONFIG_DIR, MNT_DETACH);
    ASSERT_EQ(listed.status, 0) << listed.text;
    // The manufacturer and description come from the module's own information, and "token:
    // Callers" is kLabel.
    for (const char* text : {"qxk40652_p11", "library-manufacturer: Tavrimon",
                             "library-description: PKCS#11 cryptoki module", "token: Callers"})
        EXPECT_THAT(listed.text, HasSubstr(text));
}
