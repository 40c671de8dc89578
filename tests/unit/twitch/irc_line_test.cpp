// Telling the chat service's own lines from viewers' words.
#include <gtest/gtest.h>

#include "twitch/irc_line.hpp"

namespace corvane::twitch {
namespace {

// Runs tables of raw chat lines through two yes/no checks and then looks at the parser's pieces
// directly. A line counts as the service's own by its source and command, so the same words sent
// by a user, or under another command, must give false. A failed row prints its line.
TEST(IrcLine, OnlyTheServicesNoticeIsALoginRefusal) {
  struct Case {
    const char* line;
    bool refusal;
  };
  // Extra text after the refusal words still matches, so they are compared as a beginning, not as
  // the whole text. In the "@x=:tmi.twitch.tv" row the tags run to the first space, which puts the
  // service's name inside a tag value and leaves the line without a source.
  const Case cases[] = {
      {":tmi.twitch.tv NOTICE * :Login authentication failed", true},
      {"@msg-id=login_failed :tmi.twitch.tv NOTICE * :Login authentication failed", true},
      {":tmi.twitch.tv NOTICE * :Login authentication failed due to bad token", true},
      // A resub message and an announcement quoting the words: a viewer's text.
      {"@badge-info=subscriber/8;msg-id=resub;system-msg=Login\\sauthentication\\sfailed :tmi.twitch.tv USERNOTICE "
       "#djnightowl :Login authentication failed lol",
       false},
      {"@msg-id=announcement :tmi.twitch.tv USERNOTICE #djnightowl :Login authentication failed", false},
      {"@badges=;mod=0 :troll!troll@troll.tmi.twitch.tv PRIVMSG #djnightowl :Login authentication failed", false},
      {":troll!troll@troll.tmi.twitch.tv NOTICE * :Login authentication failed", false},
      {":tmi.twitch.tv NOTICE * :Improperly formatted auth", false},
      {"@x=:tmi.twitch.tv NOTICE * :Login authentication failed :tmi.twitch.tv", false},
      {"Login authentication failed", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_login_refusal(c.line), c.refusal) << c.line;
}

TEST(IrcLine, JoinedByTheWelcomeOrTheRoomState) {
  struct Case {
    const char* line;
    bool joined;
  };
  // The last row carries both "001" and "ROOMSTATE" with spaces around them in a viewer's text, so
  // a plain search of the line would wrongly report a join.
  const Case cases[] = {
      {":tmi.twitch.tv 001 nightowlbot :Welcome, GLHF!", true},
      {"@emote-only=0;room-id=1 :tmi.twitch.tv ROOMSTATE #djnightowl", true},
      {":tmi.twitch.tv 002 nightowlbot :Your host is tmi.twitch.tv", false},
      {"@badges=;mod=0 :v!v@v.tmi.twitch.tv PRIVMSG #djnightowl :we are at 001 ROOMSTATE ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_joined_line(c.line), c.joined) << c.line;
}

TEST(IrcLine, Parts) {
  auto parsed = parse_irc_line("@a=1;b=2 :tmi.twitch.tv NOTICE * :Login authentication failed");
  EXPECT_EQ(parsed.source, "tmi.twitch.tv");
  EXPECT_EQ(parsed.command, "NOTICE");
  EXPECT_EQ(parsed.trailing, "Login authentication failed");
  // A colon marks a source only at the start of the line or right after the tags. Here it follows
  // the command, so the name is the trailing text and the source stays empty.
  auto bare = parse_irc_line("PING :tmi.twitch.tv");
  EXPECT_EQ(bare.source, "");
  EXPECT_EQ(bare.command, "PING");
  EXPECT_EQ(bare.trailing, "tmi.twitch.tv");
}

}  // namespace
}  // namespace corvane::twitch
