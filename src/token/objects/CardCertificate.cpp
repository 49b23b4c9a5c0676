/*
 * Takes from a card's DER certificate the byte values the token keeps. ReadCardCertificate first
 * checks that the bytes start with a DER item, then has a certificate object parse them. It reads
 * serial, issuer and subject through ReadCertificateProperty, and takes the key identifier from
 * ReadCertificateId, which never fails.
 */
#include "token/objects/CardCertificate.h"

#include <algorithm>
#include <utility>

#include "device/DerItem.h"
#include "token/objects/CertificateFiles.h"
#include "token/objects/CertificateX509.h"

QXR ReadCertificateProperty(ICertificate* certificate, std::uint32_t property, std::size_t limit,
                            std::vector<std::uint8_t>* bytes) {
    // GetProperty reports the actual length through length, and the vector is cut to it. On
    // failure *bytes is left as it was.
    std::vector<std::uint8_t> value(limit);
    auto length = static_cast<std::uint32_t>(value.size());
    const QXR status = certificate->GetProperty(property, value.data(), &length, false);
    if (status != QXR_OK) return status;
    value.resize(length);
    *bytes = std::move(value);
    return QXR_OK;
}

void ReadCertificateId(ICertificate* certificate, const ContainerKeyBlock& block,
                       std::vector<std::uint8_t>* id) {
    const std::uint32_t recordedId = KeyBlockIdLength(block);
    // A recorded length larger than the block's id array is ignored, and the certificate is asked
    // instead.
    if (recordedId != 0 && recordedId <= sizeof block.id) {
        id->assign(block.id, block.id + recordedId);
    } else if (ReadCertificateProperty(certificate, CERT_PROP_SUBJECT_KEY_ID, kMaxCertIdLength + 1,
                                       id) == QXR_OK &&
               !id->empty()) {
        // A length byte, then the identifier.
        const std::size_t idLength = std::min<std::size_t>((*id)[0], id->size() - 1);
        // Example: 03 AA BB CC DD gives AA BB CC. The count is capped by the bytes present, so 05
        // AA BB gives AA BB.
        id->erase(id->begin());
        id->resize(idLength);
    } else {
        id->clear();
    }
}

QXR ReadCardCertificate(const std::uint8_t* der, std::size_t length, const ContainerKeyBlock& block,
                        CardCertificateValues* values) {
    DerItem item;
    if (!ReadDerItem(der, length, &item)) return QXR_CERT_INVALID;
    ICertificate* made = nullptr;
    QXR status = ICertificate::CreateICertificate(CERT_CLASS_USER, der,
                                                  static_cast<std::uint32_t>(length), &made);
    if (status != QXR_OK) return status;
    CertificatePtr certificate(made);
    CardCertificateValues read;
    status =
        ReadCertificateProperty(made, CERT_PROP_SERIAL_NUMBER, kMaxCertSerialLength, &read.serial);
    if (status == QXR_OK)
        status =
            ReadCertificateProperty(made, CERT_PROP_ISSUER, kMaxCertIssuerLength, &read.issuer);
    if (status == QXR_OK)
        status =
            ReadCertificateProperty(made, CERT_PROP_SUBJECT, kMaxCertSubjectLength, &read.subject);
    if (status != QXR_OK) return status;

    // values is written only after all three properties were read. A failure returns without
    // touching it, and CertificatePtr releases the certificate on every path.
    ReadCertificateId(made, block, &read.id);
    *values = std::move(read);
    return QXR_OK;
}
