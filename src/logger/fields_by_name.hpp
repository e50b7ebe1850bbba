#pragma once
// An entry's fields in name order, as both line layouts write them.

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "logger/logger.hpp"

namespace vpnombrix::logger {

// Calls visit(field) for each field that keep(field) accepts, in name order (fields of the same
// name in the order given). Entries have a few fields, so the order is made on the stack.
template <typename Keep, typename Visit>
void ForEachFieldByName(const Fields& fields, Keep keep, Visit visit) {
  constexpr std::size_t kOnStack = 8;
  std::array<const Field*, kOnStack> small{};
  std::vector<const Field*> large;
  if (fields.size() > kOnStack) large.resize(fields.size());
  const std::span<const Field*> room =
      large.empty() ? std::span<const Field*>(small) : std::span<const Field*>(large);
  std::size_t count = 0;
  for (const Field& field : fields) {
    if (keep(field)) room[count++] = &field;
  }
  const std::span<const Field*> sorted = room.first(count);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  for (const Field* field : sorted) visit(*field);
}

}  // namespace vpnombrix::logger
