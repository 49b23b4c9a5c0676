// A key served on the node the udev rule leaves (root's, 0600, an access list for the seat
// user), and the seat user beside root: her folders, her certificate stores and broadcasts,
// her monitor, and certified pairs made through pkcs11-tool by either user. Needs a private
// namespace; the tests are skipped without one.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "monitor/MonitorProcess.h"
#include "pkcs11/FormattedKeys.h"
#include "pkcs11/OtherUser.h"
#include "support/ChildProcess.h"
#include "support/RegisteredCertificates.h"
#include "support/TestCertificates.h"

class SeatUserKey : public FormattedKeys {
protected:
    using Der = std::vector<std::uint8_t>;

    static constexpr const char* kLabel = "Seat";
    // The application in which the token keeps its containers.
    static constexpr const char* kTokenApp = "APP";

    KeyNode Node() const override { return KeyNode::SeatRule; }

    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, kLabel, NodeOptions(Node())));
        ASSERT_TRUE(m_seat.MakeFolders(Folder()));
    }

    std::string SeatFile(const std::string& name) const { return m_seat.Folder() + "/" + name; }

    // In a child: the seat user, with her own certificate stores and broadcasts.
    bool BecomeSeatUser() const {
        if (!m_seat.Become()) return false;
        ::setenv("QXK_CERT_ROOT", SeatFile("certs").c_str(), 1);
        ::setenv("QXK_BROADCAST_ROOT", SeatFile("broadcast").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return true;
    }

    // The command run to its end by the seat user or by root.
    Output RunAs(bool bSeat, const std::string& command) const {
        if (!bSeat) return Run(command);
        const std::string textFile = SeatFile("command.out");
        ChildProcess child([&] {
            if (!BecomeSeatUser()) return 1;
            const Output ran = Run(command);
            std::ofstream(textFile) << ran.text;
            return ran.status;
        });
        Output ran;
        ran.status = child.Wait();
        std::ifstream text(textFile);
        ran.text.assign(std::istreambuf_iterator<char>(text), {});
        return ran;
    }

    // An RSA pair with the id, made through pkcs11-tool by the seat user or root, with a
    // certificate of its public key beside it: the certificate's key, and its certificate
    // when asked.
    TestKey MakeCertifiedPair(bool bSeat, int id, Der* certificate = nullptr) {
        const std::string tool = "QXK_CERT_ROOT='" + (bSeat ? SeatFile("certs") : Path("certs")) +
                                 "' " + HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
                                 "' --login --pin " + kUserPin + " --id " + HexByte(id);
        const std::string publicFile = SeatFile("public" + std::to_string(id) + ".der");
        const std::string certFile = SeatFile("cert" + std::to_string(id) + ".der");
        for (const std::string& step :
             {" --keypairgen --key-type rsa:1024 --label pair" + std::to_string(id),
              " --read-object --type pubkey --output-file " + publicFile}) {
            const Output ran = RunAs(bSeat, tool + step);
            EXPECT_EQ(ran.status, 0) << ran.text;
        }
        std::ifstream in(publicFile, std::ios::binary);
        const Der publicKey((std::istreambuf_iterator<char>(in)), {});
        const unsigned char* cursor = publicKey.data();
        const TestKey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKey.size())),
                          EVP_PKEY_free);
        if (!key) {
            ADD_FAILURE() << "no public key of pair " << id;
            return key;
        }
        const TestCert root = MakeTestCert({.subject = {{"CN", "Seat Root"}}, .authority = true});
        const TestCert user =
            MakeTestCert({.subject = {{"CN", "Pair " + std::to_string(id)}}}, &root, key);
        std::ofstream(certFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(user.der.data()),
                   static_cast<std::streamsize>(user.der.size()));
        std::filesystem::permissions(certFile, std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
        const Output written = RunAs(bSeat, tool + " --write-object " + certFile + " --type cert");
        EXPECT_EQ(written.status, 0) << written.text;
        if (certificate) *certificate = user.der;
        return key;
    }

    // The certificates of her "MY" store, as she opens it.
    std::vector<Der> SeatStoreCertificates() const {
        const std::string listing = SeatFile("store.listing");
        ChildProcess reader([&] {
            if (!BecomeSeatUser()) return 1;
            std::ofstream out(listing, std::ios::binary | std::ios::trunc);
            for (const Der& der : StoreCertificates("MY")) {
                out << der.size() << '\n';
                out.write(reinterpret_cast<const char*>(der.data()),
                          static_cast<std::streamsize>(der.size()));
            }
            return out ? 0 : 2;
        });
        std::vector<Der> certificates;
        if (const int exit = reader.Wait(); exit != 0) {
            ADD_FAILURE() << "her store could not be listed: exit " << exit;
            return certificates;
        }
        std::ifstream in(listing, std::ios::binary);
        for (std::size_t size = 0; in >> size && in.get() == '\n';) {
            Der der(size);
            if (!in.read(reinterpret_cast<char*>(der.data()), static_cast<std::streamsize>(size)))
                break;
            certificates.push_back(std::move(der));
        }
        return certificates;
    }

    // The seat user's monitor, started and found registering what the key holds.
    std::unique_ptr<ChildProcess> OpenSeatMonitor(std::size_t certificates) {
        auto monitor = std::make_unique<ChildProcess>([this] {
            if (!BecomeSeatUser()) return 1;
            ::execl(QXK_MONITOR_PROGRAM, QXK_MONITOR_PROGRAM, nullptr);
            return 127;
        });
        EXPECT_TRUE(Eventually([&] { return SeatStoreCertificates().size() == certificates; }))
            << "the seat user's monitor registers the key's certificates";
        return monitor;
    }

    // pkcs11-tool's form of a one-byte id.
    static std::string HexByte(int value) {
        char text[3];
        std::snprintf(text, sizeof text, "%02x", value & 0xFF);
        return text;
    }

    OtherUser m_seat;
};
