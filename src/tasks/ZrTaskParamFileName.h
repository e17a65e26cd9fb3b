// Names of the task parameter files.
#pragma once

#include <string>

// "0x%llX.xml" of the ID: "0x0.xml", "0x1A.xml", "0xFFFFFFFF.xml".
std::string ZrTaskParamFileName(unsigned int id);
