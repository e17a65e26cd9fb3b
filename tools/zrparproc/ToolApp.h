// The QCoreApplication of one command. The library needs one: the connection
// settings file lies beside the application, OpenDb loads the SQL driver, and
// the command line of the configuration is read from the application's
// arguments.
#pragma once

#include <ZrAppArgv.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

class TZrToolApp {
public:
    // The application's arguments are `program` followed by `args`.
    explicit TZrToolApp(const std::string& program, const std::vector<std::string>& args = {});
    ~TZrToolApp();
    TZrToolApp(const TZrToolApp&) = delete;
    TZrToolApp& operator=(const TZrToolApp&) = delete;

    QCoreApplication& App() noexcept { return *app_; }

private:
    TZrAppArgv argv_;
    std::unique_ptr<QCoreApplication> app_;
};
