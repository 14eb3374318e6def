// The character classes against QtCore's, which the uplink used before: every code point both
// libraries know, and lenient UTF-8 decoding of broken text, give the same route text.
#include <gtest/gtest.h>

#include <QChar>
#include <QList>
#include <QString>
#include <random>
#include <string>
#include <vector>

#include "unicode_text.h"

namespace tarvik::text {
namespace {

TEST(UnicodeTextQt, ClassesMatchQtForEveryCodePointBothKnow) {
  int newer = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Code points assigned in a later Unicode version than Qt's tables know are left out.
    if (QChar::unicodeVersion(c) == QChar::Unicode_Unassigned && QChar::category(c) == QChar::Other_NotAssigned &&
        (is_letter_or_number(c) || is_space(c))) {
      ++newer;
      continue;
    }
    ASSERT_EQ(is_letter_or_number(c), QChar::isLetterOrNumber(c)) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(is_space(c), QChar::isSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_LT(newer, 10000);  // one Unicode version apart at most (Unicode 15 added about 4400)
}

// The filter as it was written with QString.
std::string kept_by_qt(const std::string& in, std::size_t max_chars) {
  const QString text = QString::fromUtf8(in.data(), static_cast<qsizetype>(in.size()));
  QString kept;
  std::size_t count = 0;
  for (const uint code_point : text.toUcs4()) {
    const char32_t cp = code_point;
    if (count++ >= max_chars) break;
    if (QChar::isLetterOrNumber(cp) || QChar::isSpace(cp) || cp == U'.' || cp == U'/') kept.append(QString::fromUcs4(&cp, 1));
  }
  return kept.toUtf8().toStdString();
}

TEST(UnicodeTextQt, BrokenUtf8CountsAndDropsAsQtDid) {
  const std::vector<std::string> pieces = {
      "A", "7", " ", ".", "/", "#", "\t", "\xc3\xa9", "\xe6\x9d\xb1", "\xf0\x9f\x98\x80", "\xf0\x90\x90\x80",
      "\xe3\x80\x80", "\xcc\x81", "\x80", "\xbf", "\xc0", "\xc1\xbf", "\xc2", "\xe0\x80\xaf", "\xe3\x80",
      "\xed\xa0\x80", "\xed\x9f\xbf", "\xf4\x90\x80\x80", "\xf5", "\xff", "\xfe", "\xf0\x9f", "\xf0\x9f\x98",
      std::string(1, '\0')};
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int n = static_cast<int>(random() % 24);
    for (int i = 0; i < n; ++i) in += pieces[random() % pieces.size()];
    const std::size_t max_chars = random() % 30;
    ASSERT_EQ(keep_letters_numbers_space(in, max_chars, "./"), kept_by_qt(in, max_chars))
        << "input " << QByteArray::fromStdString(in).toHex().toStdString() << ", limit " << max_chars;
  }
}

}  // namespace
}  // namespace tarvik::text
