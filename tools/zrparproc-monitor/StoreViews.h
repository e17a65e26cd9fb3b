// What the API shows of the task store, each view as one JSON answer. They
// run on the database thread; a database that cannot be reached gives 503
// with the error "database_unavailable".
//
// The monitor has one login for every viewer, so it shows only what is
// public: it reads the task store's public views (zrpp.task_list,
// zrpp.task_dependencies, zrpp.attempt_list, zrpp.computer_list, zrpp.leader,
// zrpp.settings), never the tables. No parameters, Exe, ExeParams, details, block
// description, profile, multithreading or output reach an answer.
#pragma once

#include "ViewCache.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TZrMonitorDb;

// The most tasks or groups one answer holds.
constexpr int kZrMaxPageSize = 200;
constexpr int kZrDefaultPageSize = 50;

struct TZrPage {
    long long number = 1; // from 1
    int size = kZrDefaultPageSize;
};

// One page of tasks by ID, filtered by group and states, with the count of
// each state (within the group filter) and the number of matching tasks.
TZrApiAnswer ZrTasksView(TZrMonitorDb& db, const std::optional<std::uint64_t>& group,
                         const std::vector<std::string>& states, const TZrPage& page);

// The most attempts, parents and children one task's answer holds.
constexpr int kZrTaskMaxListed = 100;

// One task's public columns with its attempts (the newest first), parents
// and children, each list bounded by kZrTaskMaxListed with the count of all
// (404 when it is not in the store); its owner is the login that posted it.
TZrApiAnswer ZrTaskView(TZrMonitorDb& db, unsigned int id);

// One page of groups, the newest first, with their counts by state.
TZrApiAnswer ZrGroupsView(TZrMonitorDb& db, const TZrPage& page);

// One page of a group's tasks, each with its parents and their states.
TZrApiAnswer ZrGroupView(TZrMonitorDb& db, std::uint64_t group, const TZrPage& page);
