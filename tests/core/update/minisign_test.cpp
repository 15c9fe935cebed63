/*
 * Checks that keys and signatures made by the real minisign program are read and verified, and
 * that altered ones are refused with a message naming the cause. Both travel as settings, the
 * base64 of a whole minisign file. check() takes a signature setting through parse_signature and
 * then verify_file, against the suite's main key and the package file that SetUp writes anew for
 * each test.
 */
#include "core/update/minisign.hpp"

#include <gtest/gtest.h>

#include "core/update/update_fixture.hpp"

namespace core::update {
namespace {

using namespace update_test;

class Minisign : public ::testing::Test {
 protected:
  // Making a key runs the minisign program, so the two pairs are made once and shared; the tests
  // only sign with them and read them.
  static void SetUpTestSuite() {
    key_ = new SigningKey(SigningKey::make("main"));
    other_ = new SigningKey(SigningKey::make("other"));
  }
  void SetUp() override {
    dir_ = kelvaro_test::fresh_dir("minisign");
    file_ = dir_ / "package.tar.gz";
    write_file(file_, std::string(100000, 'k') + "the end");
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty key is returned.
  MinisignKey parsed_key() const {
    auto k = parse_public_key(key_->public_setting());
    EXPECT_TRUE(k.ok()) << (k ? "" : k.error());
    return k ? *k : MinisignKey{};
  }
  // A signature that cannot be parsed and one that does not verify come back the same way, so
  // callers tell them apart by the message.
  base::Status check(const std::string& signature_setting) const {
    auto sig = parse_signature(signature_setting);
    if (!sig) return base::err(sig.error());
    return verify_file(parsed_key(), *sig, file_);
  }

  static SigningKey* key_;
  static SigningKey* other_;
  fs::path dir_;
  fs::path file_;
};
SigningKey* Minisign::key_ = nullptr;
SigningKey* Minisign::other_ = nullptr;

TEST_F(Minisign, KeySettingIsTheWholePubFile) {
  // Both lines of the file, comment and key, not the key line alone.
  std::string setting = key_->public_setting();
  // The key line alone is 56 characters and would encode to only 76, so a length above 140 shows
  // that the comment line is included.
  EXPECT_GT(setting.size(), 140u);
  auto key = parse_public_key(setting);
  ASSERT_TRUE(key.ok()) << key.error();
  // The id in the file's comment line is the one read from the key line,
  // written as minisign writes it.
  std::string first_line = read_file(key_->pub).substr(0, read_file(key_->pub).find('\n'));
  // The space before the id makes the match cover the whole last word. Without it, an id that had
  // lost its first digits would still match as a suffix.
  EXPECT_TRUE(first_line.ends_with(" " + key_id_text(key->key_id))) << first_line;
}

TEST(MinisignKeyId, WrittenLikeMinisignsCommentLine) {
  // Stored little-endian; minisign prints the number without leading zeros.
  struct Case {
    std::array<std::uint8_t, 8> id;
    const char* text;
  };
  // Bytes are read from last to first. In the second case the last byte 0x0B loses its zero and 15
  // digits remain, while 0x01 in the middle keeps both of its digits.
  for (const Case& c : {Case{{0x89, 0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB}, "ABCDEF0123456789"},
                        Case{{0x89, 0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0x0B}, "BCDEF0123456789"},
                        Case{{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"}}) {
    EXPECT_EQ(key_id_text(c.id), c.text);
  }
}

TEST_F(Minisign, BadKeySettings) {
  // In order: characters outside base64, a comment with no key line, a first line that is not an
  // untrusted comment, and a key line of three bytes, too short for a key.
  for (std::string bad : {std::string("not base64!"), base64("untrusted comment: x\n"),
                          base64("just a line\nRWQ=\n"), base64("untrusted comment: x\nAAAA\n")}) {
    EXPECT_FALSE(parse_public_key(bad).ok()) << bad;
  }
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
  EXPECT_TRUE(check(key_->sign(file_)).ok());
  auto legacy = key_->sign(file_, "legacy", true);
  auto parsed = parse_signature(legacy);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Shows that the legacy option really gave the other kind of signature, so the check after it
  // does not just repeat the first one.
  EXPECT_FALSE(parsed->prehashed);
  EXPECT_TRUE(check(legacy).ok());
}

TEST_F(Minisign, FlippedByteFails) {
  for (bool legacy : {false, true}) {
    // Signed before the byte changes. Flipping the same bit again at the end of the round restores
    // the file, so the second round signs the original content.
    std::string sig = key_->sign(file_, "c", legacy);
    std::string bytes = read_file(file_);
    bytes[5000] ^= 0x01;
    write_file(file_, bytes);
    auto r = check(sig);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("does not match the package"), std::string::npos) << r.error();
    bytes[5000] ^= 0x01;
    write_file(file_, bytes);
  }
}

// The signature is valid for its own key, so the message must give both ids: the one that signed
// and the one expected.
TEST_F(Minisign, OtherKeyIsNamed) {
  auto r = check(other_->sign(file_));
  ASSERT_FALSE(r.ok());
  auto other = parse_public_key(other_->public_setting());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(r.error().find(key_id_text(other->key_id)), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(key_id_text(parsed_key().key_id)), std::string::npos) << r.error();
}

TEST_F(Minisign, EditedTrustedCommentFails) {
  std::string sig = key_->sign(file_, "timestamp:1 file:package");
  // sign() leaves the .minisig file beside the package, so its text can be edited and encoded
  // again. The package signature stays valid; only the second signature, which covers the trusted
  // comment, can reveal the edit.
  std::string text = read_file(fs::path(file_.string() + ".minisig"));
  auto at = text.find("timestamp:1");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 11, "timestamp:2");
  auto r = check(base64(text));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("trusted comment"), std::string::npos) << r.error();
}

TEST_F(Minisign, MalformedOrMissingSignature) {
  key_->sign(file_);
  std::string text = read_file(fs::path(file_.string() + ".minisig"));
  std::string no_global = text.substr(0, text.find("trusted comment:"));
  struct Case {
    std::string setting;
    const char* says;
  };
  // A setting of only whitespace counts as no signature. The last case has the four lines of a
  // signature file, so it gets past the check of the layout and is refused for its content.
  const Case cases[] = {
      {"", "no signature"},
      {"  \n", "no signature"},
      {"%%%", "not valid base64"},
      {base64("hello"), "not a minisign signature"},
      {base64(no_global), "not a minisign signature"},
      {base64("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"), "not a minisign Ed25519 signature"},
  };
  for (const auto& c : cases) {
    auto r = parse_signature(c.setting);
    ASSERT_FALSE(r.ok()) << c.setting;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.setting << ": " << r.error();
  }
  // Base64 broken into lines is still read.
  std::string wrapped = base64(text);
  wrapped.insert(40, "\n");
  EXPECT_TRUE(check(wrapped).ok());
}

}  // namespace
}  // namespace core::update
