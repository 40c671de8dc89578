// Chat lines to commands: parsing tagged PRIVMSG lines, the moderator rule and the reply texts.
#include "twitch/chat_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "util/case_fold.hpp"
#include "util/json_util.hpp"

namespace corvane::twitch {

namespace {

// Length of a dash (hyphen-minus, en dash, em dash) at the start of `text`, or 0.
std::size_t dash_length(std::string_view text) {
  // The result is in bytes, so callers can add it to an index.
  if (!text.empty() && text[0] == '-') return 1;
  // Both long dashes take three bytes in UTF-8; substr shortens itself when the text has fewer.
  if (text.substr(0, 3) == "\xE2\x80\x93" || text.substr(0, 3) == "\xE2\x80\x94") return 3;
  return 0;
}

}  // namespace

// Each step finds one separator and starts the next search from it. In "@mod=1 :ann!ann@host
// PRIVMSG #chan :!id" the tags end at 6, the sender starts at 8, the "!" is at 11, the prefix ends
// at 20, the channel spans 30 to 33 and the text starts at 36.
std::optional<ChatMessage> parse_privmsg(std::string_view line) {
  // "@tags :sender!user@host PRIVMSG #channel :text", each part non-empty.
  if (line.size() < 2 || line[0] != '@') return std::nullopt;
  std::size_t tags_end = line.find(' ');
  if (tags_end == std::string_view::npos || tags_end < 2) return std::nullopt;
  if (line.substr(tags_end, 2) != " :") return std::nullopt;
  std::size_t sender_begin = tags_end + 2;
  std::size_t bang = line.find('!', sender_begin);
  if (bang == std::string_view::npos || bang == sender_begin) return std::nullopt;
  std::size_t prefix_end = line.find(' ', bang + 1);
  if (prefix_end == std::string_view::npos || prefix_end == bang + 1) return std::nullopt;
  constexpr std::string_view kCommand = " PRIVMSG #";
  if (line.substr(prefix_end, kCommand.size()) != kCommand) return std::nullopt;
  std::size_t channel_begin = prefix_end + kCommand.size();
  std::size_t channel_end = line.find(' ', channel_begin);
  if (channel_end == std::string_view::npos || channel_end == channel_begin) return std::nullopt;
  if (line.substr(channel_end, 2) != " :") return std::nullopt;
  std::string_view text = line.substr(channel_end + 2);
  // The text runs to the end of one line; a final newline is tolerated.
  std::size_t newline = text.find('\n');
  // Anything after a newline would be a second line, so the whole input is refused.
  if (newline != std::string_view::npos && newline + 1 != text.size()) return std::nullopt;

  ChatMessage message;
  // Leaves out the "@"; the block is never empty because tags_end is at least 2.
  std::string_view block = line.substr(1, tags_end - 1);
  while (true) {
    std::size_t semi = block.find(';');
    std::string_view item = block.substr(0, semi);
    std::size_t eq = item.find('=');
    // A tag without "=" is stored with an empty value, just like "name=".
    if (eq == std::string_view::npos) {
      message.tags[std::string(item)] = "";
    } else {
      // Splits at the first "=", so later ones stay in the value. A repeated tag overwrites the
      // earlier one.
      message.tags[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    block.remove_prefix(semi + 1);
  }
  message.sender = std::string(line.substr(sender_begin, bang - sender_begin));
  message.text = util::trim(text);
  return message;
}

// A "mod" tag of "1" is enough; otherwise the badges decide. With "subscriber/6,moderator/1" the
// first name fails and the second, cut at the slash, matches.
bool is_moderator(const Tags& tags) {
  auto mod = tags.find("mod");
  if (mod != tags.end() && mod->second == "1") return true;
  auto badges = tags.find("badges");
  if (badges == tags.end()) return false;
  std::string_view rest = badges->second;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    std::string_view name = item.substr(0, item.find('/'));
    if (!item.empty() && (name == "admin" || name == "moderator" || name == "broadcaster" || name == "staff")) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> parse_correction(std::string_view text) {
  std::size_t space = text.find(' ');
  // Drops the command word; without a space the rest is empty and the loop finds nothing.
  std::string rest = space == std::string_view::npos ? std::string() : util::trim(text.substr(space + 1));
  std::string_view view = rest;
  // The first run of whitespace that is followed by a dash and more whitespace splits.
  for (std::size_t i = 0; i < view.size(); ++i) {
    // A dash counts only after whitespace, so the hyphen in "Jay-Z - 99 Problems" does not split
    // the name.
    if (!util::is_space(view[i])) continue;
    std::size_t run_end = i;
    while (run_end < view.size() && util::is_space(view[run_end])) ++run_end;
    std::size_t dash = dash_length(view.substr(run_end));
    std::size_t after = run_end + dash;
    // For "Artist - Title" the run starts at 6 and ends at 7, the dash is one byte, and the space
    // at 8 confirms the split.
    if (dash > 0 && after < view.size() && util::is_space(view[after])) {
      std::size_t title_begin = after;
      while (title_begin < view.size() && util::is_space(view[title_begin])) ++title_begin;
      std::string artist = util::trim(view.substr(0, i));
      std::string title = util::trim(view.substr(title_begin));
      if (artist.empty() || title.empty()) return std::nullopt;
      return std::make_pair(std::move(artist), std::move(title));
    }
    // Continues after the whitespace run; the loop's increment lands on the first character behind
    // it.
    i = run_end - 1;
  }
  return std::nullopt;
}

Command command_of(std::string_view text, std::string* word) {
  // Only a space ends the word, and a text without one is taken whole.
  std::string folded = util::fold_case(text.substr(0, text.find(' ')));
  static const std::array<std::pair<std::string_view, Command>, 13> kWords{{
      {"!id", Command::id},
      {"!idprevious", Command::previous},
      {"!previous", Command::previous},
      {"!idhelp", Command::help},
      {"!idcorrect", Command::correct},
      {"!idremove", Command::remove},
      {"!remove", Command::remove},
      {"!idhide", Command::hide},
      {"!idshow", Command::show},
      {"!idnext", Command::next},
      {"!interval", Command::next},
      {"!idinterval", Command::next},
      {"!idrefresh", Command::refresh},
  }};
  for (const auto& [name, command] : kWords) {
    // The whole word must match, so "!idx" is no command. The caller's word is written only on a
    // match.
    if (folded == name) {
      if (word != nullptr) *word = folded;
      return command;
    }
  }
  return Command::none;
}

bool moderators_only(Command command) {
  // Open commands are listed by name, so a newly added command is restricted until it is added
  // here.
  return command != Command::id && command != Command::previous && command != Command::help &&
         command != Command::none;
}

std::string chat_line_text(std::string_view reply) {
  // Cutting by code points keeps a multi-byte character whole. The replacement below swaps one
  // character for one, so the limit still holds.
  std::string line = util::first_code_points(reply, 450);
  // IRC ends a message at a line break, which would cut the reply short.
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return line;
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, UTF-8 bytes would be negative and pass for control characters without
    // this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      std::array<char, 8> buffer{};
      // A newline becomes the four characters \x0a.
      std::snprintf(buffer.data(), buffer.size(), "\\x%02x", byte);
      out += buffer.data();
    } else if (c == '\\') {
      // Doubling the backslash keeps a typed "\x0a" distinct from an escaped newline.
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace corvane::twitch
