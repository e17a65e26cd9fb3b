#include "ZrParProcTask.h"

#include "module/ZrModule_Initializer.h"

// Looked up on every construction so that a default name follows the resource
// texts of the moment.
TZrTaskSerialize::TZrTaskSerialize() : Name(ZrResString("global.DefaultTaskName")) {}
