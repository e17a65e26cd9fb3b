#include "StoreCommands.h"

std::vector<const std::vector<TZrCommand>*> ZrStoreCommandGroups()
{
    return {&ZrDbStoreCommands(),  &ZrPostCommands(),   &ZrFollowCommands(), &ZrControlCommands(),
            &ZrComputerCommands(), &ZrSystemCommands(), &ZrAuditCommands(),  &ZrUserCommands()};
}
