#include "ToolApp.h"

TZrToolApp::TZrToolApp(const std::string& program, const std::vector<std::string>& args)
{
    storage_.push_back(program);
    storage_.insert(storage_.end(), args.begin(), args.end());
    // QCoreApplication keeps referring to argc and argv: both live here.
    for (std::string& arg : storage_)
        argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(storage_.size());
    app_ = std::make_unique<QCoreApplication>(argc_, argv_.data());
}

TZrToolApp::~TZrToolApp() = default;
