#include "ZrParProcTaskSetupImpl.h"

#include "module/ZrModule_Initializer.h"

#include <ZrConfig.h>
#include <ZrMessage.h>
#include <ZrXIniTree.h>

#include <stdexcept>

TZrParProcTaskSetupImpl::TZrParProcTaskSetupImpl() = default;

TZrParProcTaskSetupImpl::~TZrParProcTaskSetupImpl() = default;

void TZrParProcTaskSetupImpl::SetPriority(int priority)
{
    Priority = priority;
}

void TZrParProcTaskSetupImpl::SetName(const std::string& name, const std::string& details)
{
    Name = name;
    Details = details;
}

void TZrParProcTaskSetupImpl::SetBlockDescription(const std::string& description)
{
    BlockDescription = description;
}

void TZrParProcTaskSetupImpl::SetExe(const std::string& exe)
{
    Exe = exe;
}

void TZrParProcTaskSetupImpl::SetExeParams(const std::string& exeParams)
{
    ExeParams = exeParams;
}

void TZrParProcTaskSetupImpl::SetParams(const TZrXIniTree* params)
{
    // The copy is complete before the old tree is let go, so a throwing copy
    // leaves the description as it was.
    Params = params->CreateCopy();
}

void TZrParProcTaskSetupImpl::SetGroupID(unsigned long groupId)
{
    GroupID = groupId;
}

void TZrParProcTaskSetupImpl::SetTaskDependence(unsigned long id)
{
    TaskDependence.insert(id);
}

void TZrParProcTaskSetupImpl::SetMultithreading(TMTType mode)
{
    Multithreading = mode;
}

void TZrParProcTaskSetupImpl::Post()
{
    PostExImplement(false);
}

void TZrParProcTaskSetupImpl::PostEx()
{
    PostExImplement(true);
}

void TZrParProcTaskSetupImpl::PostExImplement(bool)
{
    if (!pZrConfigData)
        throw std::runtime_error("@ZrConfigData is not initialized");
    // Loading is the host's business: an unloaded configuration has no profile
    // to give yet.
    if (pZrConfigData->getLoaded() && Profile.empty())
        Profile = pZrConfigData->getCurProfileName();

    // No task server is attached, so creating the task cannot succeed.
    TZrMessage message(ZrResString("global.ErrTaskCreate_name"));
    message << Name;
    throw message;
}

bool TZrParProcTaskSetupImpl::PostToWindow(bool, unsigned int*)
{
    return false;
}
