// ICC APP2 assembly: pieces in any order, and every inconsistency refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "codecs/icc_chunks.h"

namespace {

// Builds APP2 payloads by hand, runs them through icc_assemble and checks the joined profile or
// the refusal. A payload is a 12-byte signature, a sequence byte, a count byte and the body, so
// its header takes 14 bytes. The tests fill tables of payload lists and pass each list to one
// helper, which owns the input blocks, checks the outputs of a failed call and copies a good
// profile into a Result.
std::vector<unsigned char> piece(int seq, int count, const std::string& body) {
  std::vector<unsigned char> p = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  p.push_back(static_cast<unsigned char>(seq));
  p.push_back(static_cast<unsigned char>(count));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

struct Result {
  bool ok;
  bool no_memory;
  std::string profile;
};

// Each payload in a block of its exact length (sanitizers see overreads).
Result assemble(const std::vector<std::vector<unsigned char>>& payloads) {
  std::vector<IccPiece> pieces;
  std::vector<unsigned char*> blocks;
  for (const auto& p : payloads) {
    // malloc(0) may return NULL, so an empty payload still gets one byte; its piece keeps the
    // length 0.
    unsigned char* b = static_cast<unsigned char*>(malloc(p.size() ? p.size() : 1));
    if (!p.empty()) memcpy(b, p.data(), p.size());
    blocks.push_back(b);
    pieces.push_back({b, p.size()});
  }
  // The outputs start with values that a failed call must overwrite: the checks for NULL, 0 and a
  // false no_memory then prove that icc_assemble set them.
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  size_t size = 99;
  bool no_memory = true;
  Result r;
  r.ok = icc_assemble(pieces.data(), pieces.size(), &out, &size, &no_memory);
  r.no_memory = no_memory;
  if (r.ok) {
    r.profile.assign(reinterpret_cast<char*>(out), size);
    // The profile is the caller's to free, so it is copied into the string first.
    free(out);
  } else {
    EXPECT_EQ(NULL, out);
    EXPECT_EQ(0u, size);
  }
  // The pieces point into these blocks, which must therefore outlive the icc_assemble call.
  for (unsigned char* b : blocks) free(b);
  return r;
}

TEST(IccAssemble, JoinsPiecesInSequenceOrderWhateverTheirOrder) {
  // At 8 bytes this is shorter than the signature alone, so it must be passed over and not counted
  // as a broken piece.
  std::vector<unsigned char> other = {'F', 'P', 'X', 'R', 0, 1, 2, 3};
  struct Case {
    const char* name;
    std::vector<std::vector<unsigned char>> payloads;
    std::string profile;
  };
  const Case cases[] = {
      {"one piece", {piece(1, 1, "whole profile")}, "whole profile"},
      {"in order", {piece(1, 3, "ab"), piece(2, 3, "cd"), piece(3, 3, "e")}, "abcde"},
      {"out of order", {piece(3, 3, "e"), piece(1, 3, "ab"), piece(2, 3, "cd")}, "abcde"},
      {"other APP2 payloads between", {other, piece(2, 2, "yz"), other, piece(1, 2, "wx")}, "wxyz"},
      {"an empty middle piece", {piece(1, 3, "a"), piece(2, 3, ""), piece(3, 3, "b")}, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = assemble(c.payloads);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.no_memory);
    EXPECT_EQ(c.profile, r.profile);
  }
  // 255 pieces, the most the numbering allows, last to first.
  std::vector<std::vector<unsigned char>> many;
  std::string expected;
  // Each body is the single byte s, so the profile must read 1, 2, ... 255 and a misplaced piece
  // shows as a wrong byte.
  for (int s = 255; s >= 1; --s) many.push_back(piece(s, 255, std::string(1, static_cast<char>(s))));
  for (int s = 1; s <= 255; ++s) expected += static_cast<char>(s);
  Result r = assemble(many);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(expected, r.profile);
}

TEST(IccAssemble, InconsistentPiecesGiveNoProfile) {
  // An empty body leaves the 14 header bytes; dropping the last keeps the sequence number but
  // loses the count.
  std::vector<unsigned char> short_header = piece(1, 1, "");
  short_header.pop_back();
  std::vector<unsigned char> bad_signature = piece(1, 1, "abc");
  // Index 11 is the zero that ends the signature, so only the last signature byte is wrong.
  bad_signature[11] = ' ';
  struct Case {
    const char* name;
    std::vector<std::vector<unsigned char>> payloads;
  };
  const Case cases[] = {
      {"no pieces", {}},
      {"only other APP2 payloads", {bad_signature}},
      {"header cut before the count", {short_header}},
      {"count 0", {piece(1, 0, "abc")}},
      {"sequence number 0", {piece(0, 2, "ab"), piece(1, 2, "cd")}},
      {"sequence number beyond the count", {piece(1, 2, "ab"), piece(3, 2, "cd")}},
      {"a piece missing", {piece(1, 3, "ab"), piece(3, 3, "cd")}},
      {"a piece twice", {piece(1, 2, "ab"), piece(1, 2, "ab"), piece(2, 2, "cd")}},
      {"counts disagree", {piece(1, 2, "ab"), piece(2, 3, "cd")}},
      {"every piece empty", {piece(1, 2, ""), piece(2, 2, "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = assemble(c.payloads);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.no_memory);
  }
}

TEST(IccAssemble, AFailedAllocationIsReportedAsSuch) {
  core_alloc_fail_after(0);
  Result r = assemble({piece(1, 1, "profile")});
  // Switched off before the checks, so that the failure does not carry over into later tests.
  core_alloc_fail_after(-1);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.no_memory);
}

}  // namespace
