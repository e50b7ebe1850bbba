/*
 * Packs the given members into a ZIP archive held wholly in memory and returns its bytes, throwing
 * std::runtime_error when a checked libzip step fails.
 */
#include "zip_builder.hpp"

#include <zip.h>

#include <stdexcept>

namespace vpnombrix::testing {

std::string BuildZip(const std::vector<ZipMember>& members) {
  // libzip writes nothing for an archive without members; other writers leave the bare end
  // record.
  if (members.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) throw std::runtime_error("zip: no buffer");
  // zip_close drops the archive's reference to the buffer; this extra one keeps it alive to be
  // read back below.
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip: cannot create");
  for (const auto& m : members) {
    // The final 0 leaves ownership with the caller: libzip reads the content only in zip_close, so
    // members must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(archive, m.content.data(), m.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, m.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip: cannot add " + m.name);
    if (m.stored)
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip: cannot write");
  std::string bytes;
  zip_stat_t stat;
  if (zip_source_stat(out, &stat) != 0 || zip_source_open(out) != 0)
    throw std::runtime_error("zip: cannot read back");
  // Taken after zip_close, so the size is that of the finished archive.
  bytes.resize(stat.size);
  zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  if (n != static_cast<zip_int64_t>(bytes.size())) throw std::runtime_error("zip: short read");
  return bytes;
}

}  // namespace vpnombrix::testing
