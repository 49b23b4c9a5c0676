/*
 * Picks the log level for a failed registration step from its status.
 */
#include "monitor/RegistrationAnswers.h"

#include "platform/Log.h"

int RegistrationFailureLogLevel(QXR status) {
    switch (status) {
        case QXR_CONTAINER_NOT_EXISTS:
        case QXR_CERT_NOT_EXISTS:
            return LOG_INF;
        default:
            return LOG_ERR;
    }
}
