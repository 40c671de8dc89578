/*
 * Splits one IRC line into source, command and trailing text by taking words off its front, and
 * answers two questions from that split. Nothing is copied: the parts are views into the caller's
 * line and last only as long as it does. Both checks compare the source with the service's name,
 * so a viewer's message that quotes the same words does not match.
 */
#include "twitch/irc_line.hpp"

namespace corvane::twitch {

namespace {

constexpr std::string_view kService = "tmi.twitch.tv";

// The next space-separated word of `rest`, which then starts after it.
std::string_view take_word(std::string_view& rest) {
  std::size_t end = rest.find(' ');
  std::string_view word = rest.substr(0, end);
  // Without a space the whole rest was the word, and the next call then returns an empty one.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return word;
}

}  // namespace

IrcLine parse_irc_line(std::string_view line) {
  IrcLine parsed;
  std::string_view rest = line;
  if (rest.starts_with('@')) take_word(rest);
  if (rest.starts_with(':')) parsed.source = take_word(rest).substr(1);
  parsed.command = take_word(rest);
  // take_word() has already eaten the space before the colon, so "PING :abc" arrives here as
  // ":abc", which a search for " :" would miss.
  if (rest.starts_with(':')) {
    parsed.trailing = rest.substr(1);
  } else if (std::size_t at = rest.find(" :"); at != std::string_view::npos) {
    parsed.trailing = rest.substr(at + 2);
  }
  return parsed;
}

bool is_login_refusal(std::string_view line) {
  IrcLine parsed = parse_irc_line(line);
  return parsed.source == kService && parsed.command == "NOTICE" &&
         parsed.trailing.starts_with("Login authentication failed");
}

bool is_joined_line(std::string_view line) {
  IrcLine parsed = parse_irc_line(line);
  return parsed.source == kService && (parsed.command == "001" || parsed.command == "ROOMSTATE");
}

}  // namespace corvane::twitch
