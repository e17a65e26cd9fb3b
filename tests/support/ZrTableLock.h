// Another session that holds a table, for tests of waits that must end.
#pragma once

#include <QString>

#include <string>

struct TZrDbAccount {
    QString host;
    int port;
    QString database;
    QString user;
    QString password;
};

// Opens its own connection and takes an ACCESS EXCLUSIVE lock on `table` in
// a transaction, held until the object dies. The server ends that session
// after 8 s idle in the transaction whatever happens, so a test whose wait
// does not end cannot hang on it. Held() is false (and Problem() says why)
// when the lock could not be taken.
class TZrTableLock {
public:
    TZrTableLock(const TZrDbAccount& account, const QString& table);
    ~TZrTableLock();
    TZrTableLock(const TZrTableLock&) = delete;
    TZrTableLock& operator=(const TZrTableLock&) = delete;

    bool Held() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }

private:
    QString name_;
    std::string problem_;
};
