/*
 * Formats a task ID as its parameter file name in uppercase hexadecimal.
 */
#include "ZrTaskParamFileName.h"

#include <ZrStrUtils.h>

std::string ZrTaskParamFileName(unsigned int id)
{
    return Zeralith::ssprintf("0x%llX.xml", static_cast<unsigned long long>(id));
}
