/*
 * Tests the streaming minisign verifier, the parser for the public-key setting and the parser for
 * signature files. The two helpers below follow the same path every check takes. They parse a key
 * and a signature, start a MinisignVerifier with them, feed the data in chunks through update, and
 * take the verdict from finish. Signatures come either from raw libsodium calls, so each verdict
 * can be compared with libsodium's one-shot check, or from the MinisignKeyPair tool, which signs
 * files in both plain and prehashed form. Malformed keys and signature texts must be refused with
 * the expected error text.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

#include "support/minisign_tool.hpp"
#include "support/test_support.hpp"
#include "update/minisign.hpp"

namespace zemti {
namespace {

using testing::base64_of;
using testing::MinisignKeyPair;
using testing::TempDir;

// Feeds the data in slices of at most chunk bytes, and substr clamps the last slice: 10 bytes in
// chunks of 4 go as 4, 4 and 2. Empty data makes no update call, so finish alone decides. If start
// fails, that error is returned and nothing is fed.
Status verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data,
              std::size_t chunk = 65536) {
  auto v = MinisignVerifier::start(key, sig);
  if (!v) return err(v.error());
  for (std::size_t at = 0; at < data.size(); at += chunk) v->update(data.substr(at, chunk));
  return v->finish();
}

// Works from text as the updater does. The key comes from the tool's base64 setting, and the
// signature file's text is base64-encoded first because from_base64 is the parser used. Either
// parse failure is returned before any verification.
Status verify_text(const MinisignKeyPair& keys, const std::string& sig_text, std::string_view data,
                   std::size_t chunk = 65536) {
  auto key = MinisignPublicKey::from_setting(keys.setting());
  if (!key) return err(key.error());
  auto sig = MinisignSignature::from_base64(base64_of(sig_text));
  if (!sig) return err(sig.error());
  return verify(*key, *sig, data, chunk);
}

// Gives the same bytes for the same seed: each byte is the low 8 bits of one mt19937 draw, so a
// failing trial repeats exactly.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The plain form is checked as the file streams by; it must accept and refuse
// exactly what libsodium's one-shot check does, whatever the damage.
TEST(Minisign, StreamedPlainSignatureAgreesWithLibsodium) {
  // libsodium must be initialised before keys are made or messages signed; a negative return means
  // it could not be.
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  MinisignPublicKey key;
  // Only the key bytes are set here; no key id is assigned to the key or to the signature built
  // below.
  std::copy(pk, pk + 32, key.key.begin());
  std::mt19937 rng(7);
  int accepted = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // Lengths fall in 0 to 2999, so a message can be empty, and case 1 checks for that before
    // picking a byte.
    std::string msg = random_bytes(rng() % 3000, static_cast<unsigned>(trial));
    MinisignSignature sig;
    // prehashed false selects the plain form, where the signature covers the message bytes
    // themselves.
    sig.prehashed = false;
    crypto_sign_detached(sig.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         sk);
    // The signature is made over the intact message first and the damage comes after. Six kinds of
    // damage rotate with the trial number, so each kind occurs 50 times in 300 trials.
    switch (trial % 6) {
      case 0: break;  // intact
      case 1:
        if (!msg.empty()) msg[rng() % msg.size()] ^= static_cast<char>(1 << (rng() % 8));
        break;
      // Flips one random bit in the first 32 signature bytes, the half the trailing comment calls
      // R.
      case 2: sig.signature[rng() % 32] ^= static_cast<std::uint8_t>(1 << (rng() % 8)); break;       // R
      case 3: sig.signature[32 + rng() % 32] ^= static_cast<std::uint8_t>(1 << (rng() % 8)); break;  // S
      case 4: msg += 'x'; break;
      case 5: {  // S + the group order: the same point, a non-reduced scalar
        static const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
        // Adds the 32-byte table to S byte by byte from index 0 upward with a carry, so both are
        // treated as little-endian numbers; a carry out of the last byte is dropped.
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
          unsigned sum = sig.signature[32 + i] + order[i] + carry;
          sig.signature[32 + i] = static_cast<std::uint8_t>(sum);
          carry = sum >> 8;
        }
        break;
      }
    }
    // The global signature is made after the damage, over the signature bytes as they now are, so
    // it matches the signature being tested.
    std::string global(sig.signature.begin(), sig.signature.end());
    crypto_sign_detached(sig.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                         global.size(), sk);
    // The expected verdict is libsodium's own detached check on the same bytes. The test therefore
    // demands agreement rather than a fixed verdict per case: a non-reduced S must fail only if
    // libsodium rejects it.
    bool expected = crypto_sign_verify_detached(
                        sig.signature.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), pk) == 0;
    accepted += expected;
    // Chunk sizes from 1 to 700 vary per trial, so the streamed check must not depend on where the
    // message is split.
    EXPECT_EQ(verify(key, sig, msg, 1 + rng() % 700).ok(), expected) << "trial " << trial;
  }
  // Case 0 leaves 50 trials intact and all of them must pass, so fewer than 50 acceptances means a
  // valid signature was refused.
  EXPECT_GE(accepted, 50);  // the intact ones at least
}

// Signs a 200000-byte file with the tool in both forms, then checks parsing, streamed verification
// at several chunk sizes, and the error text for each kind of tampering.
TEST(Minisign, SignaturesMadeByTheToolInBothForms) {
  MinisignKeyPair keys, other;
  TempDir dir;
  const std::string data = random_bytes(200000, 1);
  testing::write_text_file(dir / "pkg", data);
  // legacy true asks the tool for the plain form, which parses as prehashed false; the trace label
  // follows that mapping.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "plain" : "prehashed");
    const std::string sig = keys.sign(dir / "pkg", legacy);
    auto parsed = MinisignSignature::from_base64(base64_of(sig));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "zemti test package");

    // Chunks of 65536 bytes, of 4093 bytes (which does not divide 200000) and of 1 byte must all
    // verify, so buffering across update calls cannot change the result.
    for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{4093}, std::size_t{1}}) {
      auto ok = verify_text(keys, sig, data, chunk);
      EXPECT_TRUE(ok.ok()) << "chunks of " << chunk << ": " << ok.error();
    }

    struct Case {
      const char* what;
      std::string sig;
      std::string data;
      const char* error;
    };
    std::string changed = data;
    // Flips bit 0x40 of byte 12345, well inside the 200000 bytes.
    changed[12345] ^= 0x40;
    std::string comment_changed = sig;
    // Overwrites the first 5 characters of the trusted comment in the signature text and keeps its
    // length; the data is untouched, so the expected error names the trusted comment rather than
    // the data.
    comment_changed.replace(comment_changed.find("zemti test package"), 5, "evil!");
    const Case cases[] = {
        {"file changed", sig, changed, "signature does not verify"},
        {"file cut short", sig, data.substr(0, data.size() - 1), "signature does not verify"},
        {"file grown", sig, data + "x", "signature does not verify"},
        {"trusted comment changed", comment_changed, data, "trusted comment does not verify"},
        {"another key", other.sign(dir / "pkg", legacy), data, "signed with another key"},
    };
    // Each case is verified against keys, and the error is matched as a substring, so the message
    // may carry more text around it.
    for (const auto& c : cases) {
      auto r = verify_text(keys, c.sig, c.data);
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
}

// Builds valid and broken public-key settings; every broken one must be refused with the same
// message naming the accepted form.
TEST(Minisign, KeySettingMustBeABase64MinisignPublicKeyFile) {
  MinisignKeyPair keys;
  auto good = MinisignPublicKey::from_setting(keys.setting());
  ASSERT_TRUE(good.ok()) << good.error();
  // The tool's setting must fit the 152-character limit that the refusal message states.
  ASSERT_LE(keys.setting().size(), 152u);
  EXPECT_NE(keys.pub_text().find(key_id_text(good->key_id)), std::string::npos);  // as the tool prints it

  // The 42 bytes of the key line: algorithm, key id, key.
  const auto raw_key_line = [&] {
    const auto line = keys.key_line();
    // 42 is the decoded size the comment above lists: 2 bytes of algorithm, 8 of key id and 32 of
    // key. raw[1], raw[9] and the id copy below index into that layout.
    std::string raw(42, '\0');
    std::size_t len = 0;
    // Decodes with the original base64 alphabet, no ignored characters and no end pointer;
    // decoding must succeed, and raw keeps its 42 bytes whatever len comes back.
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(), line.size(),
                                nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    return raw;
  };
  std::string text = keys.pub_text();
  std::string other_alg = text;
  {
    // Same file, but the key line names another algorithm.
    auto line = keys.key_line();
    std::string raw = raw_key_line();
    // Changes the second algorithm byte, so the algorithm is the only thing that differs from a
    // valid file.
    raw[1] = 'D';
    other_alg.replace(other_alg.find(line), line.size(), base64_of(raw));
  }
  {
    // A key id whose top byte is zero is printed shorter, so the file and the
    // setting are shorter too; such a key is as good as any.
    std::string raw = raw_key_line();
    // raw[9] is the last of the key-id bytes at offsets 2 to 9; zeroing it gives the id with a
    // zero top byte described above.
    raw[9] = 0;
    MinisignKeyId id;
    std::copy(raw.begin() + 2, raw.begin() + 10, id.begin());
    // The file is rebuilt by hand so that its comment line carries the shortened id text; the
    // tool's own text would still print the original id.
    const std::string file = "untrusted comment: minisign public key " + key_id_text(id) + "\n" + base64_of(raw) + "\n";
    const std::string short_setting = base64_of(file);
    EXPECT_LT(short_setting.size(), 152u);
    auto parsed = MinisignPublicKey::from_setting(short_setting);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->key_id, id);
  }
  std::string no_comment = text;
  // Replaces the 9 characters of "untrusted" with 9 others, so only the comment prefix of the
  // first line is wrong.
  no_comment.replace(0, std::string("untrusted").size(), "trustedXX");
  // Refused settings are: empty, one character dropped, one character added, 152 non-base64
  // characters, valid base64 of 113 arbitrary bytes, a wrong algorithm, a wrong comment prefix,
  // and the bare key line.
  const std::string bad[] = {
      "",
      keys.setting().substr(1),
      keys.setting() + "A",
      std::string(152, '!'),
      base64_of(std::string(113, 'x')),
      base64_of(other_alg),
      base64_of(no_comment),
      keys.key_line(),  // the key line alone is not the setting's form
  };
  for (const auto& setting : bad) {
    auto r = MinisignPublicKey::from_setting(setting);
    ASSERT_FALSE(r.ok()) << setting;
    // Every refusal carries this same message, so a caller gets one description of the accepted
    // form whatever the fault was.
    EXPECT_NE(r.error().find("minisign public key file given as base64 text of at most 152 characters"),
              std::string::npos)
        << r.error();
  }
}

// Damages each line of a four-line signature file in turn; both parse and from_base64 must refuse
// every damaged text.
TEST(Minisign, MalformedSignatureFilesAreRefused) {
  MinisignKeyPair keys;
  TempDir dir;
  testing::write_text_file(dir / "pkg", "data");
  const std::string sig = keys.sign(dir / "pkg");
  // Splits the file on newlines. A trailing newline ends the loop without adding an empty last
  // entry, and text with no final newline still yields its last line.
  auto lines = [&] {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < sig.size()) {
      auto nl = sig.find('\n', at);
      out.push_back(sig.substr(at, nl - at));
      at = nl == std::string::npos ? sig.size() : nl + 1;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> ls) {
    std::string s;
    for (auto& l : ls) s += l + "\n";
    return s;
  };
  auto with_line = [&](std::size_t i, std::string v) {
    auto ls = lines;
    ls[i] = std::move(v);
    return join(ls);
  };
  const std::string bad[] = {
      "",
      join({lines[0], lines[1], lines[2]}),
      with_line(0, "comment: x"),
      with_line(1, lines[1].substr(4)),
      with_line(1, "RX" + lines[1].substr(2)),
      with_line(2, "comment: x"),
      with_line(3, lines[3].substr(0, lines[3].size() - 4)),
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(MinisignSignature::parse(text).ok()) << text;
    EXPECT_FALSE(MinisignSignature::from_base64(base64_of(text)).ok()) << text;
  }
  EXPECT_TRUE(MinisignSignature::parse(sig).ok());
  // from_base64 expects the file's text encoded once more, so it refuses the raw text that parse
  // accepts.
  EXPECT_FALSE(MinisignSignature::from_base64(sig).ok());  // the file's text itself is not base64
}

}  // namespace
}  // namespace zemti
