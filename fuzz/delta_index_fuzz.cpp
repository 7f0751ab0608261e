// libs: delta
// The chunk index reader on arbitrary bytes. An index it accepts is exactly what the writer would
// write for the same content, its chunks add up to the file, and each is within the format's sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "delta/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto index = launcher::delta::read_index(bytes);
  if (!index) {
    if (index.error().empty()) std::abort();  // every refusal says why
    return 0;
  }
  if (launcher::delta::write_index(*index) != bytes) std::abort();
  if (size > launcher::delta::max_index_size(index->file_size)) std::abort();
  uint64_t total = 0;
  for (const auto& c : index->chunks) {
    if (c.length == 0 || c.length > launcher::delta::MAX_CHUNK || c.pack >= index->packs.size()) std::abort();
    if (c.stored_length > launcher::delta::max_stored_length()) std::abort();
    total += c.length;
  }
  if (total != index->file_size) std::abort();
  return 0;
}
