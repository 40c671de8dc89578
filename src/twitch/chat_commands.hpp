// Chat lines to commands: parsing tagged PRIVMSG lines, the moderator rule and the reply texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::twitch {

using Tags = std::map<std::string, std::string, std::less<>>;

struct ChatMessage {
  Tags tags;
  std::string sender;
  std::string text;
};

// The message of a tagged PRIVMSG line, or nothing for any other line.
std::optional<ChatMessage> parse_privmsg(std::string_view line);

bool is_moderator(const Tags& tags);

// Artist and title of "!idcorrect Artist - Title", or nothing when it cannot be split.
std::optional<std::pair<std::string, std::string>> parse_correction(std::string_view text);

enum class Command { none, id, previous, help, correct, remove, hide, show, next, refresh };

// The command of a message: its first word, case-folded, when it is one of the words.
Command command_of(std::string_view text, std::string* word = nullptr);
bool moderators_only(Command command);

inline constexpr std::string_view kHelpReply =
    "Corvane commands: !id, !idprevious. Mods: !idcorrect Artist - Track, !idhide, !idshow, !idremove, "
    "!idrefresh, !idnext.";
inline constexpr std::string_view kUsageReply = "Usage: !idcorrect Artist - Track title";
inline constexpr std::string_view kRemoveReply =
    "The current track ID was removed. Use !idrefresh to let Corvane ZERA try that track again.";
inline constexpr std::string_view kHideReply =
    "Track details are hidden on the overlay. Recognition and the track list are still running; use !idshow "
    "to reveal the ID.";
inline constexpr std::string_view kShowReply = "The current track ID is visible on the overlay again.";
inline constexpr std::string_view kNextReply = "The track is finished. Corvane ZERA is finding the next track.";
inline constexpr std::string_view kRefreshReply =
    "Recognition refreshed — Corvane ZERA is trying the current track again.";
inline constexpr std::string_view kFindingReply = "Corvane ZERA is finding the next track…";
inline constexpr std::string_view kNoPreviousReply = "There is no previous track ID yet.";

// The reply as one chat line: CR and LF become spaces, at most 450 code points.
std::string chat_line_text(std::string_view reply);

// For the log: control characters written as escapes, so that chat text cannot forge lines.
std::string escape_for_log(std::string_view text);

}  // namespace corvane::twitch
