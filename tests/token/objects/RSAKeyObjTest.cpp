// RSA key objects on the virtual key: pairs generated on the card and keys imported from
// OpenSSL, checked by OpenSSL from the numbers the objects read back; the containers they
// go into, and what they never overwrite.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "softcrypto/DigestInfo.h"
#include "softcrypto/OpenSslOracle.h"
#include "token/KeyObjectFixture.h"
#include "token/keys/IKey.h"

namespace {

// Deleter for KeyPtr: a key obtained with release set to true is given back with Release rather
// than delete.
struct KeyRelease {
    void operator()(IKey* key) const { key->Release(); }
};
using KeyPtr = std::unique_ptr<IKey, KeyRelease>;

// 65537 as big-endian bytes, the public exponent Generate puts in its templates.
const Bytes kExponent = {0x01, 0x00, 0x01};

class RSAKeyObj : public KeyObjectFixture {
protected:
    // Common start of every half: the class, CKK_RSA and a token object. An empty label adds no
    // CKA_LABEL, which leaves the naming to the token, as the UUID test shows.
    static CAttributeTemplate Half(CK_OBJECT_CLASS objectClass, const std::string& label) {
        CAttributeTemplate attributes;
        attributes.ULong(CKA_CLASS, objectClass).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        if (!label.empty()) attributes.Text(CKA_LABEL, label);
        return attributes;
    }

    // A pair as the session generates one: the public half on the card, then the private
    // half bound to the same pair by the token.
    struct Pair {
        ObjectPtr publicKey, privateKey;
    };
    // The public template asks for a modulus size and the exponent. encrypt false adds CKA_ENCRYPT
    // false, which sends the pair to the signature pair of its container. If the public half
    // fails, the pair is returned with privateKey empty.
    Pair Generate(const std::string& label, CK_ULONG bits, CK_RV* rv, bool encrypt = true) {
        CAttributeTemplate publicTemplate = Half(CKO_PUBLIC_KEY, label);
        publicTemplate.ULong(CKA_MODULUS_BITS, bits).Data(CKA_PUBLIC_EXPONENT, kExponent);
        if (!encrypt) publicTemplate.Bool(CKA_ENCRYPT, false);
        Pair pair;
        pair.publicKey = Make(publicTemplate, true, rv);
        if (*rv != CKR_OK) return pair;
        // The private half is built from what the public half reports. It takes the public half's
        // file identifier less 0x20 (0x2F31 becomes 0x2F11) and its algorithm byte, in a template
        // marked TEMPLATE_FROM_TOKEN so that CKA_QXFID is accepted.
        std::uint16_t fileId = 0;
        CK_ATTRIBUTE read{CKA_QXFID, &fileId, sizeof fileId};
        EXPECT_EQ(pair.publicKey->GetAttributeValue(&read, 1), CKR_OK);
        // The label is read from the public half, so an unlabelled pair shares the name the token
        // chose.
        CAttributeTemplate privateTemplate = Half(CKO_PRIVATE_KEY, LabelOf(pair.publicKey.get()));
        privateTemplate.Bool(CKA_SENSITIVE, true)
            .ULong(CKA_QXFID, fileId - 0x20)
            .Value(CKA_QXALGID, ByteAddress(pair.publicKey.get()), 1);
        pair.privateKey = Make(privateTemplate, true, rv, TEMPLATE_FROM_TOKEN);
        return pair;
    }

    // An OpenSSL key as a template of either half.
    static CAttributeTemplate Imported(CK_OBJECT_CLASS objectClass, const std::string& label,
                                       const RsaKeyItems& key) {
        // A public half carries only n and e; a private half adds d, both primes, both CRT
        // exponents and the coefficient.
        CAttributeTemplate attributes = Half(objectClass, label);
        attributes.Data(CKA_MODULUS, key.n).Data(CKA_PUBLIC_EXPONENT, key.e);
        if (objectClass == CKO_PUBLIC_KEY) return attributes;
        attributes.Data(CKA_PRIVATE_EXPONENT, key.d)
            .Data(CKA_PRIME_1, key.p)
            .Data(CKA_PRIME_2, key.q)
            .Data(CKA_EXPONENT_1, key.dP)
            .Data(CKA_EXPONENT_2, key.dQ)
            .Data(CKA_COEFFICIENT, key.qInv);
        return attributes;
    }

