// The provider's configuration archive, as the client reads it after the download
// (provider::ReadArchive), and the server list it gives, as the client hands it on (JSON).
//
// Input: one byte choosing the limits (the service's own, or small ones that a small input can
// reach), then the archive's bytes.
//
// Properties:
// - an archive over the member-count bound is refused (ArchiveLimitError), never read;
// - what the list holds of the members' contents never exceeds the unpacked-size bound;
// - every location comes from a member whose name gives one: at most one location per member;
// - the list, written as JSON, reads back to the same list.

#include <zip.h>

#include <string>

#include "common.hpp"
#include "provider/archive.hpp"

namespace vpnombrix::fuzz {
namespace {

// The bytes of every configuration text the list holds, cities included, and its locations.
void measure(const std::vector<provider::ZIPEntry>& list, std::uint64_t& bytes,
             std::size_t& places) {
  for (const auto& e : list) {
    bytes += e.Config.TCP.size() + e.Config.UDP.size();
    if (e.Cities.empty()) ++places;
    measure(e.Cities, bytes, places);
  }
}

// Members of the archive as libzip counts them; -1 when it cannot be opened.
std::int64_t memberCount(const std::string& bytes) {
  if (bytes.empty()) return -1;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return -1;
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return -1;
  }
  const std::int64_t count = zip_get_num_entries(archive, 0);
  zip_discard(archive);
  return count;
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  fuzz::QuietLogger();
  fuzz::Input input(data, size);
  const std::uint8_t choice = input.Byte();
  const std::string bytes(input.Rest());
  const provider::ArchiveLimits limits =
      (choice & 1) ? provider::ArchiveLimits{}
                   : provider::ArchiveLimits{.maxMembers = 4, .maxTotalBytes = 512};

  auto list = provider::ReadArchive(bytes, "127.0.0.1", limits);
  const std::int64_t members = fuzz::memberCount(bytes);
  if (members > static_cast<std::int64_t>(limits.maxMembers)) {
    FUZZ_CHECK(!list && std::dynamic_pointer_cast<const provider::ArchiveLimitError>(list.error()),
               "an archive of " + std::to_string(members) + " members was not refused");
  }
  if (!list) return 0;

  std::uint64_t held = 0;
  std::size_t places = 0;
  fuzz::measure(*list, held, places);
  FUZZ_CHECK(held <= limits.maxTotalBytes, "the list holds " + std::to_string(held) +
                                               " bytes of configurations, over the bound of " +
                                               std::to_string(limits.maxTotalBytes));
  FUZZ_CHECK(members >= 0 && places <= static_cast<std::size_t>(members),
             std::to_string(places) + " locations from " + std::to_string(members) + " members");

  // As the client gets the list: JSON (texts that are not UTF-8 replaced), read back.
  const auto json = provider::ToJson(*list);
  const std::string text = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto again = provider::EntriesFromJson(text);
  FUZZ_CHECK(again.has_value(), "the list's JSON does not decode: " + Shown(text));
  const std::string textAgain = provider::ToJson(*again).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  FUZZ_CHECK(textAgain == text, "the list read back differs: " + Shown(text) + " became " +
                                    Shown(textAgain));
  return 0;
}
