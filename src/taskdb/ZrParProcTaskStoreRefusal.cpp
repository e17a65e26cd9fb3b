#include "ZrParProcTaskStoreRefusal.h"

TZrParProcTaskStoreRefusal::TZrParProcTaskStoreRefusal(const TZrMessage& message) : TZrMessage(message) {}

// Out of line, so that the class's type information lives in the library.
TZrParProcTaskStoreRefusal::~TZrParProcTaskStoreRefusal() = default;
