// The torrent check: well-formed bencode with an "info" dictionary, the
// "private" flag read exactly, no trust in lengths taken from the bytes.

#include <gtest/gtest.h>

#include "features/aria2/torrent.hpp"

using features::aria2::torrent::check_torrent;
using features::aria2::torrent::Privacy;

namespace {

std::string nested_lists(std::size_t depth) { return std::string(depth, 'l') + std::string(depth, 'e'); }

}  // namespace

TEST(TorrentCheckTest, PrivacyOfWellFormedTorrents) {
  struct Case {
    std::string bytes;
    Privacy privacy;
  };
  for (const Case& c : {
           Case{"d4:infod4:name1:a6:lengthi3eee", Privacy::Public},
           Case{"d8:announce9:http://t/4:infod7:privatei0eee", Privacy::Public},
           Case{"d4:infod7:privatei1e4:name1:aee", Privacy::Private},
           // A repeated key never makes a private torrent public again.
           Case{"d4:infod7:privatei1e7:privatei0eee", Privacy::Private},
           // Keys out of order and other values at any depth are walked.
           Case{"d1:zli-5e0:d1:ai1eee4:infod5:filesld6:lengthi1eeeee", Privacy::Public},
           Case{"d1:x" + nested_lists(63) + "4:infodee", Privacy::Public},
       }) {
    auto r = check_torrent(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.bytes;
    EXPECT_EQ(*r, c.privacy) << c.bytes;
  }
}

TEST(TorrentCheckTest, RefusedBytes) {
  for (const std::string& bytes : {
           std::string(),
           std::string("le"),
           std::string("l4:infodee"),
           std::string("i1e"),
           std::string("d4:name1:ae"),                          // no info
           std::string("d4:info4:spame"),                       // info is no dictionary
           std::string("d4:infod7:privatei2eee"),
           std::string("d4:infod7:privatei-0eee"),
           std::string("d4:infod7:privatei00eee"),
           std::string("d4:infod7:private1:1ee"),
           std::string("d4:infodeee"),                          // one "e" too many: trailing data
           std::string("d4:infodeed"),                          // a second value after the top dictionary
           std::string("d4:infode"),                            // cut off
           std::string("d4:infod4:name5:abee"),                 // string longer than the rest
           std::string("d4:infod4:name99999999999999999999999:aee"),  // length overflows
           std::string("d4:infod4:name18446744073709551615:aee"),     // length near the maximum
           std::string("d4:infod4:namei1x2eee"),
           std::string("d4:infod4:namei-eee"),
           std::string("d4:infod4:name:aee"),                   // length without digits
           std::string("di1e4:infodee"),                        // key that is no string
           std::string("d1:x" + nested_lists(64) + "4:infodee"),   // deeper than 64 levels
           std::string("d4:infod1:x" + nested_lists(63) + "ee"),   // the same below "info"
       }) {
    EXPECT_FALSE(check_torrent(bytes).has_value()) << bytes;
  }
}
