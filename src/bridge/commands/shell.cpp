// The commands that run outside programs (the shell, osascript) and the overlay
// switch. Their replies are read by a model: standard error, a failing exit status,
// a missing permission and an empty output are written into the text, and only a
// process that cannot be started is a failure.
#include <vector>

#include "bridge/commands.hpp"
#include "bridge/commands/applescript.hpp"
#include "bridge/commands/process.hpp"
#include "bridge/text.hpp"

namespace tessary::bridge {
namespace {

constexpr std::string_view STDERR_MARKER = "\n[stderr]\n";
constexpr std::string_view SHELL_OK = "OK: comando eseguito con successo (exit 0, nessun output)";
constexpr std::string_view SCRIPT_OK = "OK: script eseguito (nessun output)";

// The start of a reply: standard output, then the stderr marker and the whole
// standard error when that is not blank.
struct Reply {
  std::vector<text::Piece> pieces;
  bool blank;
};
Reply output_and_stderr(const process::Outcome& run) {
  Reply reply{{text::captured(run.out)}, run.out.blank()};
  if (!run.err.blank()) {
    reply.pieces.push_back(text::whole(STDERR_MARKER));
    reply.pieces.push_back(text::captured(run.err));
    reply.blank = false;
  }
  return reply;
}

}  // namespace

CommandResult cowork_bash(const CommandContext&, const std::string& command) {
  auto run = process::run("sh", {"-lc", command}, text::TextCapture(), text::TextCapture());
  if (!run) return std::unexpected(run.error());

  Reply reply = output_and_stderr(*run);
  std::string exit_marker;
  if (run->exit_code != 0) {
    exit_marker = "\n[exit " + std::to_string(run->exit_code) + "]";
    reply.pieces.push_back(text::whole(exit_marker));
    reply.blank = false;
  }
  // The blank test comes after the markers: a failing silent command is never "OK".
  if (reply.blank) return json(std::string(SHELL_OK));
  return json(text::cut_reply(reply.pieces));
}

CommandResult cowork_applescript(const CommandContext&, const std::string& script) {
  // Only these two codes replace the reply; "assistive" alone is ordinary stderr here.
  text::TextCapture err(text::OUTPUT_LIMIT, {"-25204", "-1719"});
  auto run = process::run("osascript", {"-e", script}, text::TextCapture(), std::move(err));
  if (!run) return std::unexpected(run.error());
  // For either code applescript_error answers PERMISSION_TEXT; osascript's own
  // output is dropped then.
  if (run->err.contains_any()) return json(std::string(PERMISSION_TEXT));

  Reply reply = output_and_stderr(*run);
  if (reply.blank) return json(std::string(SCRIPT_OK));
  return json(text::cut_reply(reply.pieces));
}

CommandResult cowork_screen_read(const CommandContext&) {
  // The script is ours and its errors are osascript's short messages, which the
  // error reply quotes whole; so standard error is kept in full.
  auto run = process::run("osascript", {"-e", std::string(SCREEN_READ_SCRIPT)}, text::TextCapture(),
                          text::TextCapture(text::TextCapture::UNBOUNDED));
  if (!run) return std::unexpected(run.error());
  if (run->out.blank() && !run->err.blank()) return json(applescript_error(run->err.kept()));
  text::Piece out = text::captured(run->out);
  return json(text::cut_reply({&out, 1}));
}

CommandResult cowork_overlay(const CommandContext& ctx, bool show) {
  if (ctx.set_overlay_visible) ctx.set_overlay_visible(show);
  return json(nullptr);
}

std::string applescript_error(std::string_view stderr_text) {
  for (std::string_view code : {"-25204", "-1719", "assistive"}) {
    if (stderr_text.find(code) != std::string_view::npos) return std::string(PERMISSION_TEXT);
  }
  return "ERRORE AppleScript: " + std::string(text::trim(stderr_text));
}

// Everything happens inside one conversation with System Events. Each element is
// read in a guarded step of its own, and the window as a whole in another, so that
// what cannot be read only leaves out its lines. System Events answers "missing
// value" for an element without a name or value; that counts as empty text, so
// such an element gives no line. A window without a name gets its "finestra:" line
// with the empty name and its "elementi:" lines all the same. A role description
// that is missing counts as one that cannot be read (a list would otherwise leak
// into the text).
const std::string_view SCREEN_READ_SCRIPT = R"APPLESCRIPT(tell application "System Events"
	set visibleProcs to every process whose visible is true and name is not "doravel-workloft" and name is not "Tessary"
	if (count of visibleProcs) is 0 then return "Nessun'altra app visibile oltre Tessary."
	set targetProc to item 1 of visibleProcs
	repeat with p in visibleProcs
		if frontmost of p is true then set targetProc to contents of p
	end repeat
	set targetName to name of targetProc
	set report to "app: " & targetName
	set otherNames to {}
	repeat with p in visibleProcs
		if name of p is not targetName then set end of otherNames to (name of p)
	end repeat
	if (count of otherNames) > 0 then
		set AppleScript's text item delimiters to linefeed
		set report to report & linefeed & "altre app visibili: " & (otherNames as text)
	end if
	try
		set frontWin to front window of targetProc
		set winName to name of frontWin
		if winName is missing value then set winName to ""
		set report to report & linefeed & "finestra: " & (winName as text)
		set elementLines to {}
		repeat with e in (entire contents of frontWin)
			try
				set roleText to role description of e
				if roleText is missing value then error "no role description"
				set roleText to roleText as text
				set nameText to ""
				try
					set rawName to name of e
					if rawName is not missing value then set nameText to rawName as text
				end try
				set valueText to ""
				try
					set rawValue to value of e
					if rawValue is not missing value then set valueText to rawValue as text
				end try
				if nameText is not "" or valueText is not "" then set end of elementLines to (roleText & " · " & nameText & " · " & valueText)
			end try
		end repeat
		set AppleScript's text item delimiters to linefeed
		set report to report & linefeed & "elementi:" & linefeed & (elementLines as text)
	end try
	return report
end tell)APPLESCRIPT";

}  // namespace tessary::bridge
