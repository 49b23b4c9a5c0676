// Session keys set in plain on a served key: the software ciphers against OpenSSL, the
// length and parameter rules of the cipher exports, and the card's SM1 and SSF33 against the
// virtual key's stand-in ciphers, also with two processes sharing the card's slots.
#include <sys/mman.h>

#include <atomic>
#include <future>
#include <memory>

#include "skf/crypto/ServedCryptoKey.h"
#include "support/ChildProcess.h"

namespace {

struct CipherCase {
    const char* name;
    ULONG ulAlgID;
    const EVP_CIPHER* (*cipher)();
    std::size_t block;
};

const CipherCase kSoftCiphers[] = {
    {"SM4-ECB", SGD_SM4_ECB, EVP_sm4_ecb, 16},
    {"SM4-CBC", SGD_SM4_CBC, EVP_sm4_cbc, 16},
    {"SM4-OFB", SGD_SM4_OFB, EVP_sm4_ofb, 16},
    {"3DES-CBC", SGD_3DES_16_CBC, EVP_des_ede_cbc, 8},
};

// SM1 and SSF33 of the virtual key are Camellia-128 and ARIA-128.
const CipherCase kCardCiphers[] = {
    {"SM1-ECB", SGD_SM1_ECB, EVP_camellia_128_ecb, 16},
    {"SM1-CBC", SGD_SM1_CBC, EVP_camellia_128_cbc, 16},
    {"SSF33-ECB", SGD_SSF33_ECB, EVP_aria_128_ecb, 16},
    {"SSF33-CBC", SGD_SSF33_CBC, EVP_aria_128_cbc, 16},
};

const Bytes kKey = Counting(16, 0x31);

bool UsesIV(const CipherCase& c) {
    return c.ulAlgID != SGD_SM4_ECB && c.ulAlgID != SGD_SM1_ECB && c.ulAlgID != SGD_SSF33_ECB;
}

class SymmKeyTest : public ServedCryptoKey {
protected:
    // Update calls in pieces of 5, 17 and the rest, then Final.
    Bytes RunInPieces(HANDLE hKey, bool encrypt, const Bytes& data) {
        auto update = encrypt ? SKF_EXPORT(SKF_EncryptUpdate) : SKF_EXPORT(SKF_DecryptUpdate);
        auto final = encrypt ? SKF_EXPORT(SKF_EncryptFinal) : SKF_EXPORT(SKF_DecryptFinal);
        Bytes out;
        std::size_t at = 0;
        for (std::size_t piece : {std::size_t{5}, std::size_t{17}, data.size()}) {
            const std::size_t count = std::min(piece, data.size() - at);
            Bytes chunk(count + 32);
            ULONG length = static_cast<ULONG>(chunk.size());
            EXPECT_EQ(update(hKey, const_cast<BYTE*>(data.data() + at), static_cast<ULONG>(count),
                             chunk.data(), &length),
                      SAR_OK);
            out.insert(out.end(), chunk.begin(), chunk.begin() + length);
            at += count;
        }
        Bytes last(32);
        ULONG length = static_cast<ULONG>(last.size());
        EXPECT_EQ(final(hKey, last.data(), &length), SAR_OK);
        out.insert(out.end(), last.begin(), last.begin() + length);
        return out;
    }

    // Both forms of encryption and decryption with padding 0 and 1 agree with OpenSSL.
    void CheckAgainstOpenSSL(const CipherCase& c) {
        SCOPED_TRACE(c.name);
        const HANDLE hKey = SetKey(c.ulAlgID, kKey);
        ASSERT_NE(hKey, nullptr);
        const Bytes iv = UsesIV(c) ? Counting(c.block, 0xA0) : Bytes{};
        for (ULONG padding : {0u, 1u}) {
            SCOPED_TRACE(padding);
            const Bytes plain = Counting(padding ? 37 : 4 * c.block, 0x05);
            const Bytes expected =
                OpenSSLCipher(c.cipher(), kKey, iv, padding ? Padded(plain, c.block) : plain, true);
            const BLOCKCIPHERPARAM param = CipherParam(iv, padding);
            EXPECT_EQ(Encrypt(hKey, param, plain), expected);

            ASSERT_EQ(SKF_EXPORT(SKF_EncryptInit)(hKey, param), SAR_OK);
            EXPECT_EQ(RunInPieces(hKey, true, plain), expected);

            ASSERT_EQ(SKF_EXPORT(SKF_DecryptInit)(hKey, param), SAR_OK);
            Bytes decrypted(expected.size());
            ULONG length = static_cast<ULONG>(decrypted.size());
            ASSERT_EQ(SKF_EXPORT(SKF_Decrypt)(hKey, const_cast<BYTE*>(expected.data()),
                                              static_cast<ULONG>(expected.size()), decrypted.data(),
                                              &length),
                      SAR_OK);
            decrypted.resize(length);
            EXPECT_EQ(decrypted, plain);

            ASSERT_EQ(SKF_EXPORT(SKF_DecryptInit)(hKey, param), SAR_OK);
            EXPECT_EQ(RunInPieces(hKey, false, expected), plain);
        }
        EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(hKey), SAR_OK);
    }
};

}  // namespace

