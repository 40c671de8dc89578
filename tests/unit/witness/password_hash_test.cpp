// The broadcast's password is kept only as a salted hash: the settings file never holds it,
// the right password still opens the endpoint and nothing else does.
#include <gtest/gtest.h>

#include <string>

#include "witness/broadcast_endpoint.hpp"
#include "witness/password_hash.hpp"
#include "witness/witness_settings.hpp"

using namespace corvane::witness;

TEST(BroadcastPassword, KeptAsASaltedHashThatOnlyTheRightPasswordMatches) {
  std::string stored = hash_password("s3cret dj pass");
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_NE(stored, hash_password("s3cret dj pass"));  // a fresh salt each time
  EXPECT_TRUE(password_matches(stored, "s3cret dj pass"));
  for (const char* wrong : {"", "s3cret dj pas", "s3cret dj pass ", "S3cret dj pass"}) {
    EXPECT_FALSE(password_matches(stored, wrong)) << wrong;
  }
  for (const char* unreadable : {"", "s3cret dj pass", "pbkdf2-sha256$x$00$00", "md5$1$00$00",
                                 "pbkdf2-sha256$20000$zz$00"}) {
    EXPECT_FALSE(password_matches(unreadable, "s3cret dj pass")) << unreadable;
  }
  // "source:s3cret dj pass", as a DJ program sends it.
  EXPECT_TRUE(basic_password_matches("Basic c291cmNlOnMzY3JldCBkaiBwYXNz", stored));
  EXPECT_FALSE(basic_password_matches("Basic c291cmNlOnMzY3JldA==", stored));  // "source:s3cret"
}

TEST(BroadcastPassword, TheSettingsFileHoldsTheHashNotThePassword) {
  WitnessSettings settings;
  settings.broadcast.enabled = true;
  settings.broadcast.password_hash = hash_password("s3cret dj pass");
  std::string text = settings.to_json();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  WitnessSettings read = WitnessSettings::from_json(text);
  EXPECT_TRUE(read.broadcast.enabled);
  EXPECT_TRUE(password_matches(read.broadcast.password_hash, "s3cret dj pass"));
}