    // The token's template of a half it finds in a record.
    static CAttributeTemplate Rebuilt(CK_OBJECT_CLASS objectClass,
                                      const ContainerInfoRecord& record, std::uint32_t index,
                                      std::uint32_t pair) {
        char name[kContainerNameSize + 1];
        ContainerNameToText(record.name, name);
        // Everything comes from the record: the container name as label, the chosen pair's
        // algorithm byte and key block, and the file identifier for the half's role. The public
        // half takes verify and encrypt from the block, the private half sign and decrypt.
        const ContainerKeyBlock& block = record.keyBlocks[pair];
        const bool isPublic = objectClass == CKO_PUBLIC_KEY;
        CAttributeTemplate attributes = Half(objectClass, name);
        attributes.Value(CKA_QXALGID, &record.algorithm[pair], 1)
            .ULong(CKA_QXFID,
                   isPublic ? PublicKeyFileId(index, pair) : PrivateKeyFileId(index, pair))
            .Bool(isPublic ? CKA_VERIFY : CKA_SIGN, isPublic ? block.verify : block.sign)
            .Bool(isPublic ? CKA_ENCRYPT : CKA_DECRYPT, isPublic ? block.encrypt : block.decrypt);
        return attributes;
    }

    ObjectPtr Rebuild(CK_OBJECT_CLASS objectClass, std::uint32_t index, std::uint32_t pair) {
        // The record is read from the card, so the rebuilt half sees what earlier operations
        // wrote. Its key block is also handed to Make.
        ContainerInfoRecord record = Record(index);
        CK_RV rv = CKR_OK;
        ObjectPtr object = Make(Rebuilt(objectClass, record, index, pair), false, &rv,
                                TEMPLATE_FROM_TOKEN, &record.keyBlocks[pair]);
        EXPECT_EQ(rv, CKR_OK);
        return object;
    }

    // The byte lives in static storage, so the pointer stays valid after return. Each call
    // overwrites it, so the pointer must be used before the next call.
    static const std::uint8_t* ByteAddress(IObject* object) {
        static std::uint8_t algorithm;
        algorithm = ByteOf(object, CKA_QXALGID);
        return &algorithm;
    }

    static std::string LabelOf(IObject* object) {
        const Bytes label = AttributeOf(object, CKA_LABEL);
        return {label.begin(), label.end()};
    }

    static std::uint16_t FileOf(IObject* object) {
        const Bytes id = AttributeOf(object, CKA_QXFID);
        // The identifier is read low byte first: bytes 0x11, 0x2F give 0x2F11. Any length other
        // than two bytes, as on a copy bound to no card file, gives 0.
        return id.size() == 2 ? static_cast<std::uint16_t>(id[0] | id[1] << 8) : 0;
    }

    ContainerInfoRecord Record(std::uint32_t index) const {
        ContainerInfoRecord record{};
        const Bytes records = CardRecords();
        // A file of any other size fails the expectation and leaves the record zeroed.
        EXPECT_EQ(records.size(), kContainerInfoFileSize);
        if (records.size() == kContainerInfoFileSize)
            std::memcpy(&record, records.data() + index * sizeof record, sizeof record);
        return record;
    }

    const CCardFile* CardFile(std::uint16_t fileId) const {
        // Looks the file up under the application directory of the virtual card; a file that was
        // deleted gives nullptr, as the destroy test checks.
        return m_card->State().mf->Child(kAppId)->Child(fileId);
    }

