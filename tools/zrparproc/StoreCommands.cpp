/*
 * Collects pointers to each of the task store's static command lists, in the order given here.
 */
#include "StoreCommands.h"

std::vector<const std::vector<TZrCommand>*> ZrStoreCommandGroups()
{
    return {&ZrDbStoreCommands(),  &ZrPostCommands(),   &ZrFollowCommands(), &ZrControlCommands(), &ZrQueueCommands(),
            &ZrComputerCommands(), &ZrSystemCommands(), &ZrAuditCommands(),  &ZrUserCommands()};
}
