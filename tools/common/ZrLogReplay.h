// Log records held back and written later, each at its own kind and level.
#pragma once

#include <ZrLog.h>

#include <vector>

void ZrReplayLogRecords(const std::vector<TZrLogRecord>& records);
