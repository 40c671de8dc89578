// Twitch chat lines as the connection receives them (one input may hold several, split at
// line feeds): the PRIVMSG parser, the moderator rule, the command word, the correction
// split, and the reply and log texts made from what a viewer wrote.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "twitch/chat_commands.hpp"
#include "util/json_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::twitch;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto message = parse_privmsg(line);
    if (!message) continue;
    (void)is_moderator(message->tags);
    std::string word;
    Command command = command_of(message->text, &word);
    (void)moderators_only(command);
    if (auto correction = parse_correction(message->text)) {
      FUZZ_CHECK(!correction->first.empty() && !correction->second.empty());
    }
    std::string reply = chat_line_text(message->text);
    FUZZ_CHECK(reply.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(corvane::util::code_points(reply) <= 450);
    std::string logged = escape_for_log(message->sender + ": " + message->text);
    for (char c : logged) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  return 0;
}
