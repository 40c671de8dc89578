// The parts of one IRC line as Twitch's chat service sends it, for telling the service's
// own lines from viewers' words.
#pragma once

#include <string_view>

namespace corvane::twitch {

struct IrcLine {
  std::string_view source;    // the prefix without ":", e.g. "tmi.twitch.tv"; empty without one
  std::string_view command;   // e.g. "NOTICE", "001", "USERNOTICE"
  std::string_view trailing;  // the text after " :" of the parameters; empty without one
};

// "[@tags ][:source ]COMMAND[ params][ :trailing]"
IrcLine parse_irc_line(std::string_view line);

// The service refused the PASS/NICK login: its NOTICE, not a line that quotes it.
bool is_login_refusal(std::string_view line);

// The welcome (001) or the room state after JOIN.
bool is_joined_line(std::string_view line);

}  // namespace corvane::twitch
