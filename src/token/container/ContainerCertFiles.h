// What the certificate writes and reads of a container share: the certificate files of the
// key's application as the large-file cache names them, the record that no longer claims a
// certificate lost by a failed write, and the broadcast that tells other programs.
#pragma once

#include <cstdint>

#include "device/DeviceRecords.h"
#include "platform/StatusCode.h"
#include "token/container/ContainerLayout.h"

class IDevice;
class IToken;

class CCertFiles {
public:
    // Reads the token's application and serial number.
    QXR Open(IToken* token);

    IDevice* Device() const { return m_pDevice; }
    // The file holds the 2-byte big-endian length and the DER, then slack zero bytes.
    QXR Create(std::uint16_t fileId, std::uint32_t derLength, std::uint32_t slack);
    // Into a file just made; the length goes last, so the file counts only once whole.
    QXR Write(std::uint16_t fileId, const std::uint8_t* der, std::uint32_t derLength);
    // The file and what a stopped replacement left beside it; the certificate it held leaves
    // the user's stores and the key's certificate cache with it.
    QXR Delete(std::uint16_t fileId);
    // The DER of a file (or of the replacement beside it); a null out answers its length. A
    // file that holds no whole certificate is QXR_CERT_INVALID.
    QXR Read(std::uint16_t fileId, std::uint8_t* out, std::uint32_t* length);

private:
    IDevice* m_pDevice = nullptr;
    char m_szSerial[kSerialTextSize] = {};
    std::uint32_t m_dwSerialLength = 0;
    std::uint16_t m_wAppID = 0;
};

// The class a certificate file's certificate is registered with: an authority's for a
// container's root certificate, else a user's.
std::uint32_t CertificateClassOfFile(std::uint16_t fileId);

// The DER length of a certificate from its header, which must use the two-byte long form
// of the outer sequence (30 82 hh ll): hhll + 4. 0 for another header.
std::uint32_t CertificateDerLength(const std::uint8_t header[4]);

// A certificate flag of the record (a pair's or the root's) whose file is gone: cleared,
// and the status says whether another certificate remains.
void ForgetCertificate(ContainerInfoRecord* record, std::uint8_t* flag);

// Tells every program of the user that certificates changed: containersChanged asks them
// to register the key's certificates again, else only the objects changed.
void BroadcastCertificateChange(bool containersChanged);
