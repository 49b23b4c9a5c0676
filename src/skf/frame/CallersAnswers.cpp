#include "skf/frame/CallersAnswers.h"

#include "platform/Log.h"
#include "skf/SKF.h"

// The caller's answers: a wrong or locked PIN, a container the application does not hold, a
// certificate the container does not hold, a handle that names no object (never handed out,
// or closed, also with its application or device).
int SKFFailureLogLevel(QXR status) {
    switch (status) {
        case QXR_PIN_INCORRECT:
        case QXR_PIN_LOCKED:
        case QXR_CONTAINER_NOT_EXISTS:
        case QXR_CERT_NOT_EXISTS:
        case SAR_INVALIDHANDLEERR:
            return LOG_INF;
        default:
            return LOG_ERR;
    }
}