TEST_F(SymmKeyTest, SoftwareCiphersAgreeWithOpenSSL) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    for (const CipherCase& c : kSoftCiphers) CheckAgainstOpenSSL(c);
}

TEST_F(SymmKeyTest, TheCardsCiphersAgreeWithTheVirtualKeysStandIns) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    ASSERT_NO_FATAL_FAILURE(OpenApplication());
    for (const CipherCase& c : kCardCiphers) CheckAgainstOpenSSL(c);
}

TEST_F(SymmKeyTest, TheCipherExportsKeepTheirLengthAndParameterRules) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    const HANDLE hKey = SetKey(SGD_SM4_CBC, kKey);
    auto encryptInit = SKF_EXPORT(SKF_EncryptInit);
    auto encrypt = SKF_EXPORT(SKF_Encrypt);
    auto encryptUpdate = SKF_EXPORT(SKF_EncryptUpdate);
    const Bytes data = Counting(17, 0x40);
    Bytes out(64);
    ULONG length = static_cast<ULONG>(out.size());

    // IVLen 0 on a fresh key: an all-zero IV.
    EXPECT_EQ(Encrypt(hKey, CipherParam({}, 0), Counting(32, 1)),
              OpenSSLCipher(EVP_sm4_cbc(), kKey, Bytes(16, 0), Counting(32, 1), true));

    // 17 bytes without padding: refused in one part, 16 out and 1 kept by an update.
    ASSERT_EQ(encryptInit(hKey, CipherParam({}, 0)), SAR_OK);
    EXPECT_EQ(encrypt(hKey, const_cast<BYTE*>(data.data()), 17, out.data(), &length),
              SAR_INDATALENERR);
    ASSERT_EQ(SKF_EXPORT(SKF_DecryptInit)(hKey, CipherParam({}, 0)), SAR_OK);
    length = static_cast<ULONG>(out.size());
    EXPECT_EQ(
        SKF_EXPORT(SKF_Decrypt)(hKey, const_cast<BYTE*>(data.data()), 17, out.data(), &length),
        SAR_INDATALENERR);
    ASSERT_EQ(encryptInit(hKey, CipherParam({}, 0)), SAR_OK);
    length = static_cast<ULONG>(out.size());
    EXPECT_EQ(encryptUpdate(hKey, const_cast<BYTE*>(data.data()), 17, out.data(), &length), SAR_OK);
    EXPECT_EQ(length, 16u);
    length = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_EXPORT(SKF_EncryptFinal)(hKey, out.data(), &length), SAR_INVALIDPARAMERR)
        << "one byte kept without padding";

    // A length query goes on; a buffer too small ends the operation.
    ASSERT_EQ(encryptInit(hKey, CipherParam({}, 0)), SAR_OK);
    length = 0;
    EXPECT_EQ(encryptUpdate(hKey, const_cast<BYTE*>(data.data()), 16, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 16u);
    length = 15;
    EXPECT_EQ(encryptUpdate(hKey, const_cast<BYTE*>(data.data()), 16, out.data(), &length),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    length = static_cast<ULONG>(out.size());
    EXPECT_EQ(encryptUpdate(hKey, const_cast<BYTE*>(data.data()), 16, out.data(), &length),
              SAR_NOTINITIALIZEERR);

    // Parameters and pointers.
    BLOCKCIPHERPARAM longIV = CipherParam({}, 0);
    longIV.IVLen = 33;
    EXPECT_EQ(encryptInit(hKey, longIV), SAR_INVALIDPARAMERR);
    EXPECT_EQ(encryptInit(hKey, CipherParam({}, 2)), SAR_INVALIDPARAMERR);
    ASSERT_EQ(encryptInit(hKey, CipherParam({}, 0)), SAR_OK);
    EXPECT_EQ(encrypt(hKey, const_cast<BYTE*>(data.data()), 16, out.data(), nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_DecryptFinal)(hKey, out.data(), nullptr), SAR_INVALIDPARAMERR);

    // Plaintext whose padding is wrong: last byte 0, above the block length, or bytes that
    // differ.
    for (const Bytes& last : {Bytes(16, 0), Bytes(16, 17),
                              Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 3, 3}}) {
        const Bytes cipher = OpenSSLCipher(EVP_sm4_cbc(), kKey, Bytes(16, 0), last, true);
        ASSERT_EQ(SKF_EXPORT(SKF_DecryptInit)(hKey, CipherParam(Bytes(16, 0), 1)), SAR_OK);
        length = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_EXPORT(SKF_DecryptUpdate)(hKey, const_cast<BYTE*>(cipher.data()), 16,
                                                out.data(), &length),
                  SAR_OK);
        length = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_EXPORT(SKF_DecryptFinal)(hKey, out.data(), &length), SAR_INVALIDPARAMERR);
    }

    EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(hKey), SAR_OK);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(hKey), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(encryptInit(hKey, CipherParam({}, 0)), SAR_INVALIDHANDLEERR);
}

