// The files of the page, built into the program (EmbedAssets.cmake).
#pragma once

#include <cstddef>
#include <string>

struct TZrMonitorAsset {
    const char* path; // "/monitor.js"
    const char* contentType;
    const char* data;
    std::size_t size;
};

// The asset served at `path`, or nullptr.
const TZrMonitorAsset* ZrMonitorAsset(const std::string& path);
