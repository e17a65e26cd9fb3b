/*
 * Builds an argv over owned copies of the name and arguments, taking pointers only once storage_
 * stops growing, then ends it with a null.
 */
#include "ZrAppArgv.h"

TZrAppArgv::TZrAppArgv(const std::string& program, const std::vector<std::string>& args)
{
    storage_.push_back(program);
    storage_.insert(storage_.end(), args.begin(), args.end());
    for (std::string& arg : storage_)
        argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(storage_.size());
}
