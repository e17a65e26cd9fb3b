// The task store's numbered migrations, embedded at build time from
// src/taskdb/migrations/.
#pragma once

#include <cstddef>

struct TZrMigration {
    int number;       // 1, 2, ... in order; the store's version after it ran
    const char* file; // the file it came from
    const char* sql;  // several statements; the last records `number`
};

extern const TZrMigration kZrMigrations[];
extern const std::size_t kZrMigrationCount;
