// windows.h names its GetMessage function through a macro (GetMessageW). A file that sees that
// macro before the error family must still get a member called GetMessage, and the macro must be
// back in force after the family's header for the code that uses Windows' own function.
#define GetMessage GetMessageW

#include <gtest/gtest.h>

#include <string_view>

#include "errortypes/errortypes.hpp"

#define VPNOMBRIX_TEXT_OF(x) #x
#define VPNOMBRIX_EXPANDED(x) VPNOMBRIX_TEXT_OF(x)
static_assert(std::string_view(VPNOMBRIX_EXPANDED(GetMessage)) == "GetMessageW",
              "the header must leave the caller's macro as it found it");
#undef GetMessage

namespace vpnombrix::errortypes {
namespace {

TEST(ErrorFamilyUnderWindowsMacros, KeepsItsGetMessageMember) {
  WriteError error("logger: Failed to open log file");
  EXPECT_EQ(error.GetMessage(), "logger: Failed to open log file");
}

}  // namespace
}  // namespace vpnombrix::errortypes
