// Chat command parsing: PRIVMSG lines, the moderator rule, corrections and reply lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "twitch/chat_commands.hpp"

namespace corvane::twitch {
namespace {

// A fixture file that cannot be opened gives an empty list and no error here; the expected count
// in the test below is what catches it.
std::vector<std::string> fixture_lines() {
  std::ifstream in(std::string(CORVANE_TEST_DATA) + "/twitch/irc-lines.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // The empty() check must come first, since line[0] is read after it. Lines starting with # are
    // notes in the fixture, not IRC traffic.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

TEST(ParsePrivmsg, TakesOnlyTaggedChatMessagesFromTheRecordedSession) {
  std::vector<ChatMessage> messages;
  for (const auto& line : fixture_lines()) {
    if (auto message = parse_privmsg(line)) messages.push_back(*message);
  }
  // An ASSERT, so that the indexing below stays within the vector.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].sender, "crate_digger42");
  EXPECT_EQ(messages[0].text, "!id");
  // A tag sent with an empty value is kept as an empty string; at() would throw if it had been
  // dropped.
  EXPECT_EQ(messages[0].tags.at("user-type"), "");
  EXPECT_EQ(messages[1].tags.at("badges"), "moderator/1,subscriber/12");
  EXPECT_EQ(messages[3].text, "what was the track before this one; the one with the vocals?");
  // Escapes stay as received.
  EXPECT_EQ(messages[4].tags.at("reply-parent-msg-body"),
            "what\\swas\\sthe\\strack\\sbefore\\sthis\\sone\\:\\sthe\\sone\\swith\\sthe\\svocals?");
}

TEST(ParsePrivmsg, RefusesOtherShapesAndKeepsTheLaterOfTwoTags) {
  // Each line breaks one part of the shape: no tags, another command, no sender name, nothing
  // after the "!", no channel name, no colon before the text, and an empty tag section.
  for (std::string line : {":a!a@a PRIVMSG #c :!id", "@x=1 :a!a@a NOTICE #c :!id", "@x=1 :!a@a PRIVMSG #c :!id",
                           "@x=1 :a! PRIVMSG #c :!id", "@x=1 :a!a@a PRIVMSG # :!id", "@x=1 :a!a@a PRIVMSG #c !id",
                           "@ :a!a@a PRIVMSG #c :!id"}) {
    EXPECT_FALSE(parse_privmsg(line)) << line;
  }
  // One line covers several rules: the second mod replaces the first, a tag without "=" gets an
  // empty value, the sender is everything before the "!" even with a space in it, and the text
  // loses its outer spaces but keeps its case.
  auto message = parse_privmsg("@mod=0;flag;mod=1 :Some One!u@h PRIVMSG #chan :   !ID  ");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->tags.at("mod"), "1");
  EXPECT_EQ(message->tags.at("flag"), "");
  EXPECT_EQ(message->sender, "Some One");
  EXPECT_EQ(message->text, "!ID");
}

TEST(IsModerator, FollowsTheModTagAndTheStaffBadges) {
  // Badges are split at commas, and the name before the slash must match exactly. Empty parts are
  // skipped and the number may be absent, so ",,staff" counts. A VIP is not a moderator.
  struct Case {
    Tags tags;
    bool moderator;
  } cases[] = {
      {{{"mod", "1"}}, true},
      {{{"mod", "1 "}}, false},
      {{{"badges", "broadcaster/1"}}, true},
      {{{"badges", "subscriber/3,moderator/1"}}, true},
      {{{"badges", ",,staff"}}, true},
      {{{"badges", "admin/1"}}, true},
      {{{"badges", "vip/1,subscriber/3"}, {"vip", "1"}}, false},
      {{{"badges", "moderator\\s/1"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_moderator(c.tags), c.moderator) << c.tags.begin()->second;
}

TEST(ParseCorrection, SplitsAtTheFirstDashBetweenSpaces) {
  using Result = std::optional<std::pair<std::string, std::string>>;
  // The separator is a hyphen, en dash or em dash with white space on both sides, so "Jay-Z" stays
  // whole. Only the first one splits: "A - B - C" gives the title "B - C". An empty side means no
  // correction.
  struct Case {
    std::string text;
    Result result;
  } cases[] = {
      {"!idcorrect Moodymann - Shades of Jae", std::make_pair("Moodymann", "Shades of Jae")},
      {"!idcorrect  Moodymann \xE2\x80\x93 Shades", std::make_pair("Moodymann", "Shades")},
      {"!idcorrect A\t\xE2\x80\x94  B", std::make_pair("A", "B")},
      {"!idcorrect A - B - C", std::make_pair("A", "B - C")},
      {"!idcorrect Jay-Z - 99 Problems", std::make_pair("Jay-Z", "99 Problems")},
      {"!idcorrect A-B", std::nullopt},
      {"!idcorrect A -", std::nullopt},
      {"!idcorrect  - B", std::nullopt},
      {"!idcorrect", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_correction(c.text), c.result) << c.text;
}

TEST(CommandOf, KnowsTheThirteenWordsCaseFolded) {
  EXPECT_EQ(command_of("!ID"), Command::id);
  EXPECT_EQ(command_of("!id what is this"), Command::id);
  // The whole first word has to match, so a longer word or one with punctuation attached is not a
  // command.
  EXPECT_EQ(command_of("!ids"), Command::none);
  EXPECT_EQ(command_of("!id?"), Command::none);
  EXPECT_EQ(command_of("!Previous"), Command::previous);
  EXPECT_EQ(command_of("!INTERVAL"), Command::next);
  std::string word;
  EXPECT_EQ(command_of("!IdRemove now", &word), Command::remove);
  // The word comes back in lower case, not as it was typed.
  EXPECT_EQ(word, "!idremove");
  EXPECT_TRUE(moderators_only(Command::hide));
  EXPECT_FALSE(moderators_only(Command::help));
}

TEST(ChatLineText, FlattensLineBreaksAndCutsAt450CodePoints) {
  // Each break character becomes one space, so \r\n leaves two.
  EXPECT_EQ(chat_line_text("a\r\nb\nc"), "a  b c");
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "\xE2\x80\x94";  // three bytes each
  // The limit counts code points, not bytes: 450 dashes of three bytes are 1350 bytes, and no
  // character is cut in half.
  EXPECT_EQ(chat_line_text(long_text).size(), 450u * 3);
  EXPECT_EQ(chat_line_text(std::string(450, 'x')).size(), 450u);
}

TEST(EscapeForLog, WritesControlCharactersAsEscapes) {
  // The backslash is doubled as well, so a typed "\x0d" can be told apart from an escaped carriage
  // return.
  EXPECT_EQ(escape_for_log("a\r\nb\x1b[31m\\"), "a\\x0d\\x0ab\\x1b[31m\\\\");
}

}  // namespace
}  // namespace corvane::twitch
