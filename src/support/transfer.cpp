/*
 * Runs blocking libcurl requests. perform makes one easy handle with the shared options
 * (time-outs, no signals, an error buffer, and a progress callback that polls the abort flag). It
 * then lets the caller's setup add the request's own options, runs the transfer, and turns the
 * outcome into a TransferResult. httpGet collects the body through receiveChunk up to maxHttpBody;
 * smtpSend builds an smtp URL and feeds the finished message through sendChunk. Each buffer or
 * list a setup gives to curl is a local of the calling function, so it outlives curl_easy_perform.
 */
#include "support/transfer.h"

#include <QUrl>
#include <cstring>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora::support {

namespace {

void initialiseCurl() {
    static std::once_flag once;
    // curl_global_init must run once before any handle is made, and requests may start on several
    // worker threads. call_once lets the first caller run it while the others wait.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The deleters free the handle and the header or recipient lists on every return path.
struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

struct Download {
    QByteArray body;
    bool tooLarge = false;
};

size_t receiveChunk(char* data, size_t size, size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const size_t bytes = size * count;
    // The check comes before the append, so the body never passes maxHttpBody. For example, with
    // 1,048,000 bytes held, a chunk of 1,000 bytes would make 1,049,000 > 1,048,576 and is refused
    // whole.
    if (download->body.size() + static_cast<qsizetype>(bytes) > maxHttpBody) {
        download->tooLarge = true;
        return 0; // ends the transfer as a write error
    }
    download->body.append(data, static_cast<qsizetype>(bytes));
    return bytes;
}

struct Upload {
    // Holds a reference, so the message must outlive the transfer; smtpSend's job does.
    const QByteArray& bytes;
    qsizetype sent = 0;
};

size_t sendChunk(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const size_t room = size * count;
    const size_t left = static_cast<size_t>(upload->bytes.size() - upload->sent);
    // Copies no more than curl's buffer takes. Once everything is sent, the result is 0, which
    // tells curl the upload is complete.
    const size_t n = std::min(room, left);
    std::memcpy(buffer, upload->bytes.constData() + upload->sent, n);
    upload->sent += static_cast<qsizetype>(n);
    return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abort = static_cast<const std::atomic<bool>*>(user);
    // A nonzero return makes curl end the transfer as aborted. A null flag never aborts, which
    // lets callers pass no flag.
    return abort && abort->load() ? 1 : 0;
}

TransferResult failed(const QString& error) {
    TransferResult result;
    result.error = error;
    return result;
}

// One request: the options every request shares (limits, no signals, the abort
// check), then the request's own from setup, then the transfer.
TransferResult perform(const TransferLimits& limits, const std::atomic<bool>* abort,
                       const std::function<void(CURL*)>& setup) {
    initialiseCurl();
    const Easy curl(curl_easy_init());
    if (!curl)
        return failed(QStringLiteral("The network library could not be started."));
    CURL* c = curl.get();
    // curl writes its detailed message here; the buffer lives until the result is built, after
    // curl_easy_perform returns.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Without this, libcurl may use signals for name-resolution time-outs, which do not mix with
    // the worker threads these requests run on.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalMs));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    // The progress callback, and so the abort check, is called only when NOPROGRESS is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    // curl takes a plain void pointer; progress only reads the flag.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
    setup(c);
    const CURLcode code = curl_easy_perform(c);
    TransferResult result;
    // Read even after a failure, so an HTTP 404 under FAILONERROR still reports 404. The status
    // stays 0 when no reply arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    result.ok = code == CURLE_OK;
    if (!result.ok)
        result.error = QString::fromLocal8Bit(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    return result;
}

} // namespace

TransferResult httpGet(const QString& url, const TransferLimits& limits, const std::atomic<bool>* abort) {
    if (url.isEmpty())
        return failed(QStringLiteral("No address of the support server is known."));
    const QByteArray address = url.toUtf8();
    Download download;
    // The header list must live until perform returns; List frees it afterwards.
    const List headers(curl_slist_append(nullptr, "Accept: text/html, */*"));
    TransferResult result = perform(limits, abort, [&](CURL* c) {
        curl_easy_setopt(c, CURLOPT_URL, address.constData());
        // Only http and https are allowed, whatever scheme the address names.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        // With this, a status of 400 or above makes curl_easy_perform fail instead of returning
        // the error page as a body.
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receiveChunk);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);
    });
    // When the size limit stopped the transfer, this message replaces curl's generic write error.
    if (download.tooLarge)
        result.error = QStringLiteral("The answer is larger than %1 bytes.").arg(maxHttpBody);
    // The body is handed over only on success, so a failed or aborted GET returns an empty body.
    if (result.ok)
        result.body = std::move(download.body);
    return result;
}

TransferResult smtpSend(const SmtpJob& job, const TransferLimits& limits, const std::atomic<bool>* abort) {
    if (job.host.isEmpty() || job.to.isEmpty())
        return failed(QStringLiteral("No mail server or support address is known."));
    // The host as the mail settings name it, with the standard port unless they give one.
    QUrl url;
    url.setScheme(QStringLiteral("smtp"));
    // Only a number after the last colon counts as a port. "smtp.host:587" gives host "smtp.host"
    // and port 587; a non-numeric tail leaves the whole text as the host.
    const qsizetype colon = job.host.lastIndexOf(u':');
    bool hasPort = false;
    const int port = colon > 0 ? job.host.mid(colon + 1).toInt(&hasPort) : 0;
    url.setHost(hasPort ? job.host.left(colon) : job.host);
    url.setPort(hasPort ? port : 25);
    if (!url.isValid() || url.host().isEmpty())
        return failed(QStringLiteral("The mail server \"%1\" is not a host name.").arg(job.host));
    const QByteArray address = url.toString(QUrl::FullyEncoded).toUtf8();
    const QByteArray user = job.user.toUtf8();
    const QByteArray password = job.password.toUtf8();
    // The addresses go in angle brackets, the form the MAIL FROM and RCPT TO commands take.
    const QByteArray from = "<" + job.from.toUtf8() + ">";
    const QByteArray to = "<" + job.to.toUtf8() + ">";
    // The file path is handed to the C library in the local 8-bit encoding.
    const QByteArray caFile = job.caFile.toLocal8Bit();
    const List recipients(curl_slist_append(nullptr, to.constData()));
    Upload upload{job.message};
    return perform(limits, abort, [&](CURL* c) {
        curl_easy_setopt(c, CURLOPT_URL, address.constData());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
        // STARTTLS whenever the server offers it; plain SMTP only when it does not.
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        if (!caFile.isEmpty())
            curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
        // No login is attempted when user is empty, and the password is then ignored.
        if (!user.isEmpty()) {
            curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
        }
        curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        // Gives curl the message size up front.
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(job.message.size()));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, sendChunk);
        curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    });
}

} // namespace velmora::support
