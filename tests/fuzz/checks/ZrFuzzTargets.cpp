/*
 * Lists the five fuzz targets once, in a fixed order, pairing each input directory name with its
 * check.
 */
#include "ZrFuzzChecks.h"

const std::vector<TZrFuzzTarget>& ZrFuzzTargets()
{
    static const std::vector<TZrFuzzTarget> targets = {
        {"xini_tree", ZrCheckXIniTreeInput},
        {"password_file", ZrCheckPasswordFileInput},
        {"connection_settings", ZrCheckConnectionSettingsInput},
        {"task_id", ZrCheckTaskIdInput},
        {"command_line", ZrCheckCommandLineInput},
    };
    return targets;
}