    // A SHA-256 signature made by the private half's card key, checked by OpenSSL with the
    // numbers the public half reads back.
    static void ExpectSignatureVerifies(IObject* privateKey, IObject* publicKey) {
        IKey* made = nullptr;
        bool release = false;
        // release true means the caller holds a reference to the key, which KeyPtr gives back.
        ASSERT_EQ(privateKey->GetKey(&made, &release), CKR_OK);
        ASSERT_TRUE(release);
        KeyPtr key(made);
        // A SHA-256 hash of 77 random bytes, wrapped in a DigestInfo before signing.
        const Bytes hash = OpenSslDigest("SHA256", RandomBytes(77));
        std::uint8_t info[kMaxDigestInfoLength];
        std::uint32_t infoLength = sizeof info;
        ASSERT_EQ(BuildDigestInfo(STD_ALG_SHA256, hash.data(), 32, info, &infoLength), QXR_OK);
        // 256 bytes holds a signature of up to 2048 bits. length goes in as the buffer size and
        // comes back as the signature's size.
        Bytes signature(256);
        auto length = static_cast<std::uint32_t>(signature.size());
        ASSERT_EQ(key->Sign(info, infoLength, signature.data(), &length), QXR_OK);
        signature.resize(length);
        // OpenSSL verifies with the modulus and exponent the public object reports, so a wrong
        // readback fails the check just as a wrong signature would.
        const PkeyPtr oracle = PublicPkey(AttributeOf(publicKey, CKA_MODULUS),
                                          AttributeOf(publicKey, CKA_PUBLIC_EXPONENT));
        ASSERT_NE(oracle, nullptr);
        EXPECT_TRUE(OpenSslVerifyDigest(oracle.get(), EVP_sha256(), hash, signature));
    }
};

TEST_F(RSAKeyObj, GeneratedPairSignsForOpenSsl) {
    // Each size takes the next free container: 1024 goes into container 0 and 2048 into container
    // 1, both as the exchange pair.
    for (CK_ULONG bits : {1024ul, 2048ul}) {
        SCOPED_TRACE(bits);
        const std::string label = "Mail" + std::to_string(bits);
        CK_RV rv = CKR_OK;
        Pair pair = Generate(label, bits, &rv);
        ASSERT_EQ(rv, CKR_OK);
        const std::uint32_t index = bits == 1024 ? 0 : 1;
        EXPECT_EQ(FileOf(pair.publicKey.get()), PublicKeyFileId(index, KEY_PAIR_EXCHANGE));
        EXPECT_EQ(FileOf(pair.privateKey.get()), PrivateKeyFileId(index, KEY_PAIR_EXCHANGE));
        ExpectSignatureVerifies(pair.privateKey.get(), pair.publicKey.get());

        const ContainerInfoRecord record = Record(index);
        EXPECT_STREQ(record.name, label.c_str());
        EXPECT_EQ(record.status, CONTAINER_IN_USE);
        EXPECT_EQ(record.type, CONTAINER_TYPE_RSA);
        // The algorithm byte differs by key size.
        EXPECT_EQ(record.algorithm[0], bits == 1024 ? 0xA1 : 0xA2);
        EXPECT_EQ(record.usage[0], KEY_USAGE_BOTH);
        // 0x11 is the presence value this file sees once both halves of a pair are on the card.
        EXPECT_EQ(record.presence[0], 0x11);
        EXPECT_EQ(record.keyBlocks[0].sign, 1);  // the private half's uses are recorded
        EXPECT_EQ(record.keyBlocks[0].verify, 1);

        // The modulus is bits / 8 bytes: 128 for 1024 bits, 256 for 2048.
        const CK_ULONG length = bits / 8;
        EXPECT_EQ(AttributeOf(pair.privateKey.get(), CKA_MODULUS),
                  AttributeOf(pair.publicKey.get(), CKA_MODULUS));
        EXPECT_EQ(AttributeOf(pair.privateKey.get(), CKA_MODULUS).size(), length);
        EXPECT_EQ(AttributeOf(pair.publicKey.get(), CKA_PUBLIC_EXPONENT), Bytes({1, 0, 1}));
        CK_RV secret = CKR_OK;
        // The private primes are withheld: the read yields nothing and reports
        // CKR_ATTRIBUTE_SENSITIVE.
        EXPECT_TRUE(AttributeOf(pair.privateKey.get(), CKA_PRIME_1, &secret).empty());
        EXPECT_EQ(secret, CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(ByteOf(pair.privateKey.get(), CKA_ALWAYS_SENSITIVE), CK_TRUE);
        EXPECT_EQ(ByteOf(pair.privateKey.get(), CKA_NEVER_EXTRACTABLE), CK_TRUE);
        CK_ULONG size = 0;
        EXPECT_EQ(pair.publicKey->GetObjectSize(&size), CKR_OK);
        // The sizes checked here are the same for both key lengths.
        EXPECT_EQ(size, 516u);
        EXPECT_EQ(pair.privateKey->GetObjectSize(&size), CKR_OK);
        EXPECT_EQ(size, 1412u);
    }
}

TEST_F(RSAKeyObj, PairWithoutLabelGoesIntoAContainerNamedByAUuid) {
    CK_RV rv = CKR_OK;
    Pair pair = Generate("", 1024, &rv, false);
    ASSERT_EQ(rv, CKR_OK);
    const std::string label = LabelOf(pair.publicKey.get());
    // A version 4 UUID in lower case: the version digit is 4 and the variant digit one of 8, 9, a
    // or b.
    EXPECT_TRUE(std::regex_match(
        label, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << label;
    const ContainerInfoRecord record = Record(0);
    EXPECT_STREQ(record.name, label.c_str());
    // No encryption: the signature pair.
    EXPECT_EQ(record.presence[KEY_PAIR_EXCHANGE], 0);
    EXPECT_EQ(record.presence[KEY_PAIR_SIGNATURE], 0x11);
    EXPECT_EQ(record.usage[KEY_PAIR_SIGNATURE], KEY_USAGE_SIGNATURE);
    EXPECT_EQ(FileOf(pair.publicKey.get()), PublicKeyFileId(0, KEY_PAIR_SIGNATURE));
}

TEST_F(RSAKeyObj, GenerationTemplatesAreChecked) {
    const struct {
        const char* name;
        CK_ULONG bits;
        Bytes exponent;
        bool withModulus, token;
        CK_RV expected;
    } rows[] = {
        {"1536 bits", 1536, kExponent, false, true, CKR_KEY_SIZE_RANGE},
        {"exponent 3", 1024, {0x03}, false, true, CKR_TEMPLATE_INCONSISTENT},
        {"modulus given", 1024, kExponent, true, true, CKR_TEMPLATE_INCONSISTENT},
        {"session pair", 1024, kExponent, false, false, CKR_FUNCTION_NOT_SUPPORTED},
    };
    // Each row changes one thing from a valid template. None may take a container, so container 0
    // is still free afterwards.
    for (const auto& row : rows) {
        CAttributeTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, row.token)
            .ULong(CKA_MODULUS_BITS, row.bits)
            .Data(CKA_PUBLIC_EXPONENT, row.exponent);
        // 128 bytes, the modulus length for 1024 bits, so the refusal comes from a modulus being
        // given at all.
        if (row.withModulus) attributes.Data(CKA_MODULUS, Bytes(128, 0xC5));
        CK_RV rv = CKR_OK;
        Make(attributes, true, &rv);
        EXPECT_EQ(rv, row.expected) << row.name;
    }
    EXPECT_EQ(Record(0).status, CONTAINER_FREE);
}

// A second pair under one label would overwrite the first private key: refused, the card
// untouched, the first key still signing. Another pair of the container may be used, and
// a certified container stays certified.
TEST_F(RSAKeyObj, NoKeyIsOverwritten) {
    CK_RV rv = CKR_OK;
    Pair first = Generate("Mail", 1024, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ContainerInfoRecord record = Record(0);
    // The container is marked certified on the card before the next attempts, to see that the
    // status survives them.
    record.status = CONTAINER_CERTIFIED;
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(&record, 0, 1), QXR_OK);
    // Snapshots of the records and of the first private key file, compared after the refused
    // attempts.
    const Bytes recordsBefore = CardRecords();
    const Bytes privateFile = CardFile(0x2F11)->Content();

    // The same label and again the exchange pair: refused because that pair already has its
    // private key.
    Pair second = Generate("Mail", 1024, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
    const RsaKeyItems other = GenerateOpenSslKey(1024);
    // Imported halves of another key under the same label are refused as well, private or public.
    for (CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        Make(Imported(objectClass, "Mail", other), false, &rv);
        EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID) << objectClass;
    }
    EXPECT_EQ(CardRecords(), recordsBefore);
    EXPECT_EQ(CardFile(0x2F11)->Content(), privateFile);
    ExpectSignatureVerifies(first.privateKey.get(), first.publicKey.get());

    // encrypt false puts this pair in the container's empty signature pair. Both pairs then show
    // 0x11, and the status stays certified.
    Pair signing = Generate("Mail", 1024, &rv, false);
    ASSERT_EQ(rv, CKR_OK);
    record = Record(0);
    EXPECT_EQ(record.status, CONTAINER_CERTIFIED);
    EXPECT_EQ(record.presence[KEY_PAIR_EXCHANGE], 0x11);
    EXPECT_EQ(record.presence[KEY_PAIR_SIGNATURE], 0x11);
    ExpectSignatureVerifies(first.privateKey.get(), first.publicKey.get());
    ExpectSignatureVerifies(signing.privateKey.get(), signing.publicKey.get());
}

// The private key file holds p, q, dP, dQ and qInv, then n and e: 466 bytes for 1024 bits.
TEST_F(RSAKeyObj, ImportedKeyIsWrittenAndSigns) {
    const RsaKeyItems key = GenerateOpenSslKey(1024);
    CK_RV rv = CKR_OK;
    ObjectPtr privateKey = Make(Imported(CKO_PRIVATE_KEY, "Imported", key), false, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ObjectPtr publicKey = Make(Imported(CKO_PUBLIC_KEY, "Imported", key), false, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(FileOf(privateKey.get()), 0x2F11);
    EXPECT_EQ(FileOf(publicKey.get()), 0x2F31);
    EXPECT_EQ(Record(0).presence[0], 0x11);

    // The private file is a run of items, each a tag byte, a length byte and the value left-padded
    // with zeros to that length; a 3-byte e gets one zero. Five 64-byte items take 66 bytes each
    // (330), n takes 130 and e takes 6, making 466.
    Bytes expected;
    auto item = [&expected](std::uint8_t tag, const Bytes& value, std::size_t length) {
        expected.push_back(tag);
        expected.push_back(static_cast<std::uint8_t>(length));
        expected.insert(expected.end(), length - value.size(), 0);
        expected.insert(expected.end(), value.begin(), value.end());
    };
    item('p', key.p, 64);
    item('q', key.q, 64);
    item('P', key.dP, 64);
    item('Q', key.dQ, 64);
    item('I', key.qInv, 64);
    item('n', key.n, 128);
    item('e', key.e, 4);
    ASSERT_EQ(expected.size(), 466u);
    const Bytes& file = CardFile(0x2F11)->Content();
    ASSERT_GE(file.size(), 466u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 466), expected);
    ExpectSignatureVerifies(privateKey.get(), publicKey.get());
    EXPECT_EQ(AttributeOf(publicKey.get(), CKA_MODULUS), key.n);

    // The pair has its private half; a private key of another modulus has no place beside
    // a public key.
    ObjectPtr again = Make(Imported(CKO_PRIVATE_KEY, "Imported", key), false, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
    // The refusal below is checked against a snapshot taken after the Lonely public half took its
    // container.
    ASSERT_NE(Make(Imported(CKO_PUBLIC_KEY, "Lonely", key), false, &rv), nullptr);
    const Bytes recordsBefore = CardRecords();
    Make(Imported(CKO_PRIVATE_KEY, "Lonely", GenerateOpenSslKey(1024)), false, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(CardRecords(), recordsBefore);
}

// Without labels the public half gets a container of its own and the private half joins
// it by its modulus, its key written there; a second such private half only stands for it.
TEST_F(RSAKeyObj, UnlabelledHalvesMeetByModulus) {
    const RsaKeyItems key = GenerateOpenSslKey(1024);
    CK_RV rv = CKR_OK;
    ObjectPtr publicKey = Make(Imported(CKO_PUBLIC_KEY, "", key), false, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // Only the public key is marked present until the private half arrives.
    EXPECT_EQ(Record(0).presence[0], KEY_PRESENT_PUBLIC);
    ObjectPtr privateKey = Make(Imported(CKO_PRIVATE_KEY, "", key), false, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(FileOf(privateKey.get()), 0x2F11);
    EXPECT_EQ(Record(0).presence[0], 0x11);
    // The private half did not open a second container.
    EXPECT_EQ(Record(1).status, CONTAINER_FREE);
    ExpectSignatureVerifies(privateKey.get(), publicKey.get());

    const Bytes privateFile = CardFile(0x2F11)->Content();
    ObjectPtr same = Make(Imported(CKO_PRIVATE_KEY, "", key), false, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(FileOf(same.get()), 0x2F11);
    // The second import wrote nothing: the file content is unchanged and container 1 stays free.
    EXPECT_EQ(CardFile(0x2F11)->Content(), privateFile);
    EXPECT_EQ(Record(1).status, CONTAINER_FREE);
}

// Every use the key block keeps goes to the card: the rebuilt objects still have it.
TEST_F(RSAKeyObj, FlagSetSurvivesARebuild) {
    CK_RV rv = CKR_OK;
    Pair pair = Generate("Flags", 1024, &rv);
    ASSERT_EQ(rv, CKR_OK);
    CAttributeTemplate noSign;
    noSign.Bool(CKA_SIGN, false);
    ASSERT_EQ(pair.privateKey->SetAttributeValue(noSign.Records(), noSign.Count()), CKR_OK);
    CAttributeTemplate noVerify;
    noVerify.Bool(CKA_VERIFY, false);
    ASSERT_EQ(pair.publicKey->SetAttributeValue(noVerify.Records(), noVerify.Count()), CKR_OK);
    const Bytes id(20, 0x5A);
    CAttributeTemplate identifier;
    identifier.Data(CKA_ID, id);
    ASSERT_EQ(pair.privateKey->SetAttributeValue(identifier.Records(), identifier.Count()), CKR_OK);

    // Both halves are rebuilt from the same key block, so the CKA_ID set on the private half
    // appears on the public half too.
    ObjectPtr privateKey = Rebuild(CKO_PRIVATE_KEY, 0, 0);
    ObjectPtr publicKey = Rebuild(CKO_PUBLIC_KEY, 0, 0);
    ASSERT_TRUE(privateKey && publicKey);
    EXPECT_EQ(ByteOf(privateKey.get(), CKA_SIGN), CK_FALSE);
    EXPECT_EQ(ByteOf(privateKey.get(), CKA_DECRYPT), CK_TRUE);
    EXPECT_EQ(ByteOf(publicKey.get(), CKA_VERIFY), CK_FALSE);
    EXPECT_EQ(AttributeOf(privateKey.get(), CKA_ID), id);
    EXPECT_EQ(AttributeOf(publicKey.get(), CKA_ID), id);
    EXPECT_EQ(AttributeOf(privateKey.get(), CKA_MODULUS),
              AttributeOf(pair.publicKey.get(), CKA_MODULUS));
    // The rebuilt private key reads sensitive and the rebuilt public key trusted, though neither
    // was set in this test.
    EXPECT_EQ(ByteOf(privateKey.get(), CKA_SENSITIVE), CK_TRUE);
    EXPECT_EQ(ByteOf(publicKey.get(), CKA_TRUSTED), CK_TRUE);

    // The key block has room for 20 identifier bytes and no more.
    CAttributeTemplate longer;
    // 21 bytes is one more than the block holds; the refusal keeps the stored identifier.
    longer.Data(CKA_ID, Bytes(21, 0x11));
    EXPECT_EQ(privateKey->SetAttributeValue(longer.Records(), longer.Count()),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(AttributeOf(privateKey.get(), CKA_ID), id);

    // The label is the container's name: no key renames it, and none says it did.
    CAttributeTemplate renamed;
    renamed.Text(CKA_LABEL, "Renamed");
    // The original private half is checked along with both rebuilt halves.
    for (IObject* key : {privateKey.get(), publicKey.get(), pair.privateKey.get()}) {
        EXPECT_EQ(key->SetAttributeValue(renamed.Records(), renamed.Count()),
                  CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(LabelOf(key), "Flags");
    }
}

// The card's algorithm byte chooses the key: another than RSA's gives none.
TEST_F(RSAKeyObj, RebuiltKeyNeedsAnRSAAlgorithm) {
    CK_RV rv = CKR_OK;
    Pair pair = Generate("Algorithm", 1024, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ContainerInfoRecord record = Record(0);
    // The algorithm byte is zeroed only in this copy of the record, and the public half is rebuilt
    // from it.
    record.algorithm[0] = 0x00;
    Make(Rebuilt(CKO_PUBLIC_KEY, record, 0, 0), false, &rv, TEMPLATE_FROM_TOKEN);
    EXPECT_EQ(rv, CKR_KEY_HANDLE_INVALID);
}

TEST_F(RSAKeyObj, DestroyingHalvesFreesTheContainerWithItsLastPrivateKey) {
    CK_RV rv = CKR_OK;
    Pair pair = Generate("Gone", 1024, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // A successful Destroy deletes the object, so it is released from its ObjectPtr first.
    ASSERT_EQ(pair.publicKey.release()->Destroy(), CKR_OK);
    ContainerInfoRecord record = Record(0);
    // With only the public half destroyed, the container stays in use with just the private key
    // marked, and file 0x2F31 is still on the card.
    EXPECT_EQ(record.presence[0], KEY_PRESENT_PRIVATE);
    EXPECT_EQ(record.status, CONTAINER_IN_USE);
    EXPECT_NE(CardFile(0x2F31), nullptr);

    // Destroying the last private key frees the container and removes both key files.
    ASSERT_EQ(pair.privateKey.release()->Destroy(), CKR_OK);
    record = Record(0);
    EXPECT_EQ(record.presence[0], 0);
    EXPECT_EQ(record.status, CONTAINER_FREE);
    EXPECT_EQ(CardFile(0x2F11), nullptr);
    EXPECT_EQ(CardFile(0x2F31), nullptr);
}

// A copy, whatever its template asks, is kept in the session and bound to no card file:
// destroying it leaves the original's pair on the card, and a session key copied "to the
// token" takes no place there.
TEST_F(RSAKeyObj, ACopyStaysInTheSessionAndLeavesTheCardAlone) {
    CK_RV rv = CKR_OK;
    Pair pair = Generate("Original", 1024, &rv);
    ASSERT_EQ(rv, CKR_OK);
    CAttributeTemplate toToken;
    toToken.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "Copy");
    // Both halves are copied with a template asking for a token object labelled Copy.
    for (IObject* original : {pair.publicKey.get(), pair.privateKey.get()}) {
        IObject* copied = nullptr;
        ASSERT_EQ(original->Copy(toToken.Records(), toToken.Count(), &copied), CKR_OK);
        ObjectPtr copy(copied);
        EXPECT_EQ(ByteOf(copy.get(), CKA_TOKEN), CK_FALSE);
        // FileOf gives 0 because the copy has no two-byte file identifier.
        EXPECT_EQ(FileOf(copy.get()), 0);
        EXPECT_EQ(AttributeOf(copy.get(), CKA_MODULUS), AttributeOf(original, CKA_MODULUS));
        ASSERT_EQ(copy.release()->Destroy(), CKR_OK);
        EXPECT_EQ(Record(0).presence[0], 0x11);
        EXPECT_STREQ(Record(0).name, "Original");
    }
    ExpectSignatureVerifies(pair.privateKey.get(), pair.publicKey.get());

    const RsaKeyItems key = GenerateOpenSslKey(1024);
    CAttributeTemplate sessionTemplate;
    // No CKA_TOKEN is given, so this private key is a session object and is not written to the
    // card.
    sessionTemplate.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA);
    sessionTemplate.Data(CKA_MODULUS, key.n)
        .Data(CKA_PRIVATE_EXPONENT, key.d)
        .Data(CKA_PRIME_1, key.p)
        .Data(CKA_PRIME_2, key.q)
        .Data(CKA_EXPONENT_1, key.dP)
        .Data(CKA_EXPONENT_2, key.dQ)
        .Data(CKA_COEFFICIENT, key.qInv);
    ObjectPtr sessionKey = Make(sessionTemplate, false, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // A public half of the same key on the token, so a container named Pair exists whose records
    // the copy must leave unchanged.
    ObjectPtr publicKey = Make(Imported(CKO_PUBLIC_KEY, "Pair", key), false, &rv);
    ASSERT_EQ(rv, CKR_OK);
    const Bytes before = CardRecords();
    IObject* copied = nullptr;
    ASSERT_EQ(sessionKey->Copy(toToken.Records(), toToken.Count(), &copied), CKR_OK);
    ObjectPtr copy(copied);
    EXPECT_EQ(ByteOf(copy.get(), CKA_TOKEN), CK_FALSE);
    EXPECT_EQ(FileOf(copy.get()), 0);
    EXPECT_EQ(CardRecords(), before);
    IKey* none = nullptr;
    bool release = false;
    // The copy of the session key offers no card key.
    EXPECT_EQ(copy->GetKey(&none, &release), CKR_FUNCTION_NOT_SUPPORTED);
}

// Numbers match as numbers: leading zeros do not count and a prefix is no match.
TEST_F(RSAKeyObj, ModulusAndExponentMatchAsNumbers) {
    const RsaKeyItems key = GenerateOpenSslKey(1024);
    CK_RV rv = CKR_OK;
    ObjectPtr publicKey = Make(Imported(CKO_PUBLIC_KEY, "Numbers", key), false, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // The modulus with one leading zero byte.
    Bytes padded(1, 0);
    padded.insert(padded.end(), key.n.begin(), key.n.end());
    // Leading zero bytes do not change the number. The first 64 bytes of the modulus, and {1, 0},
    // which is 256, are different numbers.
    const struct {
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
        bool matches;
    } rows[] = {
        {CKA_MODULUS, key.n, true},
        {CKA_MODULUS, padded, true},
        {CKA_MODULUS, Bytes(key.n.begin(), key.n.begin() + 64), false},
        {CKA_PUBLIC_EXPONENT, kExponent, true},
        {CKA_PUBLIC_EXPONENT, {0, 0, 1, 0, 1}, true},
        {CKA_PUBLIC_EXPONENT, {1, 0}, false},
    };
    for (const auto& row : rows) {
        // The value alone on the heap: a read past it is seen by the sanitizer.
        auto value = std::make_unique<std::uint8_t[]>(row.value.size());
        std::memcpy(value.get(), row.value.data(), row.value.size());
        const CK_ATTRIBUTE attribute{row.type, value.get(), row.value.size()};
        EXPECT_EQ(publicKey->IsMatch(&attribute, 1), row.matches);
    }
}

TEST_F(RSAKeyObj, PrivateKeyIsNeverExtractable) {
    const RsaKeyItems key = GenerateOpenSslKey(1024);
    CAttributeTemplate attributes = Imported(CKO_PRIVATE_KEY, "Secret", key);
    // Asking for an extractable private key is refused as read-only; nothing is created and
    // container 0 stays free.
    attributes.Bool(CKA_EXTRACTABLE, true);
    CK_RV rv = CKR_OK;
    EXPECT_EQ(Make(attributes, false, &rv), nullptr);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Record(0).status, CONTAINER_FREE);
}

}  // namespace
