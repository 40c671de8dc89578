// The in-memory log ring: masking, cutting and its size.
#include <gtest/gtest.h>

#include "util/log.hpp"

using corvane::util::mask_credentials;
using corvane::util::MemoryLogHandler;

// Checks the masking on its own, then the ring's limits on a private ring, and last the way
// through a logger into the shared ring, where the entry must already be masked.
TEST(MaskCredentials, HidesValuesAfterSecretWords) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A value runs to the next space, so "xyz&more" goes as a whole. A colon, an equals sign or a
  // bare space may stand before it, and the output has "=" in their place. With no value after it,
  // "token:" stays as it was.
  const Case cases[] = {
      {"session: abc123 done", "session=[hidden] done"},
      {"access_token=xyz&more rest", "access_token=[hidden] rest"},
      {"Authorization: Bearer abc", "Authorization=[hidden] abc"},
      {"SECRET = s3 and token:t2", "SECRET=[hidden] and token=[hidden]"},
      {"refresh_token is fine", "refresh_token=[hidden] fine"},
      {"no secrets here", "no secrets here"},
      {"token:", "token:"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_credentials(c.in), c.out) << c.in;
}

TEST(MemoryLogHandler, KeepsLastEntriesAndTheirEnds) {
  MemoryLogHandler ring(80, 500);
  // One record more than the 80 the ring holds, so "record 1" is pushed out and "record 2" becomes
  // the oldest.
  for (int i = 1; i <= 81; ++i) ring.add("record " + std::to_string(i));
  auto entries = ring.entries();
  ASSERT_EQ(entries.size(), 80u);
  EXPECT_EQ(entries.front(), "record 2");
  EXPECT_EQ(entries.back(), "record 81");

  // Of these 700 characters the last 500 are kept, so the 200 leading ones are cut.
  ring.add(std::string(200, 'a') + std::string(500, 'b'));
  EXPECT_EQ(ring.entries().back(), std::string(500, 'b'));
}

TEST(MemoryLogHandler, RecordsReachTheRingMasked) {
  corvane::util::set_stderr_logging(false);
  corvane::util::Logger("corvane").info("Discogs session: s3cr3t kept");
  auto last = corvane::util::memory_logs().entries().back();
  // Searches within the entry because text comes before the level, so the whole entry cannot be
  // compared.
  EXPECT_NE(last.find(" INFO Discogs session=[hidden] kept"), std::string::npos) << last;
  EXPECT_EQ(last.find("s3cr3t"), std::string::npos);
}
