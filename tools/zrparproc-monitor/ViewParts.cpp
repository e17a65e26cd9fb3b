/*
 * Turns database columns, given as QVariant, into UTF-8 text or JSON nulls, and wraps each view's
 * builder in ZrViewAnswer. ZrViewAnswer stamps the answer with updated_at and turns a database
 * error into a 503 body. The error's reason goes to ZrViewLogDbError, which writes it only when it
 * differs from the reason logged before.
 */
#include "ViewParts.h"

#include "MonitorDb.h"

#include <ZrTextEscape.h>

#include <QDateTime>

#include <iostream>
#include <mutex>

// The reason is logged when it changes, so that a database that stays down
// does not fill the log.
void ZrViewLogDbError(const std::string& reason)
{
    // These statics are shared by every caller on every thread, and `last` is compared and
    // replaced under the lock. The reasons A, A, B, A therefore log three lines: A, B and A.
    static std::mutex mutex;
    static std::string last;
    std::lock_guard<std::mutex> lock(mutex);
    if (reason == last)
        return;
    last = reason;
    std::cerr << "zrparproc-monitor: the processing database cannot be used: " << ZrEscapeText(reason) << std::endl;
}

std::string ZrViewText(const QVariant& value)
{
    return value.toString().toUtf8().toStdString();
}

TZrJson ZrViewTextOrNull(const QVariant& value)
{
    return value.isNull() ? TZrJson(nullptr) : TZrJson(ZrViewText(value));
}

TZrJson ZrViewIntOrNull(const QVariant& value)
{
    return value.isNull() ? TZrJson(nullptr) : TZrJson(value.toLongLong());
}

TZrApiAnswer ZrViewAnswer(const std::function<TZrApiAnswer(TZrJson&)>& build)
{
    TZrJson json = TZrJson::object();
    // The stamp is set before build runs, so it is in the 503 answer too; build may still
    // overwrite it.
    json["updated_at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    try {
        // Only the status of build's answer is used. The body is always the serialized `json`, so
        // a builder writes its content into `json`.
        const int status = build(json).status;
        return {status, ZrJsonText(json)};
    } catch (const TZrMonitorDbError& e) {
        ZrViewLogDbError(e.what());
        // Whatever build put into `json` before throwing stays in the 503 body beside these two
        // fields.
        json["error"] = "database_unavailable";
        json["message"] = "the processing database cannot be reached";
        return {503, ZrJsonText(json)};
    }
}