TEST_F(SymmKeyTest, SetSymmKeyRefusesUnlistedAlgorithmsAndNullPointers) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    auto setSymmKey = SKF_EXPORT(SKF_SetSymmKey);
    Bytes key = kKey;
    for (ULONG ulAlgID : {ULONG{0x103}, ULONG{SGD_SM4_CFB}, ULONG{0}}) {
        HANDLE hKey = nullptr;
        EXPECT_EQ(setSymmKey(m_hDev, key.data(), ulAlgID, &hKey), SAR_NOTINITIALIZEERR) << ulAlgID;
        EXPECT_EQ(hKey, nullptr);
    }
    HANDLE hKey = nullptr;
    EXPECT_EQ(setSymmKey(m_hDev, nullptr, SGD_SM4_ECB, &hKey), SAR_INVALIDPARAMERR);
    EXPECT_EQ(setSymmKey(m_hDev, key.data(), SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(setSymmKey(nullptr, key.data(), SGD_SM4_ECB, &hKey), SAR_INVALIDHANDLEERR);
}

namespace {

// Two card keys of one process, SM1-CBC and SSF33-ECB, each encrypting the same data in
// every round, and the results they must give.
struct CardKeyRounds {
    Bytes keys[2];
    Bytes expected[2];
};

struct RoundCount {
    int wrong = 0;   // a result other than the expected one
    int failed = 0;  // a call that failed
};

constexpr int kRounds = 20;
const Bytes kBlockIV = Counting(16, 0x11);
const Bytes kRoundData = Counting(32, 0x77);

CardKeyRounds MakeRounds(std::uint8_t seed) {
    CardKeyRounds rounds;
    rounds.keys[0] = Counting(16, seed);
    rounds.keys[1] = Counting(16, static_cast<std::uint8_t>(seed + 0x40));
    rounds.expected[0] =
        OpenSSLCipher(EVP_camellia_128_cbc(), rounds.keys[0], kBlockIV, kRoundData, true);
    rounds.expected[1] = OpenSSLCipher(EVP_aria_128_ecb(), rounds.keys[1], {}, kRoundData, true);
    return rounds;
}

// One process's side: it loads the library and connects (which makes the MF current) and
// says so; told to go, it opens the application (its directory becomes current), sets its
// two keys and runs the rounds. With turns, it waits for its turn before the keys are set
// and before each later round, and hands the turn on after each round.
class CardKeyRunner {
public:
    // Without turns myTurn and theirTurn are null; with them, the side that starts is told.
    CardKeyRunner(const CardKeyRounds& rounds, SignalPipe* myTurn, SignalPipe* theirTurn,
                  bool bStarts)
        : m_rounds(rounds), m_pMyTurn(myTurn), m_pTheirTurn(theirTurn), m_bStarts(bStarts) {}

    SignalPipe connected;
    SignalPipe go;

    // false when it could not start.
    bool Run(RoundCount* count) {
        LoadedModule library(QXK_GM_LIBRARY);
        if (!library.Loaded()) return false;
        auto connect =
            reinterpret_cast<decltype(&SKF_ConnectDev)>(library.Symbol("SKF_ConnectDev"));
        auto openApplication =
            reinterpret_cast<decltype(&SKF_OpenApplication)>(library.Symbol("SKF_OpenApplication"));
        auto setKey = reinterpret_cast<decltype(&SKF_SetSymmKey)>(library.Symbol("SKF_SetSymmKey"));
        auto init = reinterpret_cast<decltype(&SKF_EncryptInit)>(library.Symbol("SKF_EncryptInit"));
        auto encrypt = reinterpret_cast<decltype(&SKF_Encrypt)>(library.Symbol("SKF_Encrypt"));
        DEVHANDLE hDev = nullptr;
        if (connect(const_cast<LPSTR>("/dev/hidraw0"), &hDev) != SAR_OK) return false;
        connected.Signal();
        if (!go.WaitForSignal()) return false;
        // Setting the keys is part of the first turn: a key loaded meanwhile could take the
        // slot of the other process's key between its start and its data.
        if (m_pMyTurn && !m_pMyTurn->WaitForSignal()) return false;
        if (OpenApplication(openApplication, hDev) != SAR_OK) return false;
        const ULONG algorithms[2] = {SGD_SM1_CBC, SGD_SSF33_ECB};
        HANDLE keys[2] = {};
        for (int i = 0; i < 2; ++i) {
            Bytes key = m_rounds.keys[i];
            if (setKey(hDev, key.data(), algorithms[i], &keys[i]) != SAR_OK) return false;
        }
        for (int round = 0; round < kRounds; ++round) {
            if (round > 0 && m_pMyTurn && !m_pMyTurn->WaitForSignal()) return false;
            for (int i = 0; i < 2; ++i) {
                Bytes data = kRoundData, out(64);
                ULONG length = static_cast<ULONG>(out.size());
                if (init(keys[i], CipherParam(i == 0 ? kBlockIV : Bytes{}, 0)) != SAR_OK ||
                    encrypt(keys[i], data.data(), static_cast<ULONG>(data.size()), out.data(),
                            &length) != SAR_OK) {
                    ++count->failed;
                    continue;
                }
                out.resize(length);
                if (out != m_rounds.expected[i]) ++count->wrong;
            }
            if (m_pTheirTurn) m_pTheirTurn->Signal();
        }
        // The side that starts waits for the other's last round before it unloads.
        if (m_bStarts && !m_pMyTurn->WaitForSignal()) return false;
        return true;
    }

private:
    const CardKeyRounds& m_rounds;
    SignalPipe* m_pMyTurn;
    SignalPipe* m_pTheirTurn;
    const bool m_bStarts;
};

class CardKeyProcesses : public SymmKeyTest {
protected:
    // The child's side in a child process, this process's on a thread; both connect before
    // either goes. The wrong and failed rounds of each.
    void RunBoth(bool bInTurn, RoundCount* mine, RoundCount* theirs) {
        SignalPipe childTurn, myTurn;
        const CardKeyRounds myRounds = MakeRounds(0x10);
        const CardKeyRounds theirRounds = MakeRounds(0x90);
        CardKeyRunner me(myRounds, bInTurn ? &myTurn : nullptr, bInTurn ? &childTurn : nullptr,
                         bInTurn);
        CardKeyRunner child(theirRounds, bInTurn ? &childTurn : nullptr,
                            bInTurn ? &myTurn : nullptr, false);
        ChildProcess process([&] {
            RoundCount count;
            if (!child.Run(&count)) return 255;
            return std::min(count.wrong, 15) * 16 + std::min(count.failed, 15);
        });
        ASSERT_TRUE(process.Started());
        ASSERT_TRUE(child.connected.WaitForSignal());
        bool bStarted = false;
        auto running = std::async(std::launch::async, [&] { bStarted = me.Run(mine); });
        ASSERT_TRUE(me.connected.WaitForSignal());
        child.go.Signal();
        me.go.Signal();
        if (bInTurn) myTurn.Signal();
        running.get();
        EXPECT_TRUE(bStarted);
        const int code = process.Wait();
        ASSERT_NE(code, 255) << "the child could not start";
        theirs->wrong = code / 16;
        theirs->failed = code % 16;
    }
};

}  // namespace

// Four card keys in two processes share the card's three slots: a key whose slot was taken
// takes one again at its next start and computes with its own key.
TEST_F(CardKeyProcesses, TwoProcessesWithTwoCardKeysEachEncryptInTurn) {
    RoundCount mine, theirs;
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(RunBoth(true, &mine, &theirs));
    EXPECT_EQ(mine.wrong + mine.failed, 0);
    EXPECT_EQ(theirs.wrong + theirs.failed, 0);
}

// Without turns a slot may be taken between a key's start and its data: the call then
// fails, and never answers with the other process's key.
TEST_F(CardKeyProcesses, InterleavedProcessesNeverGetAnotherKeysResult) {
    RoundCount mine, theirs;
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(RunBoth(false, &mine, &theirs));
    EXPECT_EQ(mine.wrong, 0);
    EXPECT_EQ(theirs.wrong, 0);
}

TEST_F(SymmKeyTest, GenRandomDrawsPiecesOf245Bytes) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    auto genRandom = SKF_EXPORT(SKF_GenRandom);
    Bytes random(1000, 0);
    const std::size_t mark = CommandCount(0);
    ASSERT_EQ(genRandom(m_hDev, random.data(), static_cast<ULONG>(random.size())), SAR_OK);
    const std::string piece = "00 84 00 00 F5";
    EXPECT_EQ(CommandsSince(mark),
              (std::vector<std::string>{piece, piece, piece, piece, "00 84 00 00 14"}));
    EXPECT_NE(Bytes(random.begin() + 980, random.end()), Bytes(20, 0)) << "the last piece";

    EXPECT_EQ(genRandom(m_hDev, nullptr, 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(genRandom(m_hDev, random.data(), 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(genRandom(nullptr, random.data(), 16), SAR_INVALIDHANDLEERR);
}

namespace {

constexpr int kLogins = 200;

// A flag in memory shared with a forked child.
class SharedFlag {
public:
    SharedFlag()
        : m_pFlag(static_cast<std::atomic<int>*>(::mmap(nullptr, sizeof(std::atomic<int>),
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        new (m_pFlag) std::atomic<int>(0);
    }
    ~SharedFlag() { ::munmap(m_pFlag, sizeof(std::atomic<int>)); }
    SharedFlag(const SharedFlag&) = delete;
    SharedFlag& operator=(const SharedFlag&) = delete;

    std::atomic<int>& operator*() { return *m_pFlag; }

private:
    std::atomic<int>* m_pFlag;
};

// Draws random numbers until told to stop; the number of failed draws, 100 and more when
// it could not start.
int DrawRandomUntilStopped(std::atomic<int>& stop, SignalPipe& started) {
    LoadedModule library(QXK_GM_LIBRARY);
    if (!library.Loaded()) return 100;
    auto connect = reinterpret_cast<decltype(&SKF_ConnectDev)>(library.Symbol("SKF_ConnectDev"));
    auto genRandom = reinterpret_cast<decltype(&SKF_GenRandom)>(library.Symbol("SKF_GenRandom"));
    DEVHANDLE hDev = nullptr;
    if (connect(const_cast<LPSTR>("/dev/hidraw0"), &hDev) != SAR_OK) return 101;
    int failed = 0;
    bool bSignalled = false;
    while (!stop.load()) {
        BYTE random[32];
        if (genRandom(hDev, random, sizeof random) != SAR_OK) ++failed;
        if (!bSignalled) started.Signal();
        bSignalled = true;
    }
    return std::min(failed, 99);
}

}  // namespace

// Random numbers drawn by another process never come between a login's challenge and its
// verification.
TEST_F(SymmKeyTest, RandomNumbersInAnotherProcessLeaveLoginsAlone) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    SharedFlag stop;
    SignalPipe started;
    ChildProcess child([&] { return DrawRandomUntilStopped(*stop, started); });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(started.WaitForSignal());

    std::unique_ptr<LoadedModule> module;
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_NO_FATAL_FAILURE(LoadAndInitialize(QXK_P11_MODULE, &module, &f));
    CK_SLOT_ID slots[4] = {};
    CK_ULONG count = 4;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(
        f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    std::string pin = "USER-6789";
    int failedLogins = 0;
    for (int i = 0; i < kLogins; ++i) {
        const CK_RV rv =
            f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
        if (rv != CKR_OK) {
            ADD_FAILURE() << "login " << i << ": 0x" << std::hex << rv;
            ++failedLogins;
        }
        f->C_Logout(session);
    }
    *stop = 1;
    EXPECT_EQ(failedLogins, 0);
    EXPECT_EQ(child.Wait(), 0);
    f->C_Finalize(nullptr);
}
