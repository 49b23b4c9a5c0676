/*
 * Maps the status code of a failed read to a log level, setting a vanished item apart from other
 * failures.
 */
#include "platform/ReadFailureLogLevel.h"

#include "platform/Log.h"

int ReadFailureLogLevel(QXR status) {
    switch (status) {
        case QXR_FILE_NOT_EXIST:
        case QXR_SW_FILE_NOT_FOUND:
        case QXR_CONTAINER_NOT_EXISTS:
        case QXR_CERT_NOT_EXISTS:
            return LOG_INF;
        default:
            return LOG_ERR;
    }
}
