// Where the support services live: the support web server that publishes the
// trouble-report mail settings and the current version, the download page,
// and how long a network request may take. Read from the administrator's
// /etc/velmora/support.ini where there is one (it survives an upgrade), or else
// from "support.ini" in the program folder, so that packagers and tests may
// point them elsewhere.
#pragma once

#include <QString>

namespace velmora::support {

// Limits of one network request: the connection must stand within connectMs,
// and the whole request must end within totalMs; after that it fails.
struct TransferLimits {
    int connectMs = 10'000;
    int totalMs = 30'000;
};

struct SupportServer {
    // Base address of the web server, without a trailing "/"; empty when unknown.
    QString server;
    // The page downloadNew opens; empty when unknown.
    QString downloadPage;
    TransferLimits http{10'000, 20'000};
    // A mail may take a minute, as the mail client always allowed.
    TransferLimits mail{10'000, 60'000};

    QString mailSettingsUrl() const;
    QString versionUrl() const;
};

// Reads "support.ini" ([support] server, download, connectTimeout, httpTimeout,
// mailTimeout; time-outs in seconds) in the program folder. A missing file or
// key keeps the default of that value; addresses must be http or https.
inline constexpr const char* systemSupportFile = "/etc/velmora/support.ini";
SupportServer readSupportServer(const QString& programFolder,
                                const QString& systemFile = QString::fromLatin1(systemSupportFile));

} // namespace velmora::support
