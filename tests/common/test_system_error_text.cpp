#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "system_error_text.h"
#include "text_utils.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarvik {
namespace {

TEST(SystemErrorText, IsUtf8WithoutTheSystemsLineBreak) {
#ifdef _WIN32
  const int refused = WSAECONNREFUSED;
  const std::string english = system_error_text(refused, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  EXPECT_NE(english.find("refused"), std::string::npos) << english;
  // A language whose message has accents: what the ANSI route turned into "refus\xE9e".
  const std::string french = system_error_text(refused, MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH));
  EXPECT_TRUE(text::is_valid_utf8(french)) << french;
  if (french == english) GTEST_SKIP() << "this system has no French messages";
  EXPECT_NE(french.find("\xC3\xA9"), std::string::npos) << "é as UTF-8: " << french;
  EXPECT_EQ(error_text(std::error_code(refused, std::system_category())), system_error_text(refused));
  EXPECT_EQ(system_error_text(0x7FFFFFF0), "system error 2147483632");
  for (const std::string& t : {english, french}) {
    ASSERT_FALSE(t.empty());
    EXPECT_NE(t.back(), '\n');
    EXPECT_NE(t.back(), '.');
  }
#else
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied");
#endif
}

}  // namespace
}  // namespace tarvik
