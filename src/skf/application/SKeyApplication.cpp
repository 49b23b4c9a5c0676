/*
 * Ties an application handle's login to the process-wide CProcessUserLogins record. Every login
 * change passes through _SetLoginType, which records a user login under the application's serial,
 * DF and identity. This lets CheckProcessUserLogin answer for all of the process's handles of that
 * application. Closing or destroying a handle hands its login to the application's other open
 * handles before the handle stops naming an application.
 */
#include "skf/application/SKeyApplication.h"

#include "skf/application/ProcessUserLogins.h"
#include "skf/frame/SKFLibrary.h"
#include "skf/frame/SKFLog.h"

namespace {

// GM/T 0016 access rights.
constexpr std::uint32_t kRightsNever = 0x00;
// Rights values are bit sets: 0x11 admits either login, 0x10 only the user's, and 0xFF anyone,
// even with no login.
constexpr std::uint32_t kRightsAdmin = 0x01;
constexpr std::uint32_t kRightsUser = 0x10;
constexpr std::uint32_t kRightsAnyone = 0xFF;

constexpr std::uint32_t kSerialSize = 33;

}  // namespace

CSKeyApplication::CSKeyApplication(CSKeyDevice* device, const char* name, std::uint16_t appID,
                                   std::uint32_t createFileRights, bool bPKCS11App,
                                   std::optional<std::uint64_t> identity)
    : CSKeyObject(SKOBJECT_APPLICATION),
      m_pSKDevice(device),
      m_strAppName(name ? name : ""),
      m_wAppID(appID),
      m_dwCreateFileRights(createFileRights),
      m_bPKCS11App(bPKCS11App),
      m_identity(identity) {
    // Without an identity, the handle joins the record later, once the identity is taken.
    if (m_identity) _JoinProcessLogins();
}

CSKeyApplication::~CSKeyApplication() {
    CProcessUserLogins::GetInstance().Close(this);
    if (CSKeyDevice* device = GetSKDevice())
        if (IDevice* card = device->GetIDevice()) card->LetGoOfCardStateKeeper(this);
}

ULONG CSKeyApplication::Close() {
    // This must come before the DF is cleared and the login dropped. At this point Close still
    // finds the handle's login and leaves it to the other handles. Run later, _DropLogin's Forget
    // would already have erased the login.
    CProcessUserLogins::GetInstance().Close(this);
    m_wAppID = kClosedAppID;
    _DropLogin();
    return SAR_OK;
}

void CSKeyApplication::_DropLogin() {
    _SetLoginType(SKF_LOGIN_NONE);
    m_keptPIN.Forget();
}

void CSKeyApplication::_SetLoginType(SKFLoginType type) {
    m_nLoginType = type;
    LoggedInApp app;
    // An admin login, or a handle that is closed or has no identity, clears this handle's entry
    // instead.
    if (type == SKF_LOGIN_USER && _LoggedInApp(&app))
        CProcessUserLogins::GetInstance().Record(this, app);
    else
        CProcessUserLogins::GetInstance().Forget(this);
}

void CSKeyApplication::_JoinProcessLogins() {
    LoggedInApp app;
    if (_LoggedInApp(&app)) CProcessUserLogins::GetInstance().Open(this, app);
}

bool CSKeyApplication::_LoggedInApp(LoggedInApp* app) const {
    AppFileCacheKey key;
    if (!IsOpen() || !m_identity || GetFileCacheKey(&key) != QXR_OK) return false;
    *app = LoggedInApp{std::string(key.serial, key.length), m_wAppID, *m_identity};
    return true;
}

ULONG CSKeyApplication::CheckProcessUserLogin() const {
    LoggedInApp app;
    // This handle's own login type is not consulted; only the process record decides.
    if (_LoggedInApp(&app) && CProcessUserLogins::GetInstance().IsLoggedIn(app)) return SAR_OK;
    SKF_LOG(LOG_WRN, "The user is not login in this process! Application name : %s", GetAppName());
    return SAR_USER_NOT_LOGGED_IN;
}

ULONG CSKeyApplication::CheckOperationRights(std::uint32_t rights) const {
    if (!IsOpen()) {
        SKF_LOG(LOG_ERR, "CSKeyApplication is not open.");
        return SAR_APPLICATION_NOT_EXISTS;
    }
    if (rights == kRightsNever) return QXR_FILE_ACCESS_DENIED;
    if (rights == kRightsAnyone) return SAR_OK;
    switch (m_nLoginType) {
        case SKF_LOGIN_ADMIN:
            if (rights & kRightsAdmin) return SAR_OK;
            SKF_LOG(LOG_WRN, "PINType is not expected(ADMIN).");
            return SAR_USER_NOT_LOGGED_IN;
        case SKF_LOGIN_USER:
            if (rights & kRightsUser) return SAR_OK;
            SKF_LOG(LOG_WRN, "PINType is not expected(USER).");
            return SAR_USER_NOT_LOGGED_IN;
        default:
            SKF_LOG(LOG_WRN, "Not Login Application, Application name : %s", GetAppName());
            return SAR_USER_NOT_LOGGED_IN;
    }
}

void CSKeyApplication::SetObjectChangeEvent() const {
    if (!m_bPKCS11App) return;
    char serial[kSerialSize + 1] = {};
    std::uint32_t length = kSerialSize;
    // A serial of up to 33 characters fits and stays terminated by the zeroed last byte.
    if (GetSKDevice()->GetDeviceSerialNumberAndLength(serial, &length) != QXR_OK) return;
    if (ITokenMgr* tokenMgr = SKFTokenMgr()) tokenMgr->SetObjectChangeEvent(serial, 0);
}
