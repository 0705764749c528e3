// Shared by the fuzz targets: the drivers read files, so each input is
// written to a scratch file first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

inline bool writeFuzzInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

// Whether the first bytes of an input (a file's header) hold `text`.
inline bool headHolds(const uint8_t* data, size_t size, std::string_view text, size_t head = 4096) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size < head ? size : head);
  return bytes.find(text) != std::string_view::npos;
}

// libFuzzer keeps no input for which its target returns this: the targets of
// one parser split the inputs between them by encoding.
constexpr int notForThisTarget = -1;
