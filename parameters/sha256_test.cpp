/*
 * Checks sha256 against published digests and against digests for lengths near the 64-byte block
 * boundary, each compared as lowercase hex. It also checks how ParameterParser::keyDigest relates
 * to digestEquals and to the plain hash of a key.
 */
#include "parameters/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "parameters/parameter_parser.h"

namespace {

// Two lowercase hex digits per byte, so a 32-byte digest gives 64 characters; the buffer holds two
// digits plus the terminator.
std::string hex(const parameters::Digest &digest) {
  std::string text;
  char byte[3];
  for (uint8_t value : digest) {
    std::snprintf(byte, sizeof(byte), "%02x", value);
    text += byte;
  }
  return text;
}

struct Vector {
  std::string message;
  const char *digest;
};

TEST(Sha256, PublishedTestVectors) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The streamed length identifies the failing vector, since the million-byte message is too long
  // to print.
  for (const Vector &vector : vectors) {
    EXPECT_EQ(hex(parameters::sha256(vector.message)), vector.digest)
        << "message of length " << vector.message.size();
  }
}

// Padding needs a second block from 56 bytes on; lengths around the 64-byte
// block boundary exercise both branches.
TEST(Sha256, LengthsAroundTheBlockBoundary) {
  // 55 bytes plus the 0x80 marker and the 8-byte length fill one 64-byte block exactly, and 56
  // spills into a second. 119 and 120 repeat this at 128 bytes.
  const Vector vectors[] = {
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const Vector &vector : vectors) {
    EXPECT_EQ(hex(parameters::sha256(vector.message)), vector.digest)
        << "message of length " << vector.message.size();
  }
}

TEST(Sha256, KeyDigestIsTheHashOfSaltAndKeyAndIsCaseSensitive) {
  const parameters::Digest digest = ParameterParser::keyDigest("maxTracks");
  EXPECT_TRUE(ParameterParser::digestEquals(digest.data(), "maxTracks"));
  // Only the case of one letter differs, so the comparison must be byte-exact.
  EXPECT_FALSE(ParameterParser::digestEquals(digest.data(), "maxtracks"));
  // The key digest must not equal the bare SHA-256 of the key.
  EXPECT_NE(hex(digest), hex(parameters::sha256("maxTracks")));
}

}  // namespace
