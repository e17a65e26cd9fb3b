#include "ToolApp.h"

TZrToolApp::TZrToolApp(const std::string& program, const std::vector<std::string>& args)
    : argv_(program, args), app_(std::make_unique<QCoreApplication>(argv_.Argc(), argv_.Argv()))
{
}

TZrToolApp::~TZrToolApp() = default;
