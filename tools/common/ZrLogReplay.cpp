/*
 * Writes each held record again through the writer of its kind, keeping its level; any kind other
 * than Error or Warning goes out as info.
 */
#include "ZrLogReplay.h"

void ZrReplayLogRecords(const std::vector<TZrLogRecord>& records)
{
    for (const TZrLogRecord& r : records) {
        if (r.kind == TZrLogKind::Error)
            ZrLogWriteError(r.text, r.level);
        else if (r.kind == TZrLogKind::Warning)
            ZrLogWriteWarning(r.text, r.level);
        else
            ZrLogWriteInfo(r.text, r.level);
    }
}
