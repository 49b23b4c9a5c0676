// What a crashing host's core holds of the secrets it gave the module: nothing of the user
// PIN, of a sensitive AES session key whose session is still open, of a private data
// object's value after the logout, or of the secret numbers of an imported RSA key, which
// the card keeps for the token key and the pool for its session copy. The host is
// p11_crash_with_secrets over a formatted key served as /dev/hidraw0; the kernel writes its core
// ("core" in its folder, as this machine's core pattern says) with the pool's pages left out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"

namespace {

std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

class CoreDump : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
#ifdef QXK_HOST_PRELOAD
        GTEST_SKIP() << "a sanitized host writes no core of its own";
#endif
        std::ifstream pattern("/proc/sys/kernel/core_pattern");
        std::string line;
        std::getline(pattern, line);
        if (line != "core") GTEST_SKIP() << "the core pattern is \"" << line << "\", not core";
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, "Crash"));
    }

    // Runs the host with the secrets on its standard input; its exit status.
    int Crash(const std::string& input) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipeEnds[0], STDIN_FILENO);
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
            const std::string module = QXK_P11_MODULE;
            ::execl(QXK_P11_CRASH_HELPER, QXK_P11_CRASH_HELPER, module.c_str(), Folder().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeEnds[0]);
        const ssize_t written = ::write(pipeEnds[1], input.data(), input.size());
        ::close(pipeEnds[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return written == static_cast<ssize_t>(input.size()) ? status : -1;
    }
};

}  // namespace

TEST_F(CoreDump, TheCoreHoldsNoPinKeyOrPrivateValue) {
    const Bytes pin(kUserPin, kUserPin + std::strlen(kUserPin));
    const Bytes key = RandomBytes(16);
    const Bytes value = RandomBytes(48);
    const RsaKeyItems rsa = GenerateOpenSslKey(1024);
    std::string input = Hex(pin) + "\n" + Hex(key) + "\n" + Hex(value) + "\n";
    for (const Bytes* number :
         {&rsa.n, &rsa.e, &rsa.d, &rsa.p, &rsa.q, &rsa.dP, &rsa.dQ, &rsa.qInv})
        input += Hex(*number) + "\n";
    const int status = Crash(input);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;

    std::ifstream file(Folder() + "/core", std::ios::binary);
    ASSERT_TRUE(file) << "no core written";
    const Bytes core{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::string control = "crash control label";
    ASSERT_TRUE(Contains(core, Bytes(control.begin(), control.end())))
        << "the core holds the module's memory";
    EXPECT_FALSE(Contains(core, pin)) << "the user PIN";
    EXPECT_FALSE(Contains(core, key)) << "the AES session key";
    EXPECT_FALSE(Contains(core, value)) << "the private data object's value";
    EXPECT_TRUE(Contains(core, rsa.n)) << "the RSA key's modulus, which is public";
    EXPECT_FALSE(Contains(core, rsa.d)) << "the RSA key's private exponent";
    EXPECT_FALSE(Contains(core, rsa.p)) << "the RSA key's first prime";
    EXPECT_FALSE(Contains(core, rsa.q)) << "the RSA key's second prime";
}
