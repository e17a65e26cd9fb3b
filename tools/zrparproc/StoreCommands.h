// The command groups of the task store, each in a file of its own.
#pragma once

#include "Command.h"

const std::vector<TZrCommand>& ZrDbStoreCommands();  // db init, db upgrade
const std::vector<TZrCommand>& ZrPostCommands();     // post
const std::vector<TZrCommand>& ZrFollowCommands();   // status, log
const std::vector<TZrCommand>& ZrControlCommands();  // cancel, rm
const std::vector<TZrCommand>& ZrQueueCommands();    // hold, release, requeue, priority
const std::vector<TZrCommand>& ZrComputerCommands(); // computers, computers disable|enable
const std::vector<TZrCommand>& ZrSystemCommands();   // system show, system set
const std::vector<TZrCommand>& ZrAuditCommands();    // audit
const std::vector<TZrCommand>& ZrUserCommands();     // users add, users list, users rm
