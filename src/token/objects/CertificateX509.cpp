/*
 * Keeps an X.509 certificate object's subject, identifier, issuer, serial and DER value on top of
 * CObjCert, and answers attribute reads, matches, validation and sets for them. SetAttrValue reads
 * a template into a copy of the current values and moves that copy into the members only when
 * every step succeeds, so a failure leaves the object as it was. On creation of a token object it
 * writes the certificate to the card when the template names no file yet, and otherwise reads the
 * certificate back from the file it names. _ValidateAttribute and _ChangesStoredValue refuse sets
 * that would change a value held on the card.
 */
#include "token/objects/CertificateX509.h"

#include <new>
#include <utility>

#include "platform/Log.h"
#include "token/container/ContainerLayout.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/TemplateBytes.h"

namespace {

// An attribute absent from the template returns CKR_OK and leaves bytes untouched, so the value
// copied from the members stays.
CK_RV ReadBytes(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                std::size_t limit, std::vector<std::uint8_t>* bytes) {
    const CK_ATTRIBUTE* attribute = FindTemplateAttribute(attributes, count, type);
    return attribute ? ReadTemplateBytes(*attribute, limit, bytes) : CKR_OK;
}

CK_RV ReadBackBytes(CK_ATTRIBUTE& attribute, const std::vector<std::uint8_t>& bytes) {
    return ReadBackAttribute(attribute, bytes.data(), bytes.size());
}

// The card keeps a token certificate's identifier in the key block of its key pair.
bool FitsKeyBlock(const CK_ATTRIBUTE& id) { return id.ulValueLen <= kKeyBlockIdSize; }

}  // namespace

CK_RV CCerificateX509::GetObjectSize(CK_ULONG* size) const {
    if (!size) return CKR_ARGUMENTS_BAD;
    *size = m_value ? m_value->size() : 0;
    return CKR_OK;
}

CK_RV CCerificateX509::Clone(QXK310::CObject** clone) const {
    if (!clone) return CKR_ARGUMENTS_BAD;
    *clone = nullptr;
    CCerificateX509* copy = nullptr;
    try {
        copy = new CCerificateX509(*this);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    // With a file identifier of 0, _ChangesStoredValue no longer refuses sets on the copy, and a
    // later creation treats it as not yet written.
    copy->m_wObjectFID = 0;
    *clone = copy;
    return CKR_OK;
}

CK_RV CCerificateX509::IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                           CK_ULONG count) const {
    // This check runs before the base rules, so an unmodifiable object reports read-only even when
    // the base class would find another fault.
    if (code == SAFE_OBJ_ATTR_SET && !m_bModifiable) return CKR_ATTRIBUTE_READ_ONLY;
    return CObjCert::IsValidateAttribute(code, attributes, count);
}

CK_RV CCerificateX509::SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                    CK_ULONG count, ContainerKeyBlock* keyBlock) {
    QXLOG_DBG("\tEnter %s, ulCount=%lu", "CCerificateX509::SetAttrValue", count);
    if (!attributes || !count) return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    // A failed insert is not returned here. rv gates every read that follows, and the error is
    // logged and returned with theirs.
    CK_RV rv = map.Insert(attributes, count);
    X509Values values{};
    try {
        // The values start as the current members, so attributes missing from the template keep
        // their present values. Copying can throw, hence the catch.
        values = {_CertValues(), m_subject, m_id, m_issuer, m_serial, m_value, m_bTrusted};
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    if (rv == CKR_OK) rv = _ReadCertValues(map, &values.cert);
    if (rv == CKR_OK) rv = ReadBytes(attributes, count, CKA_ID, kMaxCertIdLength, &values.id);
    const CK_ATTRIBUTE* id = FindTemplateAttribute(attributes, count, CKA_ID);
    // The length is checked only for token objects, whose identifier the card keeps in a key
    // block. A session object may hold up to 127 bytes.
    if (rv == CKR_OK && values.cert.storage.bToken && id && !FitsKeyBlock(*id))
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv == CKR_OK)
        rv = ReadBytes(attributes, count, CKA_ISSUER, kMaxCertIssuerLength, &values.issuer);
    if (rv == CKR_OK)
        rv = ReadBytes(attributes, count, CKA_SERIAL_NUMBER, kMaxCertSerialLength, &values.serial);
    if (rv != CKR_OK) {
        QXLOG_ERR("%s GetValue failed. rv = 0x%08lx", "CCerificateX509::SetAttrValue", rv);
        return rv;
    }
    // Subject and value are read only on creation, since _ValidateAttribute refuses them on a set.
    if (code == SAFE_OBJ_ATTR_CREATE) {
        rv = ReadBytes(attributes, count, CKA_SUBJECT, kMaxCertSubjectLength, &values.subject);
        const CK_ATTRIBUTE* value = FindTemplateAttribute(attributes, count, CKA_VALUE);
        if (rv == CKR_OK && value) {
            Bytes certificate;
            rv = _ReadCertificateValue(*value, &certificate);
            if (rv == CKR_OK) values.value = std::move(certificate);
        }
        const StorageValues& storage = values.cert.storage;
        // A token object without a file is new and must be written, which needs both a subject and
        // a value in the template. One whose template already names a file is rebuilt from the
        // card instead.
        if (rv == CKR_OK && storage.bToken && storage.wObjectFID == 0) {
            const bool complete = FindTemplateAttribute(attributes, count, CKA_SUBJECT) && value;
            rv = complete ? _WriteCertToSCard(&values) : CKR_TEMPLATE_INCOMPLETE;
        } else if (rv == CKR_OK && storage.bToken) {
            rv = _ReadAttrValueFormSCard(&values, keyBlock);
            // A failed read returns just below, so a rebuilt certificate reaches the members only
            // as trusted.
            values.bTrusted = rv == CKR_OK ? CK_TRUE : CK_FALSE;
        }
        if (rv != CKR_OK) {
            QXLOG_ERR("\tExit %s. Failed. rv = 0x%08lx", "CCerificateX509::SetAttrValue", rv);
            return rv;
        }
    }
    // This is reached only when every step has passed, and nothing after it returns an error, so
    // the base values and all members are replaced together.
    _ApplyCertValues(values.cert);
    m_subject = std::move(values.subject);
    m_id = std::move(values.id);
    m_issuer = std::move(values.issuer);
    m_serial = std::move(values.serial);
    m_value = std::move(values.value);
    m_bTrusted = values.bTrusted;
    QXLOG_INF("\tExit %s. rv = 0x%08lx", "CCerificateX509::SetAttrValue", CKR_OK);
    return CKR_OK;
}

