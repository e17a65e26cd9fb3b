// What the API shows of the computers: the list, and one computer's page
// with its tasks and how its latest runs ended. Like every view they run on
// the database thread and read only the task store's public views.
#pragma once

#include "ViewCache.h"

#include <string>

class TZrMonitorDb;

// The most running tasks, and of recent ends, one computer's answer holds.
constexpr int kZrComputerMaxRunning = 100;
constexpr int kZrComputerRecentEnds = 50;

// Computers with the columns of the computer record, their heartbeat and
// whether they are connected or lost; the server leader.
TZrApiAnswer ZrComputersView(TZrMonitorDb& db);

// One computer by its name (any text): its columns as in the list, its drain
// and whether it leads the servers, the tasks starting or running on it (at
// most kZrComputerMaxRunning, with the count of all) and its newest ended
// attempts (at most kZrComputerRecentEnds, newest first). 404 when no
// computer has that name.
TZrApiAnswer ZrComputerView(TZrMonitorDb& db, const std::string& name);
