#include "text/unicode.hpp"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(UnicodeUpperCase, FullCaseMapping) {
    EXPECT_EQ(to_upper_unicode("straße"), "STRASSE");
    EXPECT_EQ(to_upper_unicode("pAuSe"), "PAUSE");
    EXPECT_EQ(to_upper_unicode("ﬁn"), "FIN");                     // ligature expands
    EXPECT_EQ(to_upper_unicode("\u0390"), "\u0399\u0308\u0301");  // one letter, three code points
    EXPECT_EQ(to_upper_unicode("istanbul"), "ISTANBUL");          // root rules, not Turkish
    EXPECT_EQ(to_upper_unicode(""), "");
}

}  // namespace
}  // namespace kavro
