// The task store connection of the calling thread.
#pragma once

#include <QSqlDatabase>

// The calling thread's own connection (a Qt connection belongs to one
// thread): opened through OpenDb and checked for the store's number on first
// use, then reused. Removed when the thread ends. Throws TZrMessage when the
// database cannot be opened or holds a store of another number.
QSqlDatabase ZrTaskStoreConnection();

// After a failed statement: closes the thread's connection when the server no
// longer answers on it, so that the next use opens it afresh.
void ZrTaskStoreConnectionFailed();