CK_RV CCerificateX509::_ValidateAttribute(ObjectAttrOperation code,
                                          const CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_VALUE:
        case CKA_SUBJECT:
            // Subject and value are fixed once the object exists.
            return code == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        case CKA_ID:
            if (code == SAFE_OBJ_ATTR_SET && m_bToken && !FitsKeyBlock(attribute))
                return CKR_ATTRIBUTE_VALUE_INVALID;
            // An identifier that fits then takes the same stored-value check as issuer and serial.
            [[fallthrough]];
        case CKA_ISSUER:
        case CKA_SERIAL_NUMBER:
            return _ChangesStoredValue(code, attribute) ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        case CKA_LABEL:
            // A label that would change a stored certificate's name is refused before the base
            // rules see it.
            if (_ChangesStoredValue(code, attribute)) return CKR_ATTRIBUTE_READ_ONLY;
            return CObjCert::_ValidateAttribute(code, attribute);
        default:
            return CObjCert::_ValidateAttribute(code, attribute);
    }
}

// The card keeps a stored certificate's label as its container's name and its other
// attributes as the certificate says them: a change would live in this process only.
bool CCerificateX509::_ChangesStoredValue(ObjectAttrOperation code,
                                          const CK_ATTRIBUTE& attribute) const {
    // Setting CKA_ISSUER to the bytes the object already has matches and passes. Different bytes
    // are refused only for a token object bound to a file, while session objects and file-less
    // copies may change freely.
    return code == SAFE_OBJ_ATTR_SET && m_bToken && m_wObjectFID && !_MatchAttribute(attribute);
}

CK_RV CCerificateX509::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_VALUE:
            // An object without a certificate reads back an empty value rather than an error.
            return m_value ? ReadBackBytes(attribute, *m_value)
                           : ReadBackAttribute(attribute, nullptr, 0);
        case CKA_ISSUER:
            return ReadBackBytes(attribute, m_issuer);
        case CKA_SERIAL_NUMBER:
            return ReadBackBytes(attribute, m_serial);
        case CKA_SUBJECT:
            return ReadBackBytes(attribute, m_subject);
        case CKA_ID:
            return ReadBackBytes(attribute, m_id);
        default:
            return CObjCert::_GetAttribute(attribute);
    }
}

bool CCerificateX509::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_VALUE:
            // An object without a value matches no CKA_VALUE template, not even an empty one.
            return m_value && TemplateEquals(attribute, m_value->data(), m_value->size());
        case CKA_ISSUER:
            return TemplateEquals(attribute, m_issuer.data(), m_issuer.size());
        case CKA_SERIAL_NUMBER:
            return TemplateEquals(attribute, m_serial.data(), m_serial.size());
        case CKA_SUBJECT:
            return TemplateEquals(attribute, m_subject.data(), m_subject.size());
        case CKA_ID:
            return TemplateEquals(attribute, m_id.data(), m_id.size());
        default:
            return CObjCert::_MatchAttribute(attribute);
    }
}
