// Shared by the fuzz targets: the drivers read files, so each input is
// written to a scratch file first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline bool writeFuzzInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}
