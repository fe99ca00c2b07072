// Network requests of the support services, through libcurl: an HTTP GET and
// the sending of one mail over SMTP. Both block the calling thread until they
// end, within their limits; run them on a worker (see backgroundjobs.h). An
// abort flag set from another thread ends a request early, as a failure.
#pragma once

#include "support/supportserver.h"

#include <QByteArray>
#include <QString>
#include <atomic>

namespace velmora::support {

struct TransferResult {
    bool ok = false;
    long status = 0; // the server's last reply code (HTTP status, SMTP reply)
    QByteArray body; // what an HTTP GET received
    QString error;   // why it failed
};

// A web page larger than this is refused: the support files are a few lines.
inline constexpr qsizetype maxHttpBody = 1024 * 1024;

// GET with Accept "text/html, */*". An HTTP error status (400 and up) fails.
TransferResult httpGet(const QString& url, const TransferLimits& limits,
                       const std::atomic<bool>* abort = nullptr);

struct SmtpJob {
    QString host; // host name, or host:port (port 25 when none is given)
    QString user; // no login when empty
    QString password;
    QString from;       // envelope sender
    QString to;         // the one recipient
    QByteArray message; // the whole mail: headers, empty line, body; CR LF line ends
    // Certificates trusted for STARTTLS besides the system's (a PEM file); empty for
    // the system's alone.
    QString caFile;
};

// Sends the mail: connects, switches to TLS when the server offers STARTTLS
// (plain SMTP only when it does not), logs in, sends, closes.
TransferResult smtpSend(const SmtpJob& job, const TransferLimits& limits,
                        const std::atomic<bool>* abort = nullptr);

} // namespace velmora::support
