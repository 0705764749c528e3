// Checks of a NetCDF file's bytes made before libnetcdf sees them: libnetcdf
// trusts the names and counts of a classic header (a long name overflows the
// caller's buffer, a huge count allocates gigabytes), and HDF5 crashes on some
// damaged files. Plain functions over the bytes, free of the library's core,
// so that they can be fuzzed and tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::ugrid::layout {

// The longest name libnetcdf hands out (NC_MAX_NAME).
constexpr std::size_t longestName = 256;

struct ClassicHeader {
  int version = 0;               // 1, 2 or 5
  std::uint64_t dataBytes = 0;   // the file size its variables need
  std::uint64_t headerBytes = 0; // where the header ends
};

// Walks a classic header (CDF-1, 2, 5): tags, counts, names (at most
// longestName bytes), attribute values and variable types, each within the
// bytes. Returns the reason the header is refused, or nullopt and `header`.
std::optional<std::string> walkClassic(std::string_view bytes, ClassicHeader& header);

// Where the HDF5 superblock starts (0, 512, 1024, ...), or nullopt.
std::optional<std::size_t> hdf5Superblock(std::string_view bytes);

// Checks an HDF5 file's superblock: its version, the sizes of addresses and
// lengths, the end-of-file address against the file's size and the root
// group's object header within the file. Returns the reason it is refused.
std::optional<std::string> checkHdf5(std::string_view bytes);

// Where an HDF5 file ends by its superblock (the end-of-file address), or
// nullopt for a superblock checkHdf5 refuses.
std::optional<std::uint64_t> hdf5End(std::string_view bytes);

} // namespace kivo::ugrid::layout
