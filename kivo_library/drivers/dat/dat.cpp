// SMS DAT datasets, ASCII and binary: loading scans the headers, times and
// file offsets of every time step and leaves the values in the file until a
// dataset is read (dat_reader.cpp); writing produces ASCII DAT, one group per
// file (dat_writer.cpp).
#include "dat_format.hpp"

#include "../../core/driver.hpp"
#include "../../core/file_io.hpp"
#include "../../core/text.hpp"

#include <memory>
#include <string>

namespace {

using kivo::text::Cursor;
using namespace kivo::dat;

class DatDriver final : public kivo::Driver {
public:
  const char* name() const override { return "DAT"; }
  const char* longName() const override { return "SMS DAT dataset"; }
  const char* filters() const override { return "*.dat"; }
  const char* writeDatasetsSuffix() const override { return "dat"; }
  bool canWriteDatasets(KIVO_DataLocation location) const override {
    return location == DataOnVertices || location == DataOnFaces;
  }

  // ASCII files start with the DATASET card, binary ones with version 3000.
  bool canReadDatasets(const FileHead& head) const override {
    bool bigEndian = false;
    if (binaryVersionAt(head.bytes, bigEndian)) return true;
    Cursor cursor(kivo::text::skipByteOrderMark(head.bytes));
    while (!cursor.atEnd()) {
      std::string_view card = cursor.token();
      if (!card.empty()) return kivo::text::equalsIgnoringCase(card, "DATASET");
      cursor.nextLine();
    }
    return false;
  }

  void loadDatasets(KIVO_Mesh& mesh, const std::string& path) override {
    bool bigEndian = false;
    auto source = std::make_shared<const kivo::PositionalFile>(path);
    if (binaryVersionAt(kivo::readHead(path, 4), bigEndian)) {
      scanBinary(mesh, source);
    } else {
      // A file shortened while it is scanned is refused, not a crash.
      kivo::MappedFile file(path);
      file.read([&](std::string_view bytes) { scanAscii(mesh, source, bytes); });
    }
    // What was scanned is what the steps will be read from.
    source->requireUnchanged();
  }

  void writeDatasetGroup(KIVO_DatasetGroup& group) override { writeGroup(group); }
};

} // namespace

// Listed in the registry (registry.cpp).
namespace kivo {
std::unique_ptr<Driver> makeDatDriver() { return std::make_unique<DatDriver>(); }
} // namespace kivo
