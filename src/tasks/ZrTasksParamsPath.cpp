// The tasks directory.
#include "ZrParProcTaskFiles.h"

#include "module/ZrModuleConstants.h"

#include <ZrConfig.h>
#include <ZrPath.h>

#include <stdexcept>

std::string ZrGetTasksParamsPath()
{
    if (!pZrConfigData)
        throw std::runtime_error("@ZrConfigData is not initialized");
    if (!pZrConfigData->getLoaded())
        pZrConfigData->Load();

    // The data directory ends with a separator, so the two parts join as they are.
    const std::string dir = ZrGetConfigString(ZrCfgDataDir, true) + PARAM_FILE_PATH;
    // A failure to create it shows when a task file in it is opened.
    if (!ZrDirExists(TZrPath(dir)))
        ZrCreateDirectory(TZrPath(dir));
    return dir;
}

void ZrTasksParamsPathCreate(bool recreate)
{
    const std::string dir = ZrGetTasksParamsPath();
    if (!ZrDirExists(TZrPath(dir))) {
        ZrCreateDirectory(TZrPath(dir));
    } else if (recreate) {
        ZrTasksParamsPathRemove();
        ZrCreateDirectory(TZrPath(dir));
    }
}

void ZrTasksParamsPathRemove()
{
    ZrRemoveDirectoryEx(TZrPath(ZrGetTasksParamsPath()), true, true, nullptr);
}
