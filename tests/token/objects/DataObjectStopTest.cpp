// A stored data object's change whose process stops after any file change on the key,
// in-process on the virtual key: a logged-in process started afterwards lists exactly one
// object of it, the old one whole or the new one whole, beside the others as they were; it
// changes the object again, and the key then has the room of a change that was never stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "token/KeyPairGenFixture.h"
#include "token/objects/ObjectQueries.h"

namespace {

constexpr char kLabel[] = "k-rl-10";
// Listed between the free file a change writes into and the changed object's file.
constexpr char kBetween[] = "between";

struct DataObject {
    std::string label;
    Bytes value;
    bool operator==(const DataObject&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DataObject& object) {
    return out << '"' << object.label << "\" of " << object.value.size() << " bytes";
}

const DataObject kOld{kLabel, Bytes(40, 0x0D)};

struct Change {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    DataObject made;
};

const Change kChanges[] = {
    {"CKA_LABEL", CKA_LABEL, {"k-rl-10-new", kOld.value}},
    {"CKA_VALUE, written in pieces", CKA_VALUE, {kLabel, Bytes(600, 0x5C)}},
};

class DataObjectStop : public KeyPairGenFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x71, 0x0D}));
        ISession* writer = UserSession();
        ASSERT_NE(writer, nullptr);
        ASSERT_NO_FATAL_FAILURE(KeepSerialOf(writer->GetIToken()));
        // The first file is freed again, so that a change writes there and its one directory
        // write spans the object between.
        CK_OBJECT_HANDLE handle = 0;
        for (const DataObject& object :
             {DataObject{"freed", {1}}, DataObject{kBetween, {2, 3}}, kOld}) {
            CObjectTemplate attributes = Template(object);
            ASSERT_EQ(writer->CreateObject(attributes.Data(), attributes.Count(), &handle), CKR_OK);
        }
        IObject* freed = Find(writer, "freed");
        ASSERT_NE(freed, nullptr);
        ASSERT_EQ(writer->DestroyObject(freed), CKR_OK);
        ASSERT_EQ(m_card->SaveTo(m_folder.Path() / "start.state"), QXR_OK);
    }

    static CObjectTemplate Template(const DataObject& object) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, true)
            .Text(CKA_LABEL, object.label)
            .Bytes(CKA_VALUE, object.value);
        return attributes;
    }

    static std::vector<std::pair<IObject*, DataObject>> DataObjectsOf(ISession* session) {
        std::vector<std::pair<IObject*, DataObject>> listed;
        for (IObject* object : session->GetIToken()->GetTokenObjectList(1)) {
            if (ObjectClassOf(*object) != CKO_DATA) continue;
            const Bytes label = ValueOf(session, object, CKA_LABEL);
            listed.push_back(
                {object,
                 {std::string(label.begin(), label.end()), ValueOf(session, object, CKA_VALUE)}});
        }
        return listed;
    }

    static IObject* Find(ISession* session, const std::string& label) {
        for (const auto& [object, data] : DataObjectsOf(session))
            if (data.label == label) return object;
        return nullptr;
    }

    // The change, of the old object or of the new one, in a logged-in process of its own
    // whose key lets `allowed` file changes through, or all of them; *changes counts those
    // it sent.
    CK_RV Run(const Change& change, std::optional<std::size_t> allowed, std::size_t* changes) {
        CTransportDevice* transport = nullptr;
        ISession* session = UserSession(&transport);
        IObject* object = nullptr;
        for (const char* label : {kLabel, change.made.label.c_str()})
            if (session && !object) object = Find(session, label);
        if (!object) return CKR_GENERAL_ERROR;
        transport->ForgetExchanges();
        if (allowed) transport->StopAfterFileChanges(*allowed);
        CObjectTemplate attribute;
        if (change.type == CKA_LABEL)
            attribute.Text(CKA_LABEL, change.made.label);
        else
            attribute.Bytes(CKA_VALUE, change.made.value);
        const CK_RV rv = session->SetAttributeValue(object, attribute.Data(), attribute.Count());
        if (changes)
            *changes = static_cast<std::size_t>(std::count_if(
                transport->Exchanges().begin(), transport->Exchanges().end(),
                [](const CardExchange& exchange) { return IsFileChange(exchange.command); }));
        return rv;
    }

    // What a logged-in process started now lists of the changed object, and of the others.
    struct Seen {
        std::vector<DataObject> changed;
        std::size_t between = 0;
        std::size_t others = 0;
    };
    Seen Look(const Change& change) {
        Seen seen;
        ISession* session = UserSession();
        if (!session) return seen;
        for (const auto& [object, data] : DataObjectsOf(session)) {
            if (data == DataObject{kBetween, {2, 3}})
                ++seen.between;
            else if (data.label == kLabel || data.label == change.made.label)
                seen.changed.push_back(data);
            else
                ++seen.others;
        }
        return seen;
    }
};

TEST_F(DataObjectStop, AfterEveryFileChangeTheOldOrTheNewObjectIsListedWhole) {
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.name);
        std::size_t changes = 0;
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        ASSERT_EQ(Run(change, std::nullopt, &changes), CKR_OK);
        ASSERT_GE(changes, 4u) << "file made, written, directory, old file deleted";
        ASSERT_EQ(Run(change, std::nullopt, nullptr), CKR_OK) << "changed again";
        const std::uint32_t roomChangedTwice = m_card->State().FreeRoom();

        // The old object until the new one is listed, the new one from then on.
        bool newSeen = false;
        for (std::size_t allowed = 0; allowed <= changes; ++allowed) {
            SCOPED_TRACE(std::to_string(allowed) + " of " + std::to_string(changes) + " changes");
            ASSERT_NO_FATAL_FAILURE(RestartKey());
            const CK_RV rv = Run(change, allowed, nullptr);
            const Seen seen = Look(change);
            EXPECT_EQ(seen.between, 1u);
            EXPECT_EQ(seen.others, 0u);
            ASSERT_EQ(seen.changed.size(), 1u) << "the old object and the new one, or neither";
            const bool made = seen.changed[0] == change.made;
            EXPECT_EQ(seen.changed[0], newSeen || made ? change.made : kOld);
            newSeen = made;
            // Only the old file's deletion follows the change, which stands without it.
            EXPECT_EQ(rv == CKR_OK, made);
            if (allowed == 0) {
                EXPECT_EQ(seen.changed[0], kOld);
            }
            if (allowed == changes) {
                EXPECT_EQ(seen.changed[0], change.made);
            }

            // The next process changes it whatever was left, in the room the stop left.
            EXPECT_EQ(Run(change, std::nullopt, nullptr), CKR_OK);
            const Seen after = Look(change);
            EXPECT_EQ(after.between, 1u);
            EXPECT_EQ(after.changed, std::vector<DataObject>{change.made});
            EXPECT_EQ(m_card->State().FreeRoom(), roomChangedTwice);
        }
    }
}

}  // namespace
