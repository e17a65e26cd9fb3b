// A change that the task store refused because the login lacks the right.
#pragma once

#include "ZrParProcS_export.h"

#include <ZrMessage.h>

// Thrown (as the TZrMessage it is) by TZrParProcDbTaskSetup and
// TZrParProcDbTaskControl when the database refuses the login what it asked
// for: a priority above the cap of submitters, another login's task, a kind
// of login that may not do it. The text is the database's own reason, which
// names what was refused and the right that is missing; nothing was changed.
class ZRPARPROCS_EXPORT TZrParProcTaskStoreRefusal : public TZrMessage {
public:
    explicit TZrParProcTaskStoreRefusal(const TZrMessage& message);
    ~TZrParProcTaskStoreRefusal() override;
};
