/*
 * Checks the minisign code against the real minisign tool, using keys, packages and signatures
 * made by UpdateFixture. The helpers take a good signature file apart by line, change one piece
 * and put it back together, so a case differs from a valid file in a known place. The main test
 * asks both the tool and minisign::verify for a verdict. Two smaller ones cover the key id in the
 * error text and the reading of key files.
 */
#include "shell/minisign.h"

#include <gtest/gtest.h>

#include "shell/update_fixture.h"

namespace orvane {
namespace {

using test::read_file;
using test::write_file;

// Replaces one line (0-based) of a .minisig text.
std::string with_line(const std::string& sig, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < sig.size()) {
    size_t nl = sig.find('\n', start);
    // Without a further line end the count is huge and substr stops at the end of the text, so an
    // unterminated last line is kept.
    lines.push_back(sig.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Returns the line at a 0-based index without its LF. The text must have that many lines, since a
// failed find is not checked.
std::string line_of(const std::string& sig, size_t index) {
  size_t at = 0;
  for (size_t i = 0; i < index; ++i) at = sig.find('\n', at) + 1;
  return sig.substr(at, sig.find('\n', at) - at);
}

// The decoded signature line with `edit` applied, encoded again.
std::string edit_signature_line(const std::string& sig, const std::function<void(std::string&)>& edit) {
  // `raw` holds the algorithm in bytes 0 and 1, the key id in 2 to 9 and the signature from 10 on;
  // the edits in the cases use these offsets.
  std::string raw;
  EXPECT_TRUE(minisign::base64_decode(line_of(sig, 1), raw));
  edit(raw);
  return with_line(sig, 1, test::base64(raw));
}

// Every case is judged by the minisign tool and by our check; both must agree, and agree
// with what the case expects.
TEST(MinisignVerify, GivesTheToolsVerdictOnEachSignature) {
  test::UpdateFixture f;
  test::KeyPair ours = f.make_key("ours"), other = f.make_key("other");
  std::string data = f.make_package({{"orvane", std::string("\x7f" "ELF new build\n", 14)}});
  write_file(f.dir() / "pkg.tar.gz", data);
  std::string prehashed = f.sign(ours, f.dir() / "pkg.tar.gz", "version 2.0.3");
  std::string legacy = f.sign(ours, f.dir() / "pkg.tar.gz", "version 2.0.3", true);
  std::string by_other = f.sign(other, f.dir() / "pkg.tar.gz", "version 2.0.3");
  std::string tampered = data;
  // Flips a single bit in the middle and keeps the length the same.
  tampered[tampered.size() / 2] ^= 0x01;
  // Copies our key id over the foreign one. The id comparison then passes, and only the signature
  // check can refuse the file.
  auto our_id = [&](std::string& raw) {
    std::string k;
    ASSERT_TRUE(minisign::base64_decode(line_of(ours.pub_file(), 1), k));
    raw.replace(2, 8, k.substr(2, 8));
  };

  // The legacy pair shows that require_prehashed alone turns an accepted signature into a refused
  // one. Changing "ED" to "Ed" makes the check run over the raw data instead of the hash, so it
  // fails. The swapped comment signature fails although the data and comment are the same, because
  // it also covers the data signature, which differs. Byte 20 of the line is byte 10 of the
  // signature.
  struct Case {
    const char* name;
    std::string signature, data;
    bool require_prehashed, expect_ok;
  } cases[] = {
      {"prehashed", prehashed, data, false, true},
      {"legacy", legacy, data, false, true},
      {"prehashed, prehashing required", prehashed, data, true, true},
      {"legacy, prehashing required", legacy, data, true, false},
      {"tampered data", prehashed, tampered, false, false},
      {"tampered data, legacy", legacy, tampered, false, false},
      {"edited trusted comment", with_line(prehashed, 2, "trusted comment: version 9.9.9"), data, false, false},
      {"comment signature taken from another signature of the same data",
       with_line(legacy, 3, line_of(prehashed, 3)), data, false, false},
      {"another key", by_other, data, false, false},
      {"another key under our key id", edit_signature_line(by_other, our_id), data, false, false},
      {"legacy marker on a prehashed signature",
       edit_signature_line(prehashed, [](std::string& r) { r[1] = 'd'; }), data, false, false},
      {"signature bytes flipped", edit_signature_line(prehashed, [](std::string& r) { r[20] ^= 0x40; }), data,
       false, false},
      {"CRLF line ends", [&] {
         std::string s;
         // Turns each LF into CRLF; the result must still be accepted, since line ends are not
         // part of what is signed.
         for (char c : prehashed) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(), data, false, true},
      {"no untrusted comment line", prehashed.substr(prehashed.find('\n') + 1), data, false, false},
      {"not a signature", "hello\n", data, false, false},
  };
  auto key = minisign::parse_public_key_file(ours.pub_file());
  ASSERT_TRUE(key) << key.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool tool = f.tool_accepts(ours, c.data, c.signature, c.require_prehashed);
    auto v = minisign::verify(*key, c.signature, c.data, {c.require_prehashed});
    // The first check holds the tool to the table and the second holds our code to the tool, so a
    // failure shows which of them departs.
    EXPECT_EQ(tool, c.expect_ok);
    EXPECT_EQ(v.ok(), tool) << (v ? "accepted" : v.error());
    if (v) {
      // Each accepted case was signed with this comment, and it must come back without its
      // "trusted comment: " prefix.
      EXPECT_EQ(v->trusted_comment, "version 2.0.3");
    }
  }
}

TEST(MinisignVerify, NamesTheKeyIdOfAForeignSignature) {
  test::UpdateFixture f;
  test::KeyPair ours = f.make_key("ours"), other = f.make_key("other");
  write_file(f.dir() / "data", "payload");
  std::string sig = f.sign(other, f.dir() / "data", "c");
  auto key = minisign::parse_public_key_file(ours.pub_file());
  ASSERT_TRUE(key);
  // The data is unchanged, so the foreign key is the only reason to refuse.
  auto v = minisign::verify(*key, sig, "payload");
  ASSERT_FALSE(v);
  // The public-key file's comment ends with the key id in the same form.
  std::string other_comment = line_of(other.pub_file(), 0);
  // Takes the text after the last space, which is the id as the tool prints it.
  std::string other_id = other_comment.substr(other_comment.rfind(' ') + 1);
  EXPECT_NE(v.error().find(other_id), std::string::npos) << v.error() << " / " << other_id;
}

TEST(MinisignKey, ReadsTheToolsKeyFileAndRefusesOthers) {
  test::UpdateFixture f;
  test::KeyPair k = f.make_key("k");
  EXPECT_TRUE(minisign::parse_public_key_file(k.pub_file()));
  std::string key_line = line_of(k.pub_file(), 1);
  // In order: empty text, a key line without the comment line before it, a trailing space, a key
  // cut by four characters (three bytes too short once decoded), and text that is not base64.
  for (std::string bad : {std::string(), key_line, "untrusted comment: x\n" + key_line + " \n",
                          "untrusted comment: x\n" + key_line.substr(0, key_line.size() - 4) + "\n",
                          std::string("untrusted comment: x\nnot base64!\n")})
    EXPECT_FALSE(minisign::parse_public_key_file(bad)) << bad;
}

}  // namespace
}  // namespace orvane
