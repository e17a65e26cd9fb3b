// The connect options of a connection OpenDb opens.
#pragma once

class QString;

// `callerOptions` (the QPSQL form: libpq "keyword=value" settings separated
// by ';' or blanks) with the library's bounds added wherever the caller set
// none of its own:
//   - connect_timeout (ZrDbConnectTimeout);
//   - keepalives, keepalives_idle, keepalives_interval, keepalives_count and
//     tcp_user_timeout, so that a peer that is gone is noticed within about
//     ZrDbTimeout seconds;
//   - in "options", "-c statement_timeout" and "-c lock_timeout" of
//     ZrDbTimeout seconds. The caller's "options" (or PGOPTIONS when it gives
//     none, which an explicit value would otherwise hide) come first.
// Settings of the caller keep their values. Applying it to its own result
// changes nothing.
QString ZrDbConnectOptions(const QString& callerOptions);
